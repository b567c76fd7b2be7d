// vm3patch detect EXECUTABLE
#include "subcommand.h"

#include "disassembler.h"
#include "inputfile.h"
#include "patchstatus.h"

#include <cstdio>

namespace vm3patching {

namespace {

int runDetect(const std::vector<std::string> &arguments)
{
    std::vector<std::string> operands;
    if (const int usage = parseArguments(detectCommand, arguments, "EXECUTABLE", {}, &operands))
        return usage;

    // On failure InputFile has already printed the reason, and the command exits 4.
    InputFile executable;
    if (!executable.open("detect", operands[0]))
        return STATUS_FILE_IO_FAILED;
    // A const view is enough here, because the readers take only the start pointer and the length.
    const ByteSource bytes = executable.source();
    if (toolVerbose()) {
        // Every reader in detection order, each on the whole file.
        for (int i = 0; i < kDisassemblerCount; ++i) {
            std::unique_ptr<Disassembler> reader = makeDisassembler(i, bytes.start(), bytes.length());
            if (reader && reader->parseHeader())
                std::fprintf(stderr, "%s: accepted, length %zu\n", disassemblerName(i), reader->length());
            else
                std::fprintf(stderr, "%s: %s\n", disassemblerName(i),
                             reader ? reader->failureReason().c_str() : "out of memory");
        }
    }
    // Detection is done again independently, so the verbose pass above only prints and never
    // changes the result.
    std::unique_ptr<Disassembler> reader = detectDisassembler(bytes.start(), bytes.length());
    if (!reader) {
        // Standard output always gets one line, with UNKNOWN when no reader accepts; the exit
        // status is then 24.
        std::printf("%s\n", executableTypeName(UNKNOWN));
        return STATUS_NOT_EXECUTABLE;
    }
    // The output is the format name and the detected length separated by a space, for example
    // "ELF_64_X64 4096".
    std::printf("%s %zu\n", executableTypeName(reader->kind()), reader->length());
    return 0;
}

} // namespace

const Subcommand detectCommand = {
    "detect",
    "EXECUTABLE",
    "print the detected executable format and length",
    "Tries the six executable readers in detection order on EXECUTABLE and\n"
    "prints the format of the first that accepts it (WIN_32_X86, WIN_32_X64,\n"
    "EXE_ELF_32_X86, ELF_64_X64, ELF_32_ARM, MACHO_X86 or MACHO_X64) and the\n"
    "detected length in bytes, or UNKNOWN. With -v every reader's verdict goes\n"
    "to standard error: its rejection reason, or the length it accepted.\n"
    "\n"
    "Exit status: 0 when a reader accepts, 24 when none does, 4 when EXECUTABLE\n"
    "cannot be read, 64 for a malformed command line.\n",
    runDetect,
};

} // namespace vm3patching
