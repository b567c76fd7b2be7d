#include "disassemblerelf32x86.h"

#include "assemblylisting.h"
#include "relocationtypes.h"

namespace vm3patching {

bool DisassemblerElf32X86::relocationToRva(uint32_t rOffset, uint32_t rInfo, uint32_t *rva) const
{
    if (rInfo != kElfRelocation386Relative)
        return false;
    *rva = rOffset;
    return true;
}

// The table is replaced by a marker only when it starts with exactly the
// abs32 locations, in order; assembly then regenerates those entries.
bool DisassemblerElf32X86::parseRelocationSection(const ElfSectionHeader &section, AssemblyListing *listing)
{
    const uint64_t sectionEnd = section.offset + section.size;
    const size_t n = m_abs32Locations.size();
    if (n > 0 && relocationCount(section) >= n) {
        bool match = true;
        for (size_t i = 0; i < n && match; ++i) {
            uint32_t rOffset, rInfo;
            relocationEntry(section, i, &rOffset, &rInfo);
            match = rInfo == kElfRelocation386Relative && rOffset == m_abs32Locations[i];
        }
        if (match)
            return listing->emitElfRelocs() && emitBytesBetween(section.offset + uint64_t(n) * 8, sectionEnd, listing);
    }
    return emitBytesBetween(section.offset, sectionEnd, listing);
}

bool DisassemblerElf32X86::findRel32InSection(const ElfSectionHeader &section)
{
    return findX86Rel32InSection(section, false);
}

} // namespace vm3patching
