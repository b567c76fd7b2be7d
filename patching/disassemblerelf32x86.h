/*
 * Reads 32-bit x86 ELF files, e_machine 3, through the shared ELF walk. Only the relocation test,
 * the relocation-table handling and the code scan, which runs without IP-relative forms, are its
 * own.
 */
#pragma once
// 32-bit x86 ELF executables and shared libraries (e_machine 3).
#include "disassemblerelf.h"

namespace vm3patching {

class DisassemblerElf32X86 : public DisassemblerElf32
{
public:
    using DisassemblerElf32::DisassemblerElf32;

    ExecutableType kind() const override { return EXE_ELF_32_X86; }

protected:
    uint16_t elfMachine() const override { return 3; }
    bool relocationToRva(uint32_t rOffset, uint32_t rInfo, uint32_t *rva) const override;
    bool parseRelocationSection(const ElfSectionHeader &section, AssemblyListing *listing) override;
    bool findRel32InSection(const ElfSectionHeader &section) override;
};

} // namespace vm3patching
