/*
 * Converts ARM and Thumb branch instruction bits into a 16-bit op, which holds the type plus one
 * in its top four bits and the instruction's non-offset bits, and a target relative to the
 * instruction, then back again. The three forms whose offset is a single low field share the
 * FieldBranch layouts; the two 32-bit Thumb forms gather their scattered offset bits one by one.
 * Callers read the bits from memory, decode them, and later encode and write them back with the
 * same type.
 */
#include "armbranch.h"

namespace vm3patching {

namespace {

// Bits first..last of v.
inline uint32_t bits(uint32_t v, int first, int last)
{
    const int width = last - first + 1;
    // A width of 32 takes the whole word; shifting 1 by 32 would be undefined.
    const uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1);
    return (v >> first) & mask;
}

inline uint32_t bit(uint32_t v, int n)
{
    return (v >> n) & 1;
}

// Sign-extends an n-bit value (32-bit wrap-around).
inline uint32_t signExtend(uint32_t v, int n)
{
    // For example with n 9, v 0x1F0 has bit 8 set and becomes 0x1F0 - 0x200, that is -16.
    return bit(v, n - 1) ? v - (1u << n) : v;
}

inline uint16_t load16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline void store16(uint16_t v, uint8_t *p)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The forms whose offset is the instruction's low field and whose op keeps
// every bit above it: ARM_BRANCH_THUMB_COND16, ARM_BRANCH_THUMB16 and
// ARM_BRANCH_ARM.
struct FieldBranch {
    int offsetBits;   // width of the offset field
    int shift;        // the field counts units of 1 << shift bytes
    uint32_t pcAhead; // the offset counts from this far past the instruction
};

bool fieldBranch(int type, FieldBranch *form)
{
    switch (type) {
    case ARM_BRANCH_THUMB_COND16:
        *form = {8, 1, 4};
        return true;
    case ARM_BRANCH_THUMB16:
        *form = {11, 1, 4};
        return true;
    case ARM_BRANCH_ARM:
        *form = {24, 2, 8};
        return true;
    default:
        return false;
    }
}

} // namespace

uint32_t armBranchSize(int type)
{
    switch (type) {
    case ARM_BRANCH_THUMB_COND16:
    case ARM_BRANCH_THUMB16:
        return 2;
    case ARM_BRANCH_ARM:
    case ARM_BRANCH_THUMB32:
    case ARM_BRANCH_THUMB_COND32:
        return 4;
    default:
        return 0;
    }
}

int armBranchTypeOfOp(uint16_t op)
{
    // Op 0x201C gives type 1; a top nibble of 0 or above 5 gives -1.
    const int type = (op >> 12) - 1;
    return type >= 0 && type <= ARM_BRANCH_THUMB_COND32 ? type : -1;
}

uint32_t readArmBranchBits(int type, const uint8_t *bytes)
{
    switch (type) {
    case ARM_BRANCH_THUMB_COND16:
    case ARM_BRANCH_THUMB16:
        return load16(bytes);
    case ARM_BRANCH_ARM:
        return load16(bytes) | (static_cast<uint32_t>(load16(bytes + 2)) << 16);
    case ARM_BRANCH_THUMB32:
    case ARM_BRANCH_THUMB_COND32:
        // The first halfword in memory holds the high sixteen bits of a 32-bit Thumb instruction.
        return (static_cast<uint32_t>(load16(bytes)) << 16) | load16(bytes + 2);
    default:
        return 0;
    }
}

void writeArmBranchBits(int type, uint32_t value, uint8_t *bytes)
{
    switch (type) {
    case ARM_BRANCH_THUMB_COND16:
    case ARM_BRANCH_THUMB16:
        store16(static_cast<uint16_t>(value), bytes);
        break;
    case ARM_BRANCH_ARM:
        store16(static_cast<uint16_t>(value), bytes);
        store16(static_cast<uint16_t>(value >> 16), bytes + 2);
        break;
    case ARM_BRANCH_THUMB32:
    case ARM_BRANCH_THUMB_COND32:
        store16(static_cast<uint16_t>(value >> 16), bytes);
        store16(static_cast<uint16_t>(value), bytes + 2);
        break;
    default:
        break;
    }
}

bool decodeArmBranch(int type, uint32_t address, uint32_t x, uint16_t *op, uint32_t *target)
{
    FieldBranch form;
    if (fieldBranch(type, &form)) {
        // Thumb branch to itself, 0xE7FE: op is 0x2000 | 0x1C = 0x201C, the offset field 0x7FE
        // doubled to 0xFFC sign-extends over 12 bits to -4, and adding pcAhead 4 gives target 0.
        const int w = form.offsetBits;
        *op = static_cast<uint16_t>(((type + 1) << 12) | (x >> w));
        *target = signExtend(bits(x, 0, w - 1) << form.shift, w + form.shift) + form.pcAhead;
        return true;
    }
    switch (type) {
    case ARM_BRANCH_THUMB32: {
        // I1 and I2 are restored as NOT(J XOR S), with J1 at bit 13 and J2 at bit 11; encode
        // derives J1 and J2 back from them.
        const uint32_t s = bit(x, 26);
        const uint32_t i1 = ~(bit(x, 13) ^ s) & 1;
        const uint32_t i2 = ~(bit(x, 11) ^ s) & 1;
        // The target is this offset plus k, and k is kept in op bits 8 to 11 so that encode
        // subtracts the same value again.
        const uint32_t offset = signExtend(
            (s << 24) | (i1 << 23) | (i2 << 22) | (bits(x, 16, 25) << 12) | (bits(x, 0, 10) << 1), 25);
        // BLX to ARM code from a halfword-aligned address reaches from the
        // aligned-down pc, which the op remembers as an adjustment of 2.
        const uint32_t k = (bit(x, 14) && !bit(x, 12) && (address & 3) != 0) ? 2 : 4;
        *target = offset + k;
        *op = static_cast<uint16_t>(0x4000 | (k << 8) | (bits(x, 27, 31) << 3) | (bit(x, 15) << 2) | (bit(x, 14) << 1) |
                                    bit(x, 12));
        return true;
    }
    // The op keeps only the condition, bits 22 to 25; encode rebuilds the fixed bits from
    // 0xF0008000.
    case ARM_BRANCH_THUMB_COND32: {
        // Bit 13 lands at offset bit 19 and bit 11 at bit 18, as the format
        // has always stored them.
        const uint32_t offset = signExtend((bit(x, 26) << 20) | (bit(x, 13) << 19) | (bit(x, 11) << 18) |
                                               (bits(x, 16, 21) << 12) | (bits(x, 0, 10) << 1),
                                           21);
        *target = offset + 4;
        *op = static_cast<uint16_t>(0x5000 | bits(x, 22, 25));
        return true;
    }
    default:
        return false;
    }
}

bool encodeArmBranch(int type, uint16_t op, uint32_t target, uint32_t *result)
{
    const uint32_t c = op;
    FieldBranch form;
    // Encoding 0x201C with target 0 reverses the example above: 0x1C << 11 is 0xE000, and bits 1
    // to 11 of 0 - 4 are 0x7FE, giving 0xE7FE.
    if (fieldBranch(type, &form)) {
        // Op bits shifted past the top of the word fall off.
        const int w = form.offsetBits;
        *result = ((c & 0xFFF) << w) | bits(target - form.pcAhead, form.shift, w + form.shift - 1);
        return true;
    }
    switch (type) {
    case ARM_BRANCH_THUMB32: {
        // d is the offset with S as its bit 24; J1 and J2 come from I1, I2 and S as the inverse of
        // decode.
        const uint32_t d = target - bits(c, 8, 11);
        const uint32_t j1 = ~(bit(d, 23) ^ bit(d, 24)) & 1;
        const uint32_t j2 = ~(bit(d, 22) ^ bit(d, 24)) & 1;
        *result = (bits(c, 3, 7) << 27) | (bit(c, 2) << 15) | (bit(c, 1) << 14) | (bit(c, 0) << 12) |
                  (bit(d, 24) << 26) | (bits(d, 12, 21) << 16) | bits(d, 1, 11) | (j1 << 13) | (j2 << 11);
        return true;
    }
    case ARM_BRANCH_THUMB_COND32: {
        const uint32_t d = target - 4;
        *result = 0xF0008000u | (bits(c, 0, 3) << 22) | (bit(d, 20) << 26) | (bit(d, 19) << 13) | (bit(d, 18) << 11) |
                  (bits(d, 12, 17) << 16) | bits(d, 1, 11);
        return true;
    }
    default:
        return false;
    }
}

} // namespace vm3patching
