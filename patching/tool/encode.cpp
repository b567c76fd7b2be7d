// vm3patch encode EXECUTABLE OUTPUT
#include "subcommand.h"

#include "inputfile.h"
#include "patchstatus.h"
#include "streams.h"
#include "transformationpatcher.h"

#include <cstdio>

namespace vm3patching {

namespace {

int runEncode(const std::vector<std::string> &arguments)
{
    std::vector<std::string> operands;
    if (const int usage = parseArguments(encodeCommand, arguments, "EXECUTABLE OUTPUT", {}, &operands))
        return usage;

    InputFile executable;
    if (!executable.open("encode", operands[0]))
        return STATUS_FILE_IO_FAILED;
    // Only the start pointer and the length are passed on to the encoder.
    const ByteSource bytes = executable.source();
    ByteSinkSet program;
    // The encoder fills a default set of ten streams.
    const PatchStatus status = encodeExecutable(bytes.start(), bytes.length(), &program);
    if (status != STATUS_OK) {
        std::fprintf(stderr, "vm3patch encode: %s: encoding failed with status %d\n", operands[0].c_str(), status);
        // The encoder's status is passed through unchanged as the exit status.
        return status;
    }
    ByteSink serialised;
    // copyTo serialises the set into one blob and empties its sinks; it fails when a stream is in
    // the failed state.
    if (!program.copyTo(serialised)) {
        std::fprintf(stderr, "vm3patch encode: out of memory\n");
        return STATUS_STREAM_ERROR;
    }
    // The count comparison is enough here because a stream set blob always begins with its magic
    // and count, so it is never empty.
    if (writeWholeFile(operands[1], serialised.data(), serialised.length()) != serialised.length()) {
        std::fprintf(stderr, "vm3patch encode: could not write %s\n", operands[1].c_str());
        return STATUS_FILE_IO_FAILED;
    }
    return 0;
}

} // namespace

const Subcommand encodeCommand = {
    "encode",
    "EXECUTABLE OUTPUT",
    "encode an executable as a program that 'assemble' reads",
    "Detects the format of EXECUTABLE, disassembles it, trims ARM labels,\n"
    "encodes the listing and writes the encoded program, serialised as one\n"
    "stream set, to OUTPUT: what a patch's transform step makes of an element\n"
    "that is the whole file. 'vm3patch assemble OUTPUT FILE' gives back the\n"
    "executable's bytes up to its detected length.\n"
    "\n"
    "Exit status: 0 on success, otherwise the first failing status: 2 encoding\n"
    "failed, 4 EXECUTABLE unreadable or OUTPUT not written, 20 the program could\n"
    "not be written, 24 not an executable, 25 disassembly failed, 28 label\n"
    "trimming failed; 64 for a malformed command line.\n",
    runEncode,
};

} // namespace vm3patching
