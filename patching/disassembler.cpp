#include "disassembler.h"

#include "assemblylisting.h"
#include "disassembler_macho.h"
#include "disassemblerelf32arm.h"
#include "disassemblerelf32x86.h"
#include "disassemblerelf64x64.h"
#include "disassemblerwin32.h"
#include "patchstatus.h"

#include <new>

Disassembler::Disassembler(const uint8_t *start, size_t length)
    : m_start(start), m_end(start + length), m_length(length)
{
}

Disassembler::~Disassembler() = default;

bool Disassembler::good()
{
    m_failureReason.clear();
    m_accepted = true;
    return true;
}

bool Disassembler::bad(const char *reason)
{
    m_failureReason = reason;
    m_accepted = false;
    return false;
}

std::unique_ptr<Disassembler> makeDisassembler(int detectionIndex, const uint8_t *bytes, size_t length)
{
    Disassembler *reader = nullptr;
    switch (detectionIndex) {
    case 0: reader = new (std::nothrow) DisassemblerWin32X86(bytes, length); break;
    case 1: reader = new (std::nothrow) DisassemblerWin32X64(bytes, length); break;
    case 2: reader = new (std::nothrow) DisassemblerElf32X86(bytes, length); break;
    case 3: reader = new (std::nothrow) DisassemblerElf64X64(bytes, length); break;
    case 4: reader = new (std::nothrow) DisassemblerElf32ARM(bytes, length); break;
    case 5: reader = new (std::nothrow) DisassemblerMacho(bytes, length); break;
    default: break;
    }
    return std::unique_ptr<Disassembler>(reader);
}

const char *disassemblerName(int detectionIndex)
{
    static const char *const names[kDisassemblerCount] = {"DisassemblerWin32X86", "DisassemblerWin32X64",
                                                          "DisassemblerElf32X86", "DisassemblerElf64X64",
                                                          "DisassemblerElf32ARM", "DisassemblerMacho"};
    return detectionIndex >= 0 && detectionIndex < kDisassemblerCount ? names[detectionIndex] : "";
}

std::unique_ptr<Disassembler> detectDisassembler(const uint8_t *bytes, size_t length)
{
    for (int i = 0; i < kDisassemblerCount; ++i) {
        std::unique_ptr<Disassembler> reader = makeDisassembler(i, bytes, length);
        if (reader && reader->parseHeader())
            return reader;
    }
    return nullptr;
}

int parseDetectedExecutable(const uint8_t *bytes, size_t length, std::unique_ptr<AssemblyListing> *listing)
{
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
