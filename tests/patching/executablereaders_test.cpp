// The six readers on real executables of every kind, compiled at build time:
// detection, the other readers' rejection reasons, the references found, and
// that the encoded program assembles back to the executable's bytes.
#include "assemblylisting.h"
#include "disassembler.h"
#include "encodedprogram.h"
#include "executablefixtures.h"
#include "listingdescription.h"
#include "patchstatus.h"
#include "realexecutabletest.h"
#include "streams.h"
#include "transformationpatcher.h"

#include <gtest/gtest.h>

#include <map>

using namespace vm3patching;

using namespace patchtest;

namespace {

class RealExecutable : public RealExecutableTest
{};

std::map<InstructionKind, size_t> countKinds(const AssemblyListing &listing)
{
    std::map<InstructionKind, size_t> counts;
    for (size_t i = 0; i < listing.instructionCount(); ++i)
        ++counts[listing.instruction(i).kind()];
    return counts;
}

// The file offset and size of the named segment of a Mach-O file (0, 0 if absent).
std::pair<uint64_t, uint64_t> machoSegment(const Bytes &file, const char *name)
{
    const bool is64 = file[0] == 0xCF;
    auto u32 = [&](size_t at) {
        return uint32_t(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | uint32_t(file[at + 3]) << 24);
    };
    auto u64 = [&](size_t at) { return u32(at) | uint64_t(u32(at + 4)) << 32; };
    size_t at = is64 ? 32 : 28;
    for (uint32_t i = 0, n = u32(16); i < n; ++i) {
        const uint32_t cmd = u32(at), size = u32(at + 4);
        if ((cmd == 1 || cmd == 25) && std::string(reinterpret_cast<const char *>(&file[at + 8])) == name)
            return is64 ? std::make_pair(u64(at + 40), u64(at + 48))
                        : std::make_pair(uint64_t(u32(at + 32)), uint64_t(u32(at + 36)));
        at += size;
    }
    return {0, 0};
}

TEST_P(RealExecutable, DetectionPicksItsReaderAndTheOthersRejectWithTheirReason)
{
    for (const Executable *e : {&m_v1, &m_v2}) {
        SCOPED_TRACE(e->path);
        for (int i = 0; i < kDisassemblerCount; ++i) {
            std::unique_ptr<Disassembler> reader = makeDisassembler(i, e->bytes.data(), e->bytes.size());
            EXPECT_EQ(reader->failureReason(), "uninitialized");
            const bool accepted = reader->parseHeader();
            EXPECT_EQ(accepted, i == GetParam().detectionIndex) << disassemblerName(i);
            EXPECT_EQ(reader->failureReason(), GetParam().reasons[i]) << disassemblerName(i);
        }
        std::unique_ptr<Disassembler> detected = detectDisassembler(e->bytes.data(), e->bytes.size());
        ASSERT_TRUE(detected);
        EXPECT_EQ(detected->kind(), GetParam().type);
        EXPECT_GT(detected->length(), 0u);
        EXPECT_LE(detected->length(), e->bytes.size());
    }
}

TEST_P(RealExecutable, EncodedProgramAssemblesToTheExecutableUpToItsDetectedLength)
{
    for (const Executable *e : {&m_v1, &m_v2}) {
        SCOPED_TRACE(e->path);
        const size_t length = detectDisassembler(e->bytes.data(), e->bytes.size())->length();

        // Through the serialised form, as an ensemble patch carries it.
        const Bytes assembled = assembleExecutable(e->bytes);
        ASSERT_EQ(assembled.size(), length);
        EXPECT_TRUE(assembled == Bytes(e->bytes.begin(), e->bytes.begin() + length));
    }
}

TEST_P(RealExecutable, ListingHoldsTheReferencesItsFormatProvides)
{
    std::unique_ptr<AssemblyListing> listing;
    ASSERT_EQ(parseDetectedExecutable(m_v1.bytes.data(), m_v1.bytes.size(), &listing), STATUS_OK);
    EXPECT_EQ(listing->kind(), GetParam().type);
    auto counts = countKinds(*listing);
    const std::string kind = GetParam().name;

    // The generated program is full of calls, jumps and conditional branches.
    EXPECT_GT(counts[INSTRUCTION_REL32] + counts[INSTRUCTION_REL32_ARM], 500u);
    if (kind == "pe32" || kind == "pe64") {
        EXPECT_EQ(listing->imageBase() == 0, false);
        EXPECT_GT(counts[INSTRUCTION_ABS32], 100u); // jump and pointer tables
        EXPECT_EQ(counts[INSTRUCTION_PE_RELOCS], 1u);
    } else if (kind == "elf32arm" || kind == "elf32thumb") {
        EXPECT_GT(counts[INSTRUCTION_ABS32], 50u); // pointers to strings
        EXPECT_EQ(counts[INSTRUCTION_ELF_ARM_RELOCS], 1u);
        EXPECT_EQ(counts[INSTRUCTION_REL32], 0u);
    } else if (kind == "elf32x86") {
        EXPECT_GT(counts[INSTRUCTION_ABS32], 100u);
    } else {
        // x86-64 ELF and Mach-O carry no abs32 references the readers use.
        EXPECT_EQ(counts[INSTRUCTION_ABS32], 0u);
        EXPECT_EQ(listing->abs32Labels().size(), 0u);
        EXPECT_EQ(counts[INSTRUCTION_ELF_RELOCS] + counts[INSTRUCTION_ELF_ARM_RELOCS] + counts[INSTRUCTION_PE_RELOCS],
                  0u);
    }
    if (kind != "pe32" && kind != "pe64") {
        EXPECT_EQ(listing->imageBase(), 0u);
    }
}

TEST(MachoExecutables, LengthEndsWithTheLastRecordedSegment)
{
    for (const char *kind : {"macho32", "macho64"}) {
        SCOPED_TRACE(kind);
        Executable v1;
        std::string why;
        if (!loadExecutable(kind, 1, &v1, &why))
            GTEST_SKIP() << why;
        const auto linkedit = machoSegment(v1.bytes, "__LINKEDIT");
        ASSERT_NE(linkedit.first, 0u);
        const size_t length = detectDisassembler(v1.bytes.data(), v1.bytes.size())->length();
        // A 64-bit segment without sections is not recorded, so its bytes are
        // not part of the executable; a 32-bit one is.
        const uint64_t expected = std::string(kind) == "macho64" ? linkedit.first : linkedit.first + linkedit.second;
        EXPECT_EQ(length, expected);
    }
}

TEST(X86Scan, FindsWhatAByteByByteLookFindsAtEveryLengthAndBothModes)
{
    // The scan leaps over bytes that cannot start a field; it must still see
    // every field a look at each position sees, up to the last byte (ranges
    // of every length around a whole number of leaps, fields at the end),
    // and must not leap over the start of a gap (a gap that starts among
    // bytes that start no field and hides a field, one that starts on a
    // field, an empty one).
    Bytes code = randomBytes(4096, 61);
    const uint8_t starts[] = {0xE8, 0xE9, 0x0F, 0xFF, 0x48, 0x49};
    for (size_t i = 0; i < code.size(); i += 7)
        code[i] = starts[(i / 7) % 6];
    code[code.size() - 5] = 0xE8;
    for (size_t i = 200; i < 260; ++i)
        code[i] = 0x90;
    code[265] = 0xE8;
    code[700] = 0xE8;
    const ScanGap gaps[] = {ScanGap(), {230, 45}, {700, 64}, {350, 0}};
    for (const ScanGap &gap : gaps) {
        for (const bool withIpRelative : {false, true}) {
            for (size_t size : {size_t(0), size_t(1), size_t(5), size_t(15), size_t(16), size_t(17), size_t(31),
                                size_t(33), size_t(1000), code.size()}) {
                std::vector<uint64_t> looked, scanned;
                for (uint64_t p = 0; p < size;) {
                    if (p == gap.start && gap.length != 0) {
                        p += gap.length;
                        continue;
                    }
                    const X86Field field = findX86Field(code.data() + p, size_t(size - p), withIpRelative);
                    if (field.kind == X86_FIELD_NONE) {
                        ++p;
                        continue;
                    }
                    looked.push_back(p + field.offset);
                    p += field.offset + 4;
                }
                EXPECT_TRUE(scanX86Rel32(
                    code.data(), size, withIpRelative,
                    [&](uint64_t, uint64_t field, uint32_t, X86FieldKind) {
                        scanned.push_back(field);
                        return field + 4;
                    },
                    gap));
                EXPECT_EQ(scanned, looked) << size << " " << withIpRelative << " gap at " << gap.start;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, RealExecutable, ::testing::ValuesIn(executableKinds()), kindName);

} // namespace
