// vm3patch apply OLD PATCH NEW
#include "subcommand.h"

#include "ensemblepatch.h"
#include "patchstatus.h"

#include <cstdio>

namespace vm3patching {

namespace {

// What a failed status means for the operands, in the words of the help text.
const char *meaningOf(PatchStatus status)
{
    // Any status without its own case, such as a failed difference, a bad element or a stream
    // error, falls to the default, which blames either PATCH or its fit to OLD.
    switch (status) {
    case STATUS_PATCH_UNREADABLE:
        return "PATCH cannot be read";
    case STATUS_FILE_IO_FAILED:
        return "OLD cannot be read or NEW cannot be written";
    case STATUS_BAD_MAGIC:
        return "PATCH is not an ensemble patch";
    case STATUS_BAD_VERSION:
        return "PATCH is of another format version";
    case STATUS_BAD_CHECKSUM:
        return "a checksum does not match: OLD is not the file the patch was made from, "
               "or the patch is damaged";
    default:
        return "PATCH is damaged or does not fit OLD";
    }
}

// Takes exactly three operands and no flags of its own; parseArguments returns 0 on success, or a
// nonzero usage status after printing the complaint.
int runApply(const std::vector<std::string> &arguments)
{
    std::vector<std::string> operands;
    if (const int usage = parseArguments(applyCommand, arguments, "OLD PATCH NEW", {}, &operands))
        return usage;
    // The library call is given the paths and does its own reading and writing, so this command
    // opens no files itself.
    const PatchStatus status = ApplyEnsemblePatch(operands[0], operands[1], operands[2]);
    if (status == STATUS_OK)
        return 0;
    // The message carries both the numeric status and its meaning, so the number can be matched
    // against the exit-status list in the help text.
    std::fprintf(stderr, "vm3patch apply: patch %s failed with status %d: %s\n", operands[1].c_str(), status,
                 meaningOf(status));
    // The patch status itself becomes the exit status, which is why the help text lists status
    // numbers.
    return status;
}

} // namespace

// The registration's fields are, in order, the command name, the operand synopsis, the one-line
// summary, the full help text and the run function.
const Subcommand applyCommand = {
    "apply",
    "OLD PATCH NEW",
    "apply an ensemble patch to OLD and write the result to NEW",
    "Applies the ensemble patch in PATCH to OLD: the executables it names inside\n"
    "OLD are encoded, corrected and assembled again, and the final difference\n"
    "produces the new file, which is verified against the patch's checksum and\n"
    "written to NEW. NEW is only created or replaced once the whole result is\n"
    "known to be right.\n"
    "\n"
    "Exit status: 0 on success, otherwise the patch status number: 2 a difference\n"
    "did not apply or encoding failed, 3 PATCH unreadable, 4 OLD unreadable or NEW\n"
    "not written, 5 bad magic, 6 bad version, 7 bad header or element list, 8\n"
    "checksum mismatch, 12 bad element, 20 stream error, 21 data left over, 23\n"
    "unreadable program, 24 element not an executable, 25 disassembly failed, 26\n"
    "assembly failed, 28 label trimming failed; 64 for a malformed command line.\n",
    runApply,
};

} // namespace vm3patching
