// A listing that describes an executable, encoded, written, read back and
// assembled, gives back the executable's bytes.
#include "armbranch.h"
#include "assemblylisting.h"
#include "bytes.h"
#include "encodedprogram.h"
#include "listingdescription.h"
#include "patchstatus.h"
#include "streams.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace vm3patching;

namespace {

// Appends v little-endian, lowest byte first: 0x12345678 becomes 78 56 34 12.
void putLe32(Bytes *out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds an executable image and, in step, the listing a reader would make
// of it. Instructions point into the image, so it is sized up front.
class ImageBuilder
{
public:
    // origin is both the listing's first address and the image's start; every later helper
    // advances m_address by exactly the bytes it appended, keeping the two in step.
    ImageBuilder(ExecutableType kind, uint32_t origin, uint64_t imageBase)
        : listing(kind), m_address(origin), m_imageBase(imageBase)
    {
        // Reserving 1 MiB up front keeps image.data() from moving, since emitBytes and
        // emitRel32Arm are handed pointers into it.
        image.reserve(1 << 20);
        listing.setImageBase(imageBase);
        EXPECT_TRUE(listing.emitOrigin(origin));
    }

    // Appends count random bytes and describes them either as count single-byte emits or one block
    // emit, so both listing paths reach the encoder.
    void bytes(std::mt19937 &rng, size_t count, bool oneByOne)
    {
        const size_t at = image.size();
        for (size_t i = 0; i < count; ++i)
            image.push_back(static_cast<uint8_t>(rng()));
        if (oneByOne) {
            for (size_t i = 0; i < count; ++i)
                ASSERT_TRUE(listing.emitByte(image[at + i]));
        } else {
            ASSERT_TRUE(listing.emitBytes(image.data() + at, count));
        }
        m_address += static_cast<uint32_t>(count);
    }

    void abs32(uint32_t target)
    {
        relocations.push_back(m_address);
        // The image holds the absolute value while the label keeps the base-free target: target
        // 0x1234 with base 0x400000 writes 0x401234. The reference's own address goes into
        // relocations for the table.
        putLe32(&image, target + static_cast<uint32_t>(m_imageBase));
        ASSERT_TRUE(listing.emitAbs32(listing.findOrMakeAbs32Label(target)));
        m_address += 4;
    }

    void rel32(uint32_t target)
    {
        // The displacement is measured from the end of the 4-byte field: at 0x100 aiming at 0x80
        // it stores 0x80 - 0x104 = 0xFFFFFF7C, wrapping in unsigned arithmetic.
        putLe32(&image, target - (m_address + 4));
        ASSERT_TRUE(listing.emitRel32(listing.findOrMakeRel32Label(target)));
        m_address += 4;
    }

    // An ARM branch of the type aiming near target (the field may not reach).
    void armBranch(int type, uint32_t target, std::mt19937 &rng)
    {
        static const uint32_t patterns[][2] = {{0xFFFFF000, 0xD000},
                                               {0xFFFFF800, 0xE000},
                                               {0x0E000000, 0x0A000000},
                                               {0xF800D000, 0xF000D000},
                                               {0xF800D000, 0xF0008000}};
        // Forces the type's fixed bits onto a random word so that the first decode accepts it and
        // yields a random op.
        const uint32_t random = (rng() & ~patterns[type][0]) | patterns[type][1];
        uint16_t op = 0;
        uint32_t relative = 0;
        uint32_t bits = 0;
        ASSERT_TRUE(decodeArmBranch(type, m_address, random, &op, &relative));
        // Re-encodes that op with the wanted displacement; the second decode returns the offset
        // the field really holds, which may differ from target when the field cannot reach, so the
        // label is made at m_address + relative.
        ASSERT_TRUE(encodeArmBranch(type, op, target - m_address, &bits));
        ASSERT_TRUE(decodeArmBranch(type, m_address, bits, &op, &relative));
        const size_t at = image.size();
        const uint32_t size = armBranchSize(type);
        // armBranchSize gives the field's width per type, so two- and four-byte forms both advance
        // image and address correctly.
        image.resize(at + size);
        writeArmBranchBits(type, bits, image.data() + at);
        ASSERT_TRUE(
            listing.emitRel32Arm(op, listing.findOrMakeRel32Label(m_address + relative), image.data() + at, size));
        m_address += size;
    }

    uint32_t address() const { return m_address; }

    // The image followed by the ELF relocation table of its abs32 references:
    // (address, type) pairs.
    Bytes imageWithElfRelocs(uint32_t type) const
    {
        // Each relocation becomes an 8-byte entry, address then type, both little-endian, appended
        // after the image in abs32 call order, which ascends because m_address only grows.
        Bytes out = image;
        for (uint32_t address : relocations) {
            putLe32(&out, address);
            putLe32(&out, type);
        }
        return out;
    }

    Bytes image;
    std::vector<uint32_t> relocations;
    AssemblyListing listing;

private:
    uint32_t m_address;
    uint64_t m_imageBase;
};

// EXPECT is used because ASSERT cannot return a value here; a null program returns empty Bytes, so
// the caller's comparison fails instead of dereferencing.
Bytes encodeAndAssemble(const AssemblyListing &listing)
{
    std::unique_ptr<EncodedProgram> program;
    EXPECT_EQ(encodeListing(listing, &program), STATUS_OK);
    if (!program)
        return {};
    ByteSinkSet set;
    EXPECT_EQ(writeEncodedProgram(*program, &set), STATUS_OK);
    return patchtest::readAndAssemble(set);
}

TEST(ListingRoundTrip, X86ReferencesAndRelocationTable)
{
    std::mt19937 rng(11);
    ImageBuilder builder(EXE_ELF_32_X86, 0x8048000, 0);
    for (int i = 0; i < 20000; ++i) {
        // Targets are 16-byte aligned within 64 KiB of the origin, so many references share
        // labels.
        const uint32_t target = 0x8048000 + (rng() % 4096) * 16;
        switch (rng() % 4) {
        case 0:
            builder.bytes(rng, 1 + rng() % 40, true);
            break;
        case 1:
            builder.bytes(rng, 1 + rng() % 40, false);
            break;
        case 2:
            builder.abs32(target);
            break;
        default:
            builder.rel32(target);
            break;
        }
    }
    // The relocation table comes last; its entries are already ascending.
    ASSERT_TRUE(builder.listing.emitElfRelocs());
    const Bytes expected = builder.imageWithElfRelocs(8);
    // Label indexes are assigned only after every emit, the relocation table included, and before
    // encoding.
    ASSERT_TRUE(builder.listing.assignLabelIndexes());
    EXPECT_EQ(encodeAndAssemble(builder.listing), expected);
}

TEST(ListingRoundTrip, PeImageBaseAndPageBlocks)
{
    std::mt19937 rng(12);
    ImageBuilder builder(WIN_32_X86, 0x1000, 0x400000);
    // Interleaves until the image passes 0x6000, so references fall into several consecutive
    // pages.
    while (builder.address() < 0x6000) {
        builder.bytes(rng, 1 + rng() % 300, rng() & 1);
        builder.abs32(0x1000 + rng() % 0x5000);
    }
    ASSERT_TRUE(builder.listing.emitPeRelocs());
    Bytes expected = builder.image;
    // Page blocks with 16-bit entries, padded to an even count.
    size_t i = 0;
    while (i < builder.relocations.size()) {
        // Groups consecutive relocations by 4 KiB page; since addresses ascend, each page forms
        // exactly one block.
        const uint32_t page = builder.relocations[i] & 0xFFFFF000;
        std::vector<uint16_t> entries;
        for (; i < builder.relocations.size() && (builder.relocations[i] & 0xFFFFF000) == page; ++i)
            entries.push_back(static_cast<uint16_t>(0x3000 | (builder.relocations[i] & 0xFFF)));
        // An odd count gets a zero entry, so every block's size is a multiple of four.
        if (entries.size() % 2)
            entries.push_back(0);
        putLe32(&expected, page);
        // The size counts the 8-byte header plus two bytes per entry: three entries padded to four
        // give 16.
        putLe32(&expected, static_cast<uint32_t>(8 + 2 * entries.size()));
        for (uint16_t e : entries) {
            expected.push_back(static_cast<uint8_t>(e));
            expected.push_back(static_cast<uint8_t>(e >> 8));
        }
    }
    ASSERT_TRUE(builder.listing.assignLabelIndexes());
    EXPECT_EQ(encodeAndAssemble(builder.listing), expected);
}

TEST(ListingRoundTrip, ArmBranchesBeforeAndAfterTrimming)
{
    for (bool trim : {false, true}) {
        SCOPED_TRACE(trim ? "trimmed" : "untrimmed");
        std::mt19937 rng(13);
        ImageBuilder builder(ELF_32_ARM, 0x10000, 0);
        // Few targets get many branches, many targets get few.
        std::vector<uint32_t> targets;
        for (int i = 0; i < 400; ++i)
            targets.push_back(0x10000 + (rng() % 0x8000) * 2);
        for (int i = 0; i < 20000; ++i) {
            // One pick in three comes from all 400 targets and the rest from the first eight, so a
            // few labels collect many references and most get few, giving trimming labels to drop.
            const size_t pick = (rng() % 3 == 0) ? rng() % targets.size() : rng() % 8;
            switch (rng() % 4) {
            case 0:
                // Byte runs have even length, so addresses stay 2-aligned like the targets.
                builder.bytes(rng, 2 * (1 + rng() % 8), rng() & 1);
                break;
            case 1:
                builder.abs32(targets[pick]);
                break;
            default:
                builder.armBranch(rng() % 5, targets[pick], rng);
                break;
            }
        }
        ASSERT_TRUE(builder.listing.emitElfArmRelocs());
        const Bytes expected = builder.imageWithElfRelocs(23);
        ASSERT_TRUE(builder.listing.assignLabelIndexes());
        // The count is taken before trimming, so the trimmed pass can check that some, but not
        // all, rel32 labels were removed.
        const size_t labels = builder.listing.rel32Labels().size();
        if (trim) {
            ASSERT_EQ(TrimLabels(&builder.listing), STATUS_OK);
            EXPECT_LT(builder.listing.rel32Labels().size(), labels);
            EXPECT_GT(builder.listing.rel32Labels().size(), 0u);
        }
        // Both passes compare with the same expected bytes, so trimming must not change the
        // assembled output.
        EXPECT_EQ(encodeAndAssemble(builder.listing), expected);
    }
}

} // namespace
