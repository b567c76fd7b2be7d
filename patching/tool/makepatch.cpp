// vm3patch make-patch OLD NEW PATCH
#include "subcommand.h"

#include "ensemblepatch.h"
#include "ensemblepatchwriter.h"
#include "generatedoutput.h"
#include "inputfile.h"
#include "patchstatus.h"
#include "streams.h"

#include <algorithm>
#include <cstdio>

namespace vm3patching {

namespace {

// Exit status for every failure after the command line is accepted; usage errors return
// parseArguments' own status.
constexpr int kExitFailed = 1;

// The patch must rebuild exactly NEW from OLD before it is written.
bool appliesTo(const Bytes &patch, const ByteSource &old, const ByteSource &expected)
{
    // The patch is applied in memory to OLD through a source over its bytes. Lengths are compared
    // before std::equal so it never reads past the rebuilt bytes.
    ByteSource source(patch.data(), patch.size());
    ByteSink rebuilt;
    return applyEnsemblePatch(old.start(), old.length(), &source, &rebuilt) == STATUS_OK &&
           rebuilt.length() == expected.length() && std::equal(expected.start(), expected.end(), rebuilt.data());
}

int runMakePatch(const std::vector<std::string> &arguments)
{
    std::vector<std::string> operands;
    if (const int usage = parseArguments(makePatchCommand, arguments, "OLD NEW PATCH", {}, &operands))
        return usage;

    // PATCH may not name OLD or NEW, since writing it would replace an input. This is checked
    // before either input is opened.
    for (const std::string &input : {operands[0], operands[1]}) {
        if (isSameFile(input, operands[2])) {
            std::fprintf(stderr, "vm3patch make-patch: %s: PATCH would replace an input\n", operands[2].c_str());
            return kExitFailed;
        }
    }
    InputFile oldFile, newFile;
    if (!oldFile.open("make-patch", operands[0]) || !newFile.open("make-patch", operands[1]))
        return kExitFailed;
    const ByteSource older = oldFile.source(), newer = newFile.source();
    // An empty OLD is refused here rather than producing a patch the updater cannot apply.
    if (older.length() == 0) {
        std::fprintf(stderr,
                     "vm3patch make-patch: %s: the old file is empty; the updater cannot apply a patch "
                     "to an empty file, ship NEW as a container instead\n",
                     operands[0].c_str());
        return kExitFailed;
    }
    ProgressBar bar("make-patch");
    Bytes patch;
    // The inputs are read in bursts; between them their pages need not stay.
    const InputsIdle releaseInputs = [&] {
        oldFile.releasePages();
        newFile.releasePages();
    };
    // PatchChoice::Smallest lets the writer make more than one patch and keep the smaller.
    const bool made = writeEnsemblePatch(older.start(), older.length(), newer.start(), newer.length(), patch,
                                         bar.callback(), PatchChoice::Smallest, releaseInputs);
    bar.clear();
    if (!made) {
        std::fprintf(stderr, "vm3patch make-patch: could not make the patch (inputs of 2 GiB or more, or out of "
                             "memory)\n");
        return kExitFailed;
    }
    // Verification before writing: PATCH is only replaced by a patch that rebuilds NEW's exact
    // bytes from OLD.
    if (!appliesTo(patch, older, newer)) {
        std::fprintf(stderr, "vm3patch make-patch: internal error: the patch does not rebuild %s from %s\n",
                     operands[1].c_str(), operands[0].c_str());
        return kExitFailed;
    }
    if (!writeOutputFile("make-patch", operands[2], patch))
        return kExitFailed;
    // The ratio is measured against NEW's size; OLD's size is added as the note.
    printSummary("make-patch", newer.length(), patch.size(), bar.elapsedSeconds(),
                 "old " + std::to_string(older.length()) + " bytes");
    return 0;
}

} // namespace

const Subcommand makePatchCommand = {
    "make-patch",
    "OLD NEW PATCH",
    "make an ensemble patch that turns OLD into NEW",
    "Finds the executables in OLD and their counterparts in NEW, encodes both,\n"
    "and writes to PATCH an ensemble patch that 'apply' and the updater turn\n"
    "into NEW: the differences between the encoded programs, and a final\n"
    "difference to the exact bytes of NEW. Up to 4 MiB, a patch of the final\n"
    "difference alone is made as well and the smaller one kept. The patch is\n"
    "applied in memory and compared with NEW before it is written; PATCH is\n"
    "replaced only by a complete patch (written beside it, then renamed).\n"
    "Prints one summary line: the size of NEW and of the patch, the ratio and\n"
    "the time.\n"
    "\n"
    "OLD must not be empty: the updater cannot apply a patch to an empty file.\n"
    "\n"
    "Exit status: 0 on success, 1 when an input cannot be read, OLD is empty, the\n"
    "patch cannot be made or PATCH cannot be written, 64 for a malformed command\n"
    "line.\n",
    runMakePatch,
};

} // namespace vm3patching
