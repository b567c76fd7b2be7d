/*
 * Runs a tool through the shell with its output redirected into files in a directory, then reads
 * those files back into a ToolRun. Before each test, ToolTest checks that the built vm3patch is
 * executable and that the temporary directory exists.
 */
#include "toolrun.h"

#include "testpaths.h"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace patchtest {

ToolRun runTool(const std::string &tool, const std::string &args, const std::string &dir)
{
    const std::string out = dir + "/stdout", err = dir + "/stderr";
    const std::string command = "'" + tool + "' " + args + " >'" + out + "' 2>'" + err + "' </dev/null";
    const int raw = std::system(command.c_str());
    const Bytes outBytes = readFile(out), errBytes = readFile(err);
    // A tool stopped by a signal reports status -1.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(outBytes.begin(), outBytes.end()),
            std::string(errBytes.begin(), errBytes.end())};
}

std::string vm3patchPath()
{
    return vm3test::binaryDir().toStdString() + "/patching/vm3patch";
}

void ToolTest::SetUp()
{
    ASSERT_EQ(access(vm3patchPath().c_str(), X_OK), 0) << vm3patchPath();
    ASSERT_FALSE(m_dir.root().empty());
}

} // namespace patchtest
