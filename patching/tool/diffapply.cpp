// vm3patch diff-apply OLD DIFF NEW [--header]
#include "subcommand.h"

#include "difference.h"
#include "inputfile.h"

#include <cstdio>

namespace vm3patching {

namespace {

// Every failure, whether reading, applying or writing, exits with this single status.
constexpr int kExitFailed = 2;

int runDiffApply(const std::vector<std::string> &arguments)
{
    bool withHeader = false;
    std::vector<std::string> operands;
    // The --header flag sets withHeader when it appears anywhere among the arguments; it is
    // matched by exact string only.
    if (const int usage = parseArguments(diffApplyCommand, arguments, "OLD DIFF NEW", {{"--header", &withHeader}},
                                         &operands))
        return usage;

    InputFile oldFile, diffFile;
    // Evaluation short-circuits: DIFF is not opened when OLD fails. Each open prints its own
    // reason.
    if (!oldFile.open("diff-apply", operands[0]) || !diffFile.open("diff-apply", operands[1]))
        return kExitFailed;
    // The difference source is a mutable copy because it is read through, while OLD's view is
    // passed as a temporary.
    ByteSource diff = diffFile.source();
    ByteSink output;
    // The new data is built entirely in memory, so NEW is neither created nor replaced when
    // applying fails.
    if (!applyDifference(oldFile.source(), diff, output, withHeader)) {
        std::fprintf(stderr, "vm3patch diff-apply: could not apply difference %s\n", operands[1].c_str());
        return kExitFailed;
    }
    // The completeness flag is used instead of the returned count because an empty result returns
    // 0 whether or not NEW was written.
    bool complete = false;
    writeWholeFile(operands[2], output.data(), output.length(), &complete);
    if (!complete) {
        std::fprintf(stderr, "vm3patch diff-apply: could not write %s\n", operands[2].c_str());
        return kExitFailed;
    }
    return 0;
}

} // namespace

const Subcommand diffApplyCommand = {
    "diff-apply",
    "OLD DIFF NEW [--header]",
    "apply a binary difference to OLD and write the result to NEW",
    "Applies the difference in DIFF to the bytes of OLD and writes the new data\n"
    "to NEW. NEW is only created or replaced when the whole difference applied.\n"
    "\n"
    "Options:\n"
    "      --header   DIFF begins with the \"VMDIFF10\" header and the checksum of\n"
    "                 the new data, which is verified\n"
    "\n"
    "Exit status: 0 on success, 2 when the difference cannot be applied or a file\n"
    "cannot be read or written, 64 for a malformed command line.\n",
    runDiffApply,
};

} // namespace vm3patching
