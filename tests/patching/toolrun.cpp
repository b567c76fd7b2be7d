#include "toolrun.h"

#include "executablefixtures.h"

#include <cstdlib>
#include <sys/wait.h>

namespace patchtest {

ToolRun runTool(const std::string &tool, const std::string &args, const std::string &dir)
{
    const std::string out = dir + "/stdout", err = dir + "/stderr";
    const std::string command = "'" + tool + "' " + args + " >'" + out + "' 2>'" + err + "' </dev/null";
    const int raw = std::system(command.c_str());
    const Bytes outBytes = readFile(out), errBytes = readFile(err);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(outBytes.begin(), outBytes.end()),
            std::string(errBytes.begin(), errBytes.end())};
}

} // namespace patchtest
