/*
 * Turns an executable type number into its printed name, giving "UNKNOWN" for any value outside
 * the enum's range.
 */
#include "executabletype.h"

namespace vm3patching {

const char *executableTypeName(int type)
{
    // Indexed directly by the enum value, so the order here must follow ExecutableType's values.
    static const char *const names[] = {"UNKNOWN",    "WIN_32_X86", "EXE_ELF_32_X86", "ELF_32_ARM",
                                        "WIN_32_X64", "ELF_64_X64", "MACHO_X86",      "MACHO_X64"};
    return type >= 0 && type <= MACHO_X64 ? names[type] : "UNKNOWN";
}

} // namespace vm3patching
