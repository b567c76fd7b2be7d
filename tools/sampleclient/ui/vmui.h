#pragma once
// libvmui: the sample client's presentation library (banner and status
// texts). Uses libvmcore; built per sample version like it.
#include <cstdint>
#include <string>
#include <vector>

namespace vmui {

// The banner shown in the client's window: a framed block of text lines.
std::vector<std::string> banner(const std::string &title, const std::string &subtitle);

std::string statusLine(uint64_t bytesDone, uint64_t bytesTotal);

#if VM3_SAMPLE_VERSION >= 2
std::string progressBar(double fraction, int width);
#endif

std::string describe();

} // namespace vmui
