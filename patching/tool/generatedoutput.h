#pragma once
// What the generating subcommands share: a progress bar on a terminal,
// writing the result under a temporary name and renaming it into place, and
// the closing summary line.
#include "bytes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vm3patching {

// Draws "done/total" as a bar on standard error when that is a terminal and
// the work has taken more than a second; silent otherwise.
class ProgressBar
{
public:
    explicit ProgressBar(const char *label);
    ~ProgressBar() { clear(); }
    std::function<void(uint64_t, uint64_t)> callback();
    // Removes the bar (before printing anything else).
    void clear();
    double elapsedSeconds() const;

private:
    void draw(uint64_t done, uint64_t total);

    const char *m_label;
    bool m_terminal;
    bool m_drawn = false;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
};

// Writes bytes to a new file beside path and renames it to path, so that
// path is either left as it was or holds all of bytes. On failure prints
// "vm3patch COMMAND: PATH: reason" and returns false.
bool writeOutputFile(const char *commandName, const std::string &path, const Bytes &bytes);

// "vm3patch COMMAND: IN bytes -> OUT bytes (RATIO% ) in S s" plus a detail.
void printSummary(const char *commandName, uint64_t inputBytes, uint64_t outputBytes, double seconds,
                  const std::string &detail);

} // namespace vm3patching
