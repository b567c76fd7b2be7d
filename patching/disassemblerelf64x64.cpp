/*
 * For x86-64 ELF files, relocation sections go to the listing as unchanged bytes, and rel32
 * references come from the shared x86 scan.
 */
#include "disassemblerelf64x64.h"

#include "assemblylisting.h"

namespace vm3patching {

bool DisassemblerElf64X64::parseRelocationSection(const ElfSectionHeader &section, AssemblyListing *listing)
{
    return emitBytesBetween(section.offset, section.offset + section.size, listing);
}

bool DisassemblerElf64X64::findRel32InSection(const ElfSectionHeader &section)
{
    return findX86Rel32InSection(section, true);
}

} // namespace vm3patching
