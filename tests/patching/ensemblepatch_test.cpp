// Ensemble patches over real executables of every kind, and every failure
// status from a matching malformed patch or input, with NEW left untouched.
#include "disassembler.h"
#include "ensemblefixtures.h"
#include "executablefixtures.h"
#include "patchstatus.h"
#include "realexecutabletest.h"
#include "streams.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

using namespace vm3patching;

using namespace patchtest;

namespace {

// Reports how many bytes the detected reader counts as the executable, or 0 when no reader accepts
// the bytes. wholeFilePatch takes exactly this many bytes of the re-assembled element, so the
// value must match what assembly produces.
size_t detectedLength(const Bytes &executable)
{
    std::unique_ptr<Disassembler> reader = detectDisassembler(executable.data(), executable.size());
    return reader ? reader->length() : 0;
}

// Written to NEW before every apply. A failed apply must leave exactly these bytes, and that is
// how applyPatch tells that nothing was written.
const Bytes kUntouched = bytesOf("NEW as it was before");

// Applies a patch held in memory to an old file held in memory; NEW starts
// with kUntouched so that a failure can be seen to leave it alone.
int applyPatch(const Bytes &oldFile, const Bytes &patch, Bytes *result = nullptr)
{
    // Each call gets its own directory, so no file from one case can feed the next. The directory
    // and its files go away when dir leaves scope.
    TempDir dir;
    EXPECT_TRUE(writeFile(dir.path("old"), oldFile));
    EXPECT_TRUE(writeFile(dir.path("patch"), patch));
    EXPECT_TRUE(writeFile(dir.path("new"), kUntouched));
    const int status = ApplyEnsemblePatch(dir.path("old"), dir.path("patch"), dir.path("new"));
    // NEW is read back whatever the status, so after a failure *result holds kUntouched rather
    // than partial output.
    const Bytes written = readFile(dir.path("new"));
    if (status != STATUS_OK) {
        EXPECT_TRUE(written == kUntouched) << "NEW changed by a patch that failed with " << status;
    }
    // result is optional. Callers that only check the status pass nothing.
    if (result)
        *result = written;
    return status;
}

// The fixture provides both versions of the kind given by GetParam() as m_v1 and m_v2.
class EnsembleOverRealExecutables : public RealExecutableTest
{};

TEST_P(EnsembleOverRealExecutables, PatchFromVersion1AppliesToExactlyVersion2)
{
    // The new element's length comes from detection on version 2. The final difference copies that
    // many re-assembled bytes, so the result only equals version 2 if assembly reproduces it byte
    // for byte.
    const Bytes patch = ensemblePatch(
        wholeFilePatch(m_v1.bytes, GetParam().type, m_v2.bytes, detectedLength(m_v2.bytes)));

    Bytes result;
    // ASSERT rather than EXPECT, because comparing the result of a failed apply would only add
    // noise.
    ASSERT_EQ(applyPatch(m_v1.bytes, patch, &result), STATUS_OK);
    EXPECT_TRUE(result == m_v2.bytes);

    // The same patch on another old file: the source checksum stops it.
    EXPECT_EQ(applyPatch(m_v2.bytes, patch), STATUS_BAD_CHECKSUM);
}

// Each kind from executableKinds() runs as its own instance of the suite, named through kindName.
INSTANTIATE_TEST_SUITE_P(AllKinds, EnsembleOverRealExecutables, ::testing::ValuesIn(executableKinds()), kindName);

// One malformed part of an otherwise valid patch (pe32 version 1 to 2) and
// the status it must give.
struct Malformation {
    const char *what;
    // Edits a copy of the valid parts. The old and new files are passed for cases that build
    // streams from real executables.
    std::function<void(EnsemblePatchParts &, const Bytes &oldFile, const Bytes &newFile)> change;
    int status;
};

// Element list with one element, the given kind, offset and length.
Bytes oneElement(uint32_t kind, uint32_t offset, uint32_t length)
{
    return elementList({{kind, offset, length}});
}

// The transformed set holding one raw child set in the nested form.
Bytes transformedWithStreams(const std::vector<Bytes> &streams)
{
    // Stream i of the child receives streams[i]. The child is then written as the parent's one
    // nested set, and the parent is serialised into a flat byte vector.
    ByteSinkSet child;
    for (size_t i = 0; i < streams.size(); ++i)
        child.sink(uint32_t(i)).append(streams[i].data(), streams[i].size());
    ByteSinkSet parent;
    parent.writeSet(child);
    ByteSink out;
    parent.copyTo(out);
    return Bytes(out.data(), out.data() + out.length());
}

class EnsembleFailures : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!loadBothVersions("pe32", &v1, &v2, &why))
            GTEST_SKIP() << why;
        // The known-good pe32 patch. Each case copies it and spoils one part, so any other failure
        // would show up as the wrong status.
        valid = wholeFilePatch(v1.bytes, WIN_32_X86, v2.bytes, detectedLength(v2.bytes));
    }
    Executable v1, v2;
    EnsemblePatchParts valid;
};

TEST_F(EnsembleFailures, EveryMalformedPartGivesItsStatusAndLeavesNewUntouched)
{
    // Used to build element lists that cover the whole old file, so only the field under test is
    // wrong.
    const uint32_t oldSize = uint32_t(v1.bytes.size());
    const std::vector<Malformation> cases = {
        {"wrong magic", [](auto &p, auto &, auto &) { p.magic = 0x756F44; }, STATUS_BAD_MAGIC},
        {"previous version", [](auto &p, auto &, auto &) { p.version = 20110215; }, STATUS_BAD_VERSION},
        {"element kind 0", [&](auto &p, auto &, auto &) { p.elementList = oneElement(0, 0, oldSize); },
         STATUS_BAD_HEADER},
        {"element kind 8", [&](auto &p, auto &, auto &) { p.elementList = oneElement(8, 0, oldSize); },
         STATUS_BAD_HEADER},
        {"element list with a spare byte",
         [&](auto &p, auto &, auto &) { p.elementList = oneElement(1, 0, oldSize) + Bytes{0}; }, STATUS_BAD_HEADER},
        {"element count without kinds", [](auto &p, auto &, auto &) { p.elementList = varint32(2) + varint32(1); },
         STATUS_BAD_HEADER},
        {"element one byte beyond the old file",
         [&](auto &p, auto &, auto &) { p.elementList = oneElement(1, 1, oldSize); }, STATUS_BAD_ELEMENT},
        {"element offset beyond the old file",
         [&](auto &p, auto &, auto &) { p.elementList = oneElement(1, oldSize + 1, 0); }, STATUS_BAD_ELEMENT},
        {"element without length",
         [](auto &p, auto &, auto &) { p.elementList = varint32(1) + varint32(1) + varint32(0); }, STATUS_BAD_ELEMENT},
        {"element that is no executable",
         [&](auto &p, auto &, auto &) { p.elementList = oneElement(1, 16, oldSize - 16); }, STATUS_NOT_EXECUTABLE},
        {"parameters difference corrupt", [](auto &p, auto &, auto &) { p.parametersDifference = Bytes{3}; },
         STATUS_GENERAL_ERROR},
        {"corrected parameters not a stream set",
         [](auto &p, auto &, auto &) {
             // Three raw bytes as the whole corrected parameter stream, which do not parse as a
             // stream set.
             p.parametersDifference = insertingDifference(Bytes{1, 2, 3});
         },
         STATUS_STREAM_ERROR},
        {"corrected parameters of the element not consumed",
         [](auto &p, auto &, auto &) {
             // A well-formed nested set for the one element whose child carries a second stream
             // holding a byte. The case expects a general error for it.
             p.parametersDifference = insertingDifference(transformedWithStreams({Bytes{}, Bytes{7}}));
         },
         STATUS_GENERAL_ERROR},
        {"corrected parameters with a spare element",
         [](auto &p, auto &, auto &) { p.parametersDifference = insertingDifference(predictedParameters(2)); },
         STATUS_STREAM_NOT_CONSUMED},
        {"corrected parameters missing the element",
         [](auto &p, auto &, auto &) { p.parametersDifference = insertingDifference(streamSet({Bytes{1}})); },
         STATUS_STREAM_ERROR},
        {"elements difference corrupt",
         [](auto &p, auto &, auto &) {
             // Two bytes that do not form a valid difference.
             p.elementsDifference = Bytes{0, 5};
         },
         STATUS_GENERAL_ERROR},
        {"transformed element is no program",
         [](auto &p, auto &, auto &) {
             // A nested set whose only child stream holds one byte cannot be read as an encoded
             // program.
             p.elementsDifference = insertingDifference(transformedWithStreams({Bytes{1}}));
         },
         STATUS_PROGRAM_UNREADABLE},
        {"transformed element fails to assemble",
         [](auto &p, auto &, auto &) {
             // Image base 0, no origins; one op 9, which is no operation.
             p.elementsDifference = insertingDifference(transformedWithStreams(
                 {Bytes{0, 0}, Bytes{1, 9}, Bytes{0}, Bytes{0}, Bytes{0}, Bytes{0}, Bytes{0}, Bytes{0}}));
         },
         STATUS_ASSEMBLY_FAILED},
        {"transformed set with data left over",
         [&](auto &p, auto &, auto &newFile) {
             // Encoded programs for two executables while the element list names only one, so the
             // second nested set is left over after the element is read.
             Bytes both = transformedElements({newFile, newFile});
             p.elementsDifference = insertingDifference(both);
         },
         STATUS_STREAM_NOT_CONSUMED},
        {"final difference corrupt",
         [](auto &p, auto &, auto &) {
             // Five bytes that do not form a valid final difference.
             p.finalDifference = Bytes{0, 1, 0, 0, 0};
         },
         STATUS_GENERAL_ERROR},
        {"result differs from the target checksum", [](auto &p, auto &, auto &) { p.targetChecksum ^= 1; },
         STATUS_BAD_CHECKSUM},
    };
    // SCOPED_TRACE names the failing case. The parts are copied from valid anew each time, so one
    // case's change never leaks into the next.
    for (const Malformation &c : cases) {
        SCOPED_TRACE(c.what);
        EnsemblePatchParts parts = valid;
        c.change(parts, v1.bytes, v2.bytes);
        // applyPatch also checks that NEW kept kUntouched, since none of these statuses is
        // STATUS_OK.
        EXPECT_EQ(applyPatch(v1.bytes, ensemblePatch(parts)), c.status);
    }
}

TEST_F(EnsembleFailures, MalformedHeadersAndPayloads)
{
    const Bytes patch = ensemblePatch(valid);
    // Keeps the patch up to the end of its first n header fields, as headerFieldsEnd locates them.
    // Two fields end after the version, four after the checksums, and five is the whole header
    // with no payload.
    const auto cutAfterField = [&patch](size_t fields) {
        return Bytes(patch.begin(), patch.begin() + headerFieldsEnd(patch, fields));
    };
    struct Case {
        const char *what;
        Bytes patch;
        int status;
    };
    const std::vector<Case> cases = {
        {"magic cut short", Bytes(patch.begin(), patch.begin() + 2), STATUS_BAD_MAGIC},
        {"header cut off after the version", cutAfterField(2), STATUS_BAD_HEADER},
        {"header cut off after the checksums", cutAfterField(4), STATUS_BAD_HEADER},
        {"payload missing", cutAfterField(5), STATUS_STREAM_ERROR},
        {"payload cut short", Bytes(patch.begin(), patch.end() - 20), STATUS_STREAM_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(applyPatch(v1.bytes, c.patch), c.status);
    }

    // A payload of three streams, and one that is no stream set at all.
    const EnsemblePatchParts &parts = valid;
    // The header is valid but the payload has three streams where four are read.
    EXPECT_EQ(applyPatch(v1.bytes, ensemblePatchWithPayload(parts, streamSet({parts.elementList, Bytes{}, Bytes{}}))),
              STATUS_STREAM_ERROR);
    EXPECT_EQ(applyPatch(v1.bytes, ensemblePatchWithPayload(parts, bytesOf("not a stream set"))), STATUS_STREAM_ERROR);
    // Streams after the fourth are ignored.
    EXPECT_EQ(
        applyPatch(v1.bytes, ensemblePatchWithPayload(
                                 parts, streamSet({parts.elementList, parts.parametersDifference,
                                                   parts.elementsDifference, parts.finalDifference, Bytes{9, 9}}))),
        STATUS_OK);
}

// The source checksum is spoiled and the payload is replaced by plain text. Getting BAD_CHECKSUM
// rather than a stream error shows that the checksum is compared before any decoding.
TEST_F(EnsembleFailures, ChecksumIsCheckedBeforeThePayloadIsDecoded)
{
    EnsemblePatchParts parts = valid;
    parts.sourceChecksum ^= 1;
    const Bytes patch = ensemblePatch(parts);
    // The first five header fields, as in the "payload missing" case.
    const Bytes header(patch.begin(), patch.begin() + headerFieldsEnd(patch, 5));
    EXPECT_EQ(applyPatch(v1.bytes, header + bytesOf("no LZMA2 data here")), STATUS_BAD_CHECKSUM);
}

TEST_F(EnsembleFailures, ElementWhoseDisassemblyFailsGives25)
{
    // A base relocation block of size 10 makes the PE reader's disassembly fail.
    Bytes old = v1.bytes;
    // Walks the PE headers by hand. e_lfanew at 60 gives the PE signature. The optional header
    // follows the 4-byte signature and the 20-byte COFF header. The base relocation entry is data
    // directory 5, 40 bytes into the directories at optional + 96. The section table starts after
    // SizeOfOptionalHeader, read at pe + 20.
    const uint32_t pe = old[60] | old[61] << 8;
    const uint32_t optional = pe + 24;
    const uint32_t relocRva = old[optional + 96 + 40] | old[optional + 96 + 41] << 8 | old[optional + 96 + 42] << 16;
    const uint16_t sections = old[pe + 6] | old[pe + 7] << 8;
    const uint32_t table = optional + (old[pe + 20] | old[pe + 21] << 8);
    uint32_t relocOffset = 0;
    // Section headers are 40 bytes each: VirtualAddress at 12, PointerToRawData at 20. Turning the
    // relocation RVA into a file offset is raw + (rva - va). For example, va 0x5000, raw 0x4400
    // and rva 0x5010 give 0x4410.
    for (uint16_t i = 0; i < sections; ++i) {
        const uint8_t *s = &old[table + 40 * i];
        const uint32_t va = s[12] | s[13] << 8 | s[14] << 16, raw = s[20] | s[21] << 8 | s[22] << 16;
        if (std::string(reinterpret_cast<const char *>(s), 6) == std::string(".reloc", 6))
            relocOffset = raw + (relocRva - va);
    }
    ASSERT_NE(relocOffset, 0u);
    // Sets the first block's 32-bit little-endian SizeOfBlock, which sits after its 4-byte page
    // RVA, to 10.
    old[relocOffset + 4] = 10;
    old[relocOffset + 5] = old[relocOffset + 6] = old[relocOffset + 7] = 0;

    // The patch is built from the damaged file so that its source checksum matches. The failure
    // must therefore come from disassembly.
    EnsemblePatchParts parts = wholeFilePatch(old, WIN_32_X86, v2.bytes, detectedLength(v2.bytes));
    EXPECT_EQ(applyPatch(old, ensemblePatch(parts)), STATUS_DISASSEMBLY_FAILED);
}

TEST_F(EnsembleFailures, WithoutElementsTheFinalDifferenceAloneMakesTheNewFile)
{
    // Every stream is rebuilt for zero elements. There is no re-assembled element to copy from, so
    // the final difference inserts all of version 2.
    EnsemblePatchParts parts = valid;
    parts.elementList = elementList({});
    parts.parametersDifference = insertingDifference(predictedParameters(0));
    parts.elementsDifference = insertingDifference(transformedElements({}));
    parts.finalDifference = insertingDifference(v2.bytes);
    Bytes result;
    ASSERT_EQ(applyPatch(v1.bytes, ensemblePatch(parts), &result), STATUS_OK);
    EXPECT_TRUE(result == v2.bytes);
}

TEST_F(EnsembleFailures, UnreadableFilesAndUnwritableNew)
{
    TempDir dir;
    const Bytes patch = ensemblePatch(valid);
    ASSERT_TRUE(writeFile(dir.path("old"), v1.bytes));
    ASSERT_TRUE(writeFile(dir.path("patch"), patch));
    ASSERT_TRUE(writeFile(dir.path("empty"), {}));
    ASSERT_TRUE(writeFile(dir.path("new"), kUntouched));

    // A missing patch and an empty patch both give PATCH_UNREADABLE. A missing old file and an
    // empty one both give FILE_IO_FAILED.
    EXPECT_EQ(ApplyEnsemblePatch(dir.path("old"), dir.path("missing"), dir.path("new")), STATUS_PATCH_UNREADABLE);
    EXPECT_EQ(ApplyEnsemblePatch(dir.path("old"), dir.path("empty"), dir.path("new")), STATUS_PATCH_UNREADABLE);
    EXPECT_EQ(ApplyEnsemblePatch(dir.path("missing"), dir.path("patch"), dir.path("new")), STATUS_FILE_IO_FAILED);
    EXPECT_EQ(ApplyEnsemblePatch(dir.path("empty"), dir.path("patch"), dir.path("new")), STATUS_FILE_IO_FAILED);
    // None of the four failed calls above wrote NEW.
    EXPECT_TRUE(readFile(dir.path("new")) == kUntouched);
    // A bad magic is found before the old file is opened.
    ASSERT_TRUE(writeFile(dir.path("badmagic"), Bytes{1, 2, 3}));
    EXPECT_EQ(ApplyEnsemblePatch(dir.path("missing"), dir.path("badmagic"), dir.path("new")), STATUS_BAD_MAGIC);

    // NEW in a directory that does not exist cannot be written.
    EXPECT_EQ(ApplyEnsemblePatch(dir.path("old"), dir.path("patch"), dir.path("nodir/new")), STATUS_FILE_IO_FAILED);
    // Neither can an empty result whose file cannot be created.
    EnsemblePatchParts empty = valid;
    // An empty target: the checksum of zero bytes, and a final difference that inserts nothing.
    empty.targetChecksum = contentChecksum(nullptr, 0);
    empty.finalDifference = insertingDifference({});
    ASSERT_TRUE(writeFile(dir.path("emptypatch"), ensemblePatch(empty)));
    EXPECT_EQ(ApplyEnsemblePatch(dir.path("old"), dir.path("emptypatch"), dir.path("nodir/new")),
              STATUS_FILE_IO_FAILED);
    // Even with zero bytes to write, NEW must be created, which stat confirms.
    EXPECT_EQ(ApplyEnsemblePatch(dir.path("old"), dir.path("emptypatch"), dir.path("emptynew")), STATUS_OK);
    struct stat info;
    EXPECT_EQ(::stat(dir.path("emptynew").c_str(), &info), 0);
}

} // namespace
