/*
 * Reads 32-bit ARM ELF files, e_machine 40, through the shared ELF walk. It supplies the ARM
 * relocation test, the relocation-table handling, a halfword-stepping scan for ARM and Thumb
 * branches, and branch-sized instructions in the listing.
 */
#pragma once
// 32-bit ARM ELF executables and shared libraries (e_machine 40), ARM and
// Thumb code alike.
#include "disassemblerelf.h"

namespace vm3patching {

class DisassemblerElf32ARM : public DisassemblerElf32
{
public:
    using DisassemblerElf32::DisassemblerElf32;

    ExecutableType kind() const override { return ELF_32_ARM; }

protected:
    uint16_t elfMachine() const override { return 40; }
    bool relocationToRva(uint32_t rOffset, uint32_t rInfo, uint32_t *rva) const override;
    bool parseRelocationSection(const ElfSectionHeader &section, AssemblyListing *listing) override;
    bool findRel32InSection(const ElfSectionHeader &section) override;
    bool emitInstruction(const TypedRVA &location, AssemblyListing *listing, uint32_t target) override;
    uint32_t opSize(const TypedRVA &location) const override;
};

} // namespace vm3patching
