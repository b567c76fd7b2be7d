#pragma once
// ARM and Thumb branch instructions split into a 16-bit compressed op (all
// but the offset) and a relative target, and put back together from them.
#include <cstdint>

namespace vm3patching {

enum ArmBranchType {
    ARM_BRANCH_THUMB_COND16 = 0, // Thumb 16-bit conditional branch
    ARM_BRANCH_THUMB16 = 1,      // Thumb 16-bit branch
    ARM_BRANCH_ARM = 2,          // ARM branch, with or without link
    ARM_BRANCH_THUMB32 = 3,      // Thumb 32-bit BL, BLX or unconditional branch
    ARM_BRANCH_THUMB_COND32 = 4, // Thumb 32-bit conditional branch
};

// The instruction bits used below: for types 0 and 1 the halfword, for type 2
// the word, for types 3 and 4 (first halfword << 16) | second halfword.

// Size in bytes of an instruction of the type (0 for an unknown type).
uint32_t armBranchSize(int type);

// The type whose compressed ops carry this value in their top four bits, or
// -1 when the op belongs to no type.
int armBranchTypeOfOp(uint16_t op);

// Reads the instruction bits from little-endian memory holding at least
// armBranchSize(type) bytes.
uint32_t readArmBranchBits(int type, const uint8_t *bytes);
// Writes the instruction bits back as armBranchSize(type) bytes.
void writeArmBranchBits(int type, uint32_t bits, uint8_t *bytes);

// Instruction at `address` -> compressed op and relative target. Fails only
// for an unknown type.
bool decodeArmBranch(int type, uint32_t address, uint32_t bits, uint16_t *op, uint32_t *target);

// Compressed op and relative target -> instruction bits. Offsets that do not
// fit are truncated to the field. Fails only for an unknown type.
bool encodeArmBranch(int type, uint16_t op, uint32_t target, uint32_t *bits);

} // namespace vm3patching
