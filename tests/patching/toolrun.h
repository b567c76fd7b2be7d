#pragma once
// Running the vm3patch tool as a child process: its exit status and what it
// wrote to standard output and error.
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

} // namespace patchtest
