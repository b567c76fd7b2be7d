/*
 * Holds the bookkeeping shared by every executable reader and the table of readers in detection
 * order. Each reader records acceptance and a failure reason through good() and bad().
 * detectDisassembler constructs the readers in table order and keeps the first whose parseHeader
 * accepts the range. parseDetectedExecutable then disassembles with that reader into a new listing
 * of the reader's kind.
 */
#include "disassembler.h"

#include "assemblylisting.h"
#include "disassembler_macho.h"
#include "disassemblerelf32arm.h"
#include "disassemblerelf32x86.h"
#include "disassemblerelf64x64.h"
#include "disassemblerwin32.h"
#include "patchstatus.h"

#include <new>

namespace vm3patching {

Disassembler::Disassembler(const uint8_t *start, size_t length)
    : m_start(start), m_end(start + length), m_length(length)
{}

Disassembler::~Disassembler() = default;

// Clears the reason and marks acceptance; it returns true so that readers can end with `return
// good();`.
bool Disassembler::good()
{
    m_failureReason.clear();
    m_accepted = true;
    return true;
}

// Records the reason and withdraws acceptance; it returns false so that `return bad("...")` both
// records and fails.
bool Disassembler::bad(const char *reason)
{
    m_failureReason = reason;
    m_accepted = false;
    return false;
}

bool Disassembler::emitBytesBetween(uint64_t from, uint64_t to, AssemblyListing *listing)
{
    // An empty or reversed range, such as 10 to 10, emits nothing and succeeds.
    if (from >= to)
        return true;
    // The bound is the current length, which parseHeader may have shrunk, so bytes past the
    // executable are never emitted.
    if (to > m_length)
        return false;
    return listing->emitBytes(m_start + from, static_cast<size_t>(to - from));
}

namespace {

template <class Reader>
std::unique_ptr<Disassembler> make(const uint8_t *bytes, size_t length)
{
    // With nothrow new, an allocation failure yields null, which the unique_ptr carries to the
    // caller.
    return std::unique_ptr<Disassembler>(new (std::nothrow) Reader(bytes, length));
}

} // namespace

// The order decides detection, because the first reader that accepts wins. The Mach-O entry uses
// its own factory, which picks the layout by the magic.
const DisassemblerFactory kDisassemblers[kDisassemblerCount] = {
    {"DisassemblerWin32X86", make<DisassemblerWin32X86>}, {"DisassemblerWin32X64", make<DisassemblerWin32X64>},
    {"DisassemblerElf32X86", make<DisassemblerElf32X86>}, {"DisassemblerElf64X64", make<DisassemblerElf64X64>},
    {"DisassemblerElf32ARM", make<DisassemblerElf32ARM>}, {"DisassemblerMacho", makeDisassemblerMacho},
};

std::unique_ptr<Disassembler> makeDisassembler(int detectionIndex, const uint8_t *bytes, size_t length)
{
    if (detectionIndex < 0 || detectionIndex >= kDisassemblerCount)
        return nullptr;
    return kDisassemblers[detectionIndex].make(bytes, length);
}

const char *disassemblerName(int detectionIndex)
{
    return detectionIndex >= 0 && detectionIndex < kDisassemblerCount ? kDisassemblers[detectionIndex].name : "";
}

std::unique_ptr<Disassembler> detectDisassembler(const uint8_t *bytes, size_t length)
{
    for (const DisassemblerFactory &factory : kDisassemblers) {
        std::unique_ptr<Disassembler> reader = factory.make(bytes, length);
        // A reader that failed to allocate is skipped. A rejecting reader is destroyed when the
        // next iteration replaces it.
        if (reader && reader->parseHeader())
            return reader;
    }
    return nullptr;
}

PatchStatus parseDetectedExecutable(const uint8_t *bytes, size_t length, std::unique_ptr<AssemblyListing> *listing)
{
    // Reset first, so that the caller sees null on every failure.
    listing->reset();
    std::unique_ptr<Disassembler> reader = detectDisassembler(bytes, length);
    if (!reader)
        return STATUS_NOT_EXECUTABLE;
    std::unique_ptr<AssemblyListing> result(new (std::nothrow) AssemblyListing(reader->kind()));
    if (!result || !reader->disassemble(result.get()))
        return STATUS_DISASSEMBLY_FAILED;
    *listing = std::move(result);
    return STATUS_OK;
}

} // namespace vm3patching
