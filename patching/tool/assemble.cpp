// vm3patch assemble PROGRAM OUTPUT
#include "subcommand.h"

#include "encodedprogram.h"
#include "inputfile.h"
#include "patchstatus.h"
#include "streams.h"

#include <cstdio>
#include <memory>

#include <sys/stat.h>

namespace vm3patching {

namespace {

// An empty result writes no bytes, so success shows as an empty regular file.
bool writeOutput(const std::string &path, const ByteSink &output)
{
    // writeWholeFile returns the count written, so a count that matches the length means the file
    // was created and filled. For an empty result the counts are both 0 whether or not the file
    // was created, so this check alone cannot show success.
    if (writeWholeFile(path, output.data(), output.length()) != output.length())
        return false;
    struct stat st;
    // A non-empty output is already proven by the count. For a 0-byte output, stat must find a
    // regular file of size 0 at the path.
    return output.length() != 0 || (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0);
}

int runAssemble(const std::vector<std::string> &arguments)
{
    std::vector<std::string> operands;
    // Two operands are expected, and there are no command flags.
    if (const int usage = parseArguments(assembleCommand, arguments, "PROGRAM OUTPUT", {}, &operands))
        return usage;
    const std::string &programPath = operands[0];
    const std::string &outputPath = operands[1];

    InputFile input;
    // InputFile prints its own reason. An empty PROGRAM opens as an empty range and is then
    // rejected below as not a stream set.
    if (!input.open("assemble", programPath))
        return STATUS_PROGRAM_UNREADABLE;
    // This is a mutable copy of the view, because initFromSource advances the source it is given.
    ByteSource blob = input.source();
    ByteSourceSet sources;
    // This succeeds only when the whole file is one stream set with nothing left after the last
    // stream.
    if (!sources.initFromSource(blob)) {
        std::fprintf(stderr, "vm3patch assemble: %s: not a stream set\n", programPath.c_str());
        return STATUS_PROGRAM_UNREADABLE;
    }
    std::unique_ptr<EncodedProgram> program;
    // The program is rebuilt from the parsed streams. Any status other than OK is reported as an
    // unreadable program.
    if (readEncodedProgram(&sources, &program) != STATUS_OK) {
        std::fprintf(stderr, "vm3patch assemble: %s: could not read encoded program\n", programPath.c_str());
        return STATUS_PROGRAM_UNREADABLE;
    }
    ByteSink output;
    // The result is built in memory first, so OUTPUT is only touched after assembly has fully
    // succeeded.
    if (assembleProgram(program.get(), &output) != STATUS_OK) {
        std::fprintf(stderr, "vm3patch assemble: %s: could not assemble program\n", programPath.c_str());
        return STATUS_ASSEMBLY_FAILED;
    }
    if (!writeOutput(outputPath, output)) {
        std::fprintf(stderr, "vm3patch assemble: could not write %s\n", outputPath.c_str());
        // A write failure also exits with the assembly-failed status (26), as the help text
        // documents.
        return STATUS_ASSEMBLY_FAILED;
    }
    return 0;
}

} // namespace

const Subcommand assembleCommand = {
    "assemble",
    "PROGRAM OUTPUT",
    "assemble an encoded program into the executable's bytes",
    "Reads PROGRAM, a stream set holding one encoded program, assembles it\n"
    "(relocation tables included) and writes the bytes to OUTPUT. OUTPUT is only\n"
    "created or replaced once the whole program has assembled.\n"
    "\n"
    "Exit status: 0 on success, 23 when PROGRAM cannot be read or is not an\n"
    "encoded program, 26 when the program does not assemble or OUTPUT cannot be\n"
    "written, 64 for a malformed command line.\n",
    runAssemble,
};

} // namespace vm3patching
