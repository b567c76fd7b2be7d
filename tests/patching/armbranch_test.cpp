/*
 * Tests the ARM branch helpers used in patching. Decoding turns an instruction of a given branch
 * type at an address into a 16-bit op and a target. Encoding turns an op and target back into
 * instruction bits, and further helpers map an op to its type and read and write instruction bits
 * in memory order. A table of hand-worked cases fixes exact results, and a random sweep checks
 * that decode followed by encode returns the original bits for every type. The remaining tests
 * cover encoding new targets, the address-dependent adjustment of 32-bit Thumb branches, unknown
 * types and byte order.
 */
#include "armbranch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace vm3patching;

namespace {

// One expected decoding: the type, the instruction's address and bits, and the op and target,
// which together must be enough for encode to rebuild the bits.
struct DecodeCase {
    int type;
    uint32_t address;
    uint32_t bits;
    uint16_t op;
    uint32_t target;
};

// Worked by hand from the bit layout; type 4 places bit 13 at offset bit 19
// and bit 11 at offset bit 18, not in the architecture's order.
const DecodeCase kDecodeCases[] = {
    {ARM_BRANCH_THUMB_COND16, 0x1000, 0xD0FE, 0x10D0, 0},
    {ARM_BRANCH_THUMB_COND16, 0x1236, 0xD0FE, 0x10D0, 0},
    {ARM_BRANCH_THUMB_COND16, 0x1000, 0xDB7F, 0x10DB, 0xFE + 4},
    {ARM_BRANCH_THUMB_COND16, 0x1000, 0xD180, 0x10D1, static_cast<uint32_t>(-256 + 4)},
    {ARM_BRANCH_THUMB16, 0x2000, 0xE7FE, 0x201C, 0},
    {ARM_BRANCH_THUMB16, 0x2000, 0xE3FF, 0x201C, 0x7FE + 4},
    {ARM_BRANCH_ARM, 0x8000, 0xEAFFFFFE, 0x30EA, 0},
    {ARM_BRANCH_ARM, 0x8000, 0xEB000010, 0x30EB, 0x40 + 8},
    {ARM_BRANCH_ARM, 0x8000, 0x0A800000, 0x300A, static_cast<uint32_t>(-(1 << 25) + 8)},
    // BL with offset 0: S=0, J1=J2=1 -> I1=I2=0.
    {ARM_BRANCH_THUMB32, 0x1000, 0xF000F800, 0x44F7, 4},
    // BL backwards by 4: S=1, imm10 all ones, imm11 = 0x7FE, J1=J2=1.
    {ARM_BRANCH_THUMB32, 0x1000, 0xF7FFFFFE, 0x44F7, 0},
    // BLX (bit 12 clear) at a halfword address: adjustment 2.
    {ARM_BRANCH_THUMB32, 0x1002, 0xF000E800, 0x42F6, 2},
    {ARM_BRANCH_THUMB32, 0x1000, 0xF000E800, 0x44F6, 4},
    // B.W (bit 14 clear) never takes the adjustment.
    {ARM_BRANCH_THUMB32, 0x1002, 0xF000B800, 0x44F5, 4},
    {ARM_BRANCH_THUMB_COND32, 0x1000, 0xF0008000, 0x5000, 4},
    {ARM_BRANCH_THUMB_COND32, 0x1000, 0xF000A000, 0x5000, (1u << 19) + 4},
    {ARM_BRANCH_THUMB_COND32, 0x1000, 0xF0008800, 0x5000, (1u << 18) + 4},
    {ARM_BRANCH_THUMB_COND32, 0x1000, 0xF3C08001, 0x500F, 2 + 4},
    {ARM_BRANCH_THUMB_COND32, 0x1000, 0xF4008000, 0x5000, static_cast<uint32_t>(-(1 << 20) + 4)},
};

TEST(ArmBranch, DecodesKnownInstructionsAndEncodesThemBack)
{
    // The target is not an absolute address: the same bits at 0x1000 and at 0x1236 both decode to
    // 0. For most forms it is the field's offset plus a fixed amount, written in the table as "+
    // 4" or "+ 8".
    for (const DecodeCase &c : kDecodeCases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " bits 0x" << std::hex << c.bits << " at 0x"
                                        << c.address);
        uint16_t op = 0;
        uint32_t target = 0;
        // Decoding must succeed, and armBranchTypeOfOp must then recover the type from the op
        // alone.
        ASSERT_TRUE(decodeArmBranch(c.type, c.address, c.bits, &op, &target));
        EXPECT_EQ(op, c.op);
        EXPECT_EQ(target, c.target);
        EXPECT_EQ(armBranchTypeOfOp(op), c.type);
        uint32_t encoded = 0;
        // Encoding the decoded op and target must give back exactly the original bits, including
        // those outside the offset field.
        ASSERT_TRUE(encodeArmBranch(c.type, op, target, &encoded));
        EXPECT_EQ(encoded, c.bits);
    }
}

TEST(ArmBranch, EncodesNewTargets)
{
    uint32_t bits = 0;
    // With the ARM op from the table, target 8 leaves the low offset bits zero, since the 8 added
    // on decode is taken off on encode.
    ASSERT_TRUE(encodeArmBranch(ARM_BRANCH_ARM, 0x30EA, 8, &bits));
    EXPECT_EQ(bits, 0xEA000000u);
    // Target 0 yields 0xD0FE, the same bits the first table case decodes from.
    ASSERT_TRUE(encodeArmBranch(ARM_BRANCH_THUMB_COND16, 0x10D0, 0, &bits));
    EXPECT_EQ(bits, 0xD0FEu);
    // A target out of the field's reach is truncated to its bits.
    ASSERT_TRUE(encodeArmBranch(ARM_BRANCH_THUMB_COND16, 0x10D0, 0x204, &bits));
    EXPECT_EQ(bits, 0xD000u);
    // The Thumb16 target is given as 4 + 0x10; the 4 is the amount decode adds, removed again here
    // before the offset is placed.
    ASSERT_TRUE(encodeArmBranch(ARM_BRANCH_THUMB16, 0x201C, 4 + 0x10, &bits));
    EXPECT_EQ(bits, 0xE008u);
    // The adjustment kept in the op is taken off before the offset is placed.
    ASSERT_TRUE(encodeArmBranch(ARM_BRANCH_THUMB32, 0x42F6, 2, &bits));
    EXPECT_EQ(bits, 0xF000E800u);
    // Op 0x5003 instead of the table's 0x5000 changes bits outside the offset, giving 0xF0C0A000
    // rather than 0xF000A000, so the op carries more than the type.
    ASSERT_TRUE(encodeArmBranch(ARM_BRANCH_THUMB_COND32, 0x5003, 4 + (1u << 19), &bits));
    EXPECT_EQ(bits, 0xF0C0A000u);
}

TEST(ArmBranch, Thumb32AdjustmentDependsOnAlignmentAndBits)
{
    // Bit 14 set, bit 12 clear.
    const uint32_t blx = 0xF000C000u | 0x0123u;
    uint16_t op = 0;
    uint32_t target = 0;
    // At 0x4002 the op records an adjustment of 2 in its bits 8 to 11.
    ASSERT_TRUE(decodeArmBranch(ARM_BRANCH_THUMB32, 0x4002, blx, &op, &target));
    EXPECT_EQ((op >> 8) & 0xF, 2);
    const uint32_t targetAt2 = target;
    // At a 4-aligned address the recorded adjustment becomes 4, and the target grows by the same
    // 2, so the address affects the target only through this adjustment.
    ASSERT_TRUE(decodeArmBranch(ARM_BRANCH_THUMB32, 0x4004, blx, &op, &target));
    EXPECT_EQ((op >> 8) & 0xF, 4);
    EXPECT_EQ(target, targetAt2 + 2);
    // The odd address 0x4003 is handled like 0x4002, giving adjustment 2.
    ASSERT_TRUE(decodeArmBranch(ARM_BRANCH_THUMB32, 0x4003, blx, &op, &target));
    EXPECT_EQ((op >> 8) & 0xF, 2);
}

TEST(ArmBranch, UnknownTypesFail)
{
    uint16_t op = 0;
    uint32_t value = 0;
    // Types outside the known range fail in both directions and report size 0.
    for (int type : {-1, 5, 100}) {
        EXPECT_FALSE(decodeArmBranch(type, 0, 0, &op, &value));
        EXPECT_FALSE(encodeArmBranch(type, 0x1000, 0, &value));
        EXPECT_EQ(armBranchSize(type), 0u);
    }
    // The boundary checks put 0x1000 and 0x5FFF inside the mapped ops and 0x0FFF and 0x6000
    // outside, where -1 is returned.
    EXPECT_EQ(armBranchTypeOfOp(0x0FFF), -1);
    EXPECT_EQ(armBranchTypeOfOp(0x6000), -1);
    EXPECT_EQ(armBranchTypeOfOp(0x5FFF), ARM_BRANCH_THUMB_COND32);
    EXPECT_EQ(armBranchTypeOfOp(0x1000), ARM_BRANCH_THUMB_COND16);
}

// A random instruction of the type, with exactly the bits the readers
// recognise it by.
uint32_t randomInstruction(int type, std::mt19937 &rng)
{
    // One 32-bit draw supplies all the free bits; the fixed bits are then forced so that the
    // type's readers accept the value.
    const uint32_t r = rng();
    switch (type) {
    case ARM_BRANCH_THUMB_COND16:
        return 0xD000 | (r & 0x0FFF);
    case ARM_BRANCH_THUMB16:
        return 0xE000 | (r & 0x07FF);
    case ARM_BRANCH_ARM:
        // Clears bits 25 to 27 and then sets bits 25 and 27, leaving bit 26 clear; all other bits
        // stay random.
        return (r & ~0x0E000000u) | 0x0A000000u;
    case ARM_BRANCH_THUMB32: {
        // Forces the top five bits to 11110 and bit 15 to 1.
        uint32_t x = (r & ~0xF8008000u) | 0xF0008000u;
        // When bits 12 and 14 are both clear, one of them is set at random, so the result always
        // has bit 12 or bit 14 set.
        if ((x & 0x5000) == 0)
            x |= (r & 1) ? 0x4000 : 0x1000;
        return x;
    }
    default:
        // For the remaining type, bits 12 and 14 are cleared along with the top five bits and bit
        // 15, and those are then forced as above.
        return (r & ~0xF800D000u) | 0xF0008000u;
    }
}

TEST(ArmBranch, RandomInstructionsRoundTrip)
{
    std::mt19937 rng(20260212);
    for (int type = ARM_BRANCH_THUMB_COND16; type <= ARM_BRANCH_THUMB_COND32; ++type) {
        for (int i = 0; i < 200000; ++i) {
            const uint32_t x = randomInstruction(type, rng);
            // The address is random but even, and must not affect whether decode and encode
            // round-trip.
            const uint32_t address = rng() & ~1u;
            uint16_t op = 0;
            uint32_t target = 0;
            ASSERT_TRUE(decodeArmBranch(type, address, x, &op, &target));
            ASSERT_EQ(armBranchTypeOfOp(op), type) << std::hex << x;
            uint32_t back = 0;
            ASSERT_TRUE(encodeArmBranch(type, op, target, &back));
            ASSERT_EQ(back, x) << "type " << type << std::hex << " x 0x" << x << " address 0x" << address;

            // Through memory in the instruction's byte order.
            uint8_t bytes[4] = {};
            // Writing and then reading the written bytes must give back the same bits for every
            // generated instruction.
            writeArmBranchBits(type, x, bytes);
            ASSERT_EQ(readArmBranchBits(type, bytes), x);
        }
    }
}

TEST(ArmBranch, ByteOrderOfTheWrittenForms)
{
    uint8_t bytes[4] = {};
    // The ARM form is stored least significant byte first.
    writeArmBranchBits(ARM_BRANCH_ARM, 0xEAFFFFFEu, bytes);
    EXPECT_EQ(bytes[0], 0xFE);
    EXPECT_EQ(bytes[3], 0xEA);
    writeArmBranchBits(ARM_BRANCH_THUMB32, 0xF000F800u, bytes);
    // The 32-bit Thumb form is stored as two 16-bit halves, the high half first, each low byte
    // first: 0xF000F800 becomes 00 F0 00 F8.
    const uint8_t thumb32[4] = {0x00, 0xF0, 0x00, 0xF8};
    EXPECT_EQ(0, memcmp(bytes, thumb32, 4));
    const uint8_t thumb16[2] = {0xFE, 0xD0};
    // A 16-bit form is read from two bytes, low byte first.
    EXPECT_EQ(readArmBranchBits(ARM_BRANCH_THUMB_COND16, thumb16), 0xD0FEu);
}

} // namespace
