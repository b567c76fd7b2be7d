/*
 * Test helpers that turn executables and listings into comparable text or reassembled bytes.
 * describeListing walks a listing's instructions in order, merging adjacent byte instructions into
 * one byte count and writing a keyword entry for every other kind it handles. describeExecutable
 * runs detection and parsing first and falls back to the numeric status. readAndAssemble copies a
 * written sink set into one buffer, reads the encoded program back from it and assembles it;
 * assembleExecutable feeds it with an encoding of raw executable bytes.
 */
#include "listingdescription.h"

#include "assemblylisting.h"
#include "disassembler.h"
#include "encodedprogram.h"
#include "patchstatus.h"
#include "streams.h"
#include "transformationpatcher.h"

#include <cstdio>

using namespace vm3patching;

namespace patchtest {

namespace {
// Formats as lowercase hex with a 0x prefix; sixteen chars hold the longest 32-bit form,
// 0xffffffff, plus its terminator.
std::string hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}
} // namespace

std::string describeListing(const AssemblyListing &listing)
{
    std::string out;
    size_t run = 0;
    // Flushes any pending byte run before appending the item, so byte counts keep their place in
    // listing order: a byte, a 3-byte block, then an origin give "bytes 4; origin 0x...".
    auto add = [&](const std::string &item) {
        if (run) {
            out += (out.empty() ? "" : "; ") + std::string("bytes ") + std::to_string(run);
            run = 0;
        }
        // An empty item only flushes, which the final call relies on to write a trailing run.
        if (!item.empty())
            out += (out.empty() ? "" : "; ") + item;
    };
    for (size_t i = 0; i < listing.instructionCount(); ++i) {
        const Instruction &in = listing.instruction(i);
        switch (in.kind()) {
        case INSTRUCTION_BYTE:
        case INSTRUCTION_BYTES:
            // Adds count() rather than 1, so single bytes and multi-byte blocks merge into one
            // total.
            run += in.count();
            break;
        case INSTRUCTION_ORIGIN:
            add("origin " + hex(in.address()));
            break;
        case INSTRUCTION_REL32:
            add("rel32 " + hex(in.label()->address));
            break;
        case INSTRUCTION_ABS32:
            add("abs32 " + hex(in.label()->address));
            break;
        case INSTRUCTION_REL32_ARM:
            add("arm " + hex(in.op()) + " " + hex(in.label()->address));
            break;
        case INSTRUCTION_PE_RELOCS:
            add("pe-relocs");
            break;
        case INSTRUCTION_ELF_RELOCS:
            add("elf-relocs");
            break;
        case INSTRUCTION_ELF_ARM_RELOCS:
            add("elf-arm-relocs");
            break;
        }
    }
    add("");
    return out;
}

std::string describeExecutable(const Bytes &bytes)
{
    std::unique_ptr<AssemblyListing> listing;
    const int status = parseDetectedExecutable(bytes.data(), bytes.size(), &listing);
    // The listing is dereferenced only on STATUS_OK; any other status becomes text such as "status
    // 3".
    return status == STATUS_OK ? describeListing(*listing) : "status " + std::to_string(status);
}

Bytes readAndAssemble(ByteSinkSet &written)
{
    ByteSink blob;
    ByteSourceSet read;
    std::unique_ptr<EncodedProgram> program;
    ByteSink assembled;
    // Short-circuits in order: a failed copy, init, read or assembly stops the chain and yields
    // empty Bytes, which then fails the callers' comparisons with expected images.
    if (!written.copyTo(blob) || !read.init(blob.data(), blob.length()) ||
        readEncodedProgram(&read, &program) != STATUS_OK || assembleProgram(program.get(), &assembled) != STATUS_OK)
        return {};
    return Bytes(assembled.data(), assembled.data() + assembled.length());
}

Bytes assembleExecutable(const Bytes &bytes)
{
    ByteSinkSet written;
    if (encodeExecutable(bytes.data(), bytes.size(), &written) != STATUS_OK)
        return {};
    return readAndAssemble(written);
}

std::string rejection(int detectionIndex, const Bytes &bytes)
{
    std::unique_ptr<Disassembler> reader = makeDisassembler(detectionIndex, bytes.data(), bytes.size());
    reader->parseHeader();
    return reader->failureReason();
}

} // namespace patchtest
