#pragma once
// The relocation entry types the readers turn into abs32 locations, and that
// assembly writes back when it regenerates a relocation table.
#include <cstdint>

namespace vm3patching {

// ELF relocations without addend whose r_info is exactly this type (symbol 0).
constexpr uint32_t kElfRelocation386Relative = 8;  // R_386_RELATIVE
constexpr uint32_t kElfRelocationArmRelative = 23; // R_ARM_RELATIVE

// PE base relocation entry types (top 4 bits of an entry).
constexpr uint16_t kPeRelocationAbsolute = 0; // padding, skipped
constexpr uint16_t kPeRelocationHighLow = 3;  // 32-bit absolute
constexpr uint16_t kPeRelocationDir64 = 10;   // 64-bit absolute

} // namespace vm3patching
