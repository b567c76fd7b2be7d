#pragma once

namespace vm3patching {
// The executable formats the readers recognise; the values travel in patch
// files as transformation kinds.

enum ExecutableType {
    UNKNOWN = 0,
    WIN_32_X86 = 1,
    EXE_ELF_32_X86 = 2,
    ELF_32_ARM = 3,
    WIN_32_X64 = 4,
    ELF_64_X64 = 5,
    MACHO_X86 = 6,
    MACHO_X64 = 7,
};

// The printed name ("WIN_32_X86", ...); "UNKNOWN" for values outside the enum.
const char *executableTypeName(int type);

} // namespace vm3patching
