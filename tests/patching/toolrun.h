#pragma once
// Running the vm3patch tool as a child process: its exit status and what it
// wrote to standard output and error.
#include "executablefixtures.h"

#include <gtest/gtest.h>
#include <string>

namespace patchtest {

struct ToolRun {
    int status; // exit status, -1 when the tool did not exit normally
    std::string out;
    std::string err;
};

// Runs tool with args (shell words) and standard input from /dev/null; its
// output passes through the files "stdout" and "stderr" in dir.
ToolRun runTool(const std::string &tool, const std::string &args, const std::string &dir);

// The vm3patch of the build under test.
std::string vm3patchPath();

// A test that runs vm3patch in a temporary directory of its own, where the
// tool's captured output lands too.
class ToolTest : public ::testing::Test
{
protected:
    void SetUp() override;

    std::string path(const std::string &name) const { return m_dir.path(name); }
    ToolRun run(const std::string &args) const { return runTool(vm3patchPath(), args, m_dir.root()); }

    TempDir m_dir;
};

} // namespace patchtest
