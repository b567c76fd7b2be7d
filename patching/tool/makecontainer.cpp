// vm3patch make-container [--disassemble] INPUT OUTPUT
#include "subcommand.h"

#include "container.h"
#include "containerwriter.h"
#include "generatedoutput.h"
#include "inputfile.h"
#include "streams.h"

#include <cstdio>
#include <string>

namespace vm3patching {

namespace {

// Exit status for every failure after the command line is accepted; a malformed command line
// instead returns the status from parseArguments (kExitUsage, 64).
constexpr int kExitFailed = 1;

// The container must decode to exactly the input before it is written.
bool decodesTo(const Bytes &container, const ByteSource &input)
{
    // The whole container is decoded into memory. A decode failure counts as a mismatch, and the
    // lengths are compared first so std::equal never reads past the end of the decoded bytes.
    ByteSink decoded;
    return decodeContainer(container.data(), container.size(), decoded) && decoded.length() == input.length() &&
           std::equal(input.start(), input.end(), decoded.data());
}

// "plain" or "disassembled", and the size of the other form when both were made.
std::string formKept(const ContainerChoice &choice)
{
    const bool disassembled = choice.directive == PREPROCESS_DISASSEMBLE;
    std::string text = disassembled ? "disassembled" : "plain";
    // otherFormSize 0 means only one form was made, so the text is just "plain" or "disassembled";
    // with both made it reads e.g. "disassembled kept (plain form 1200 bytes)".
    if (choice.otherFormSize > 0)
        text += std::string(" kept (") + (disassembled ? "plain" : "disassembled") + " form " +
                std::to_string(choice.otherFormSize) + " bytes)";
    return text;
}

int runMakeContainer(const std::vector<std::string> &arguments)
{
    bool disassemble = false;
    std::vector<std::string> operands;
    // A nonzero result is a usage error already reported; on 0 there are exactly two operands, so
    // operands[0] and operands[1] exist below.
    if (const int usage = parseArguments(makeContainerCommand, arguments, "INPUT OUTPUT",
                                         {{"--disassemble", &disassemble}}, &operands))
        return usage;

    InputFile input;
    if (!input.open("make-container", operands[0]))
        return kExitFailed;
    const ByteSource bytes = input.source();
    ProgressBar bar("make-container");
    Bytes container;
    ContainerChoice choice;
    // Without --disassemble only the plain form is requested; SMALLEST lets writeContainer also
    // make the disassembled form and keep the smaller, reporting in choice which form it kept and
    // the other form's size.
    const bool made = writeContainer(bytes.start(), bytes.length(),
                                     disassemble ? ContainerForm::SMALLEST : ContainerForm::PLAIN, container,
                                     bar.callback(), &choice);
    // The progress display is cleared before any error message or the summary is printed.
    bar.clear();
    if (!made) {
        std::fprintf(stderr, "vm3patch make-container: %s: could not compress (too large or out of memory)\n",
                     operands[0].c_str());
        return kExitFailed;
    }
    // Round trip before writing: OUTPUT is only replaced by a container that decodes back to
    // exactly INPUT's bytes.
    if (!decodesTo(container, bytes)) {
        std::fprintf(stderr, "vm3patch make-container: internal error: the container does not decode to %s\n",
                     operands[0].c_str());
        return kExitFailed;
    }
    if (!writeOutputFile("make-container", operands[1], container))
        return kExitFailed;
    // The time shown is taken from the progress bar, which was created just before compression
    // began.
    printSummary("make-container", bytes.length(), container.size(), bar.elapsedSeconds(), formKept(choice));
    return 0;
}

} // namespace

const Subcommand makeContainerCommand = {
    "make-container",
    "[--disassemble] INPUT OUTPUT",
    "compress a file into a container that 'unpack' and the updater read",
    "Compresses INPUT with LZMA2 at the strongest setting into a container and\n"
    "writes it to OUTPUT. With --disassemble, the executables found in INPUT are\n"
    "also stored as encoded programs plus the difference that rebuilds the exact\n"
    "file, and that form is kept only when it is smaller than the plain one (a file\n"
    "without executables is stored plainly). From 32 MiB on, the plain form is\n"
    "only made when both forms compressed at the fastest setting say it may be.\n"
    "The container is decoded and compared with INPUT before it is written; OUTPUT\n"
    "is replaced only by a complete container (written beside it, then renamed).\n"
    "Prints one summary line: sizes, ratio, time and the form kept (with the size\n"
    "of the other form when both were made).\n"
    "\n"
    "Options:\n"
    "  --disassemble  store executables as encoded programs when that is smaller\n"
    "\n"
    "Exit status: 0 on success, 1 when INPUT cannot be read, the container cannot\n"
    "be made or OUTPUT cannot be written, 64 for a malformed command line.\n",
    runMakeContainer,
};

} // namespace vm3patching
