#pragma once
// x86-64 ELF executables and shared libraries (e_machine 62). Their
// relocation tables carry no abs32 locations the reader uses.
#include "disassemblerelf.h"

namespace vm3patching {

class DisassemblerElf64X64 : public DisassemblerElf64
{
public:
    using DisassemblerElf64::DisassemblerElf64;

    ExecutableType kind() const override { return ELF_64_X64; }

protected:
    uint16_t elfMachine() const override { return 62; }
    bool relocationToRva(uint32_t, uint32_t, uint32_t *) const override { return false; }
    bool parseRelocationSection(const ElfSectionHeader &section, AssemblyListing *listing) override;
    bool findRel32InSection(const ElfSectionHeader &section) override;
};

} // namespace vm3patching
