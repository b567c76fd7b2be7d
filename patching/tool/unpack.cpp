// vm3patch unpack CONTAINER OUTPUT
#include "subcommand.h"

#include "container.h"

#include <cstdio>

namespace vm3patching {

namespace {

// Exit status when the container cannot be decoded or the output cannot be written.
constexpr int kExitFailed = 1;

int runUnpack(const std::vector<std::string> &arguments)
{
    std::vector<std::string> operands;
    if (const int usage = parseArguments(unpackCommand, arguments, "CONTAINER OUTPUT", {}, &operands))
        return usage;
    // decodeContainerFile reads, decodes and writes on its own, so every failure in it gives the
    // same message naming CONTAINER and status 1.
    if (!decodeContainerFile(operands[0], operands[1])) {
        std::fprintf(stderr, "vm3patch unpack: could not decode %s\n", operands[0].c_str());
        return kExitFailed;
    }
    return 0;
}

} // namespace

const Subcommand unpackCommand = {
    "unpack",
    "CONTAINER OUTPUT",
    "decode a compressed container into the plain file",
    "Decodes the compressed container CONTAINER, plain or with disassembled\n"
    "executable code, checks the checksum of the result and only then writes it\n"
    "to OUTPUT. On any failure before that write OUTPUT is left as it was.\n"
    "\n"
    "Exit status: 0 on success, 1 when the container cannot be decoded or the\n"
    "output cannot be written, 64 for a malformed command line.\n",
    runUnpack,
};

} // namespace vm3patching
