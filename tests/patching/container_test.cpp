/*
 * Tests decoding of container files: a short header (magic, checksum of the decoded output,
 * preprocessing directive) followed by an LZMA2 block. The block holds either the output itself
 * or, under PREPROCESS_DISASSEMBLE, a stream set of encoded programs plus a final difference. For
 * the disassembled form, the programs are assembled, their output is joined as the old data, and
 * the difference is applied to it. The fixture writes each container to a temporary input, decodes
 * it to a fixed output path, and captures the log produced by that one call. The cases cover plain
 * and disassembled decoding, size limits, relocation regeneration, every failure message, bad
 * paths and decoding in place.
 */
#include "container.h"
#include "difference.h"
#include "encodedprogram.h"
#include "executablefixtures.h"
#include "patchfixtures.h"
#include "patchstatus.h"
#include "streams.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace vm3patching;

using namespace patchtest;

namespace {

// The header's checksum field must equal this value over the whole decoded output; otherwise
// decoding ends with "crc mismatch".
uint32_t checksumOf(const Bytes &b)
{
    return contentChecksum(b.data(), b.size());
}

// An encoded program that only copies bytes: origin 0, one copy op. Laid
// out stream by stream so the layout itself is under test here.
Bytes copyProgram(const Bytes &bytes, uint32_t extraOp = 0xFFFFFFFF)
{
    // 0xFFFFFFFF means no extra op. Any other value makes the ops stream declare three ops instead
    // of two. For example, 9 in "second program bad" makes assembly fail.
    const bool bad = extraOp != 0xFFFFFFFF;
    // Ten streams, with streams 8 and 9 left empty. The "program of 8 streams" failure case shows
    // that a shorter set is refused by the program reader.
    std::vector<Bytes> s(10);
    s[0] = varint32(0x400000) + varint32(1) + varint32(0);                       // image base, origins
    s[1] = bad ? varint32(3) + Bytes{0, 1} + varint32(extraOp) : Bytes{2, 0, 1}; // ops
    // The length prefix lets copy_bytes hold zero bytes, which the empty-program case relies on.
    s[2] = varint32(uint32_t(bytes.size())) + bytes;                             // copy_bytes
    // Streams 3 to 6 each hold a zero count, so the program has no abs32 or rel32 references.
    s[3] = {0};                                                                  // abs32_ix
    s[4] = {0};                                                                  // rel32_ix
    s[5] = {0};                                                                  // abs32 rvas
    s[6] = {0};                                                                  // rel32 rvas
    // One copy count equal to the whole size, so the single copy emits every byte of the
    // copy_bytes stream.
    s[7] = Bytes{1} + varint32(uint32_t(bytes.size()));                          // copy_counts
    return streamSet(s);
}

// The programs assemble to "alpha-code" + "beta-code"; the difference
// takes "beta-code" unchanged, inserts "+", then "alpha" with each byte
// raised by one ("bmqib").
const Bytes kProgramA = bytesOf("alpha-code");
const Bytes kProgramB = bytesOf("beta-code");
const Bytes kDecoded = bytesOf("beta-code+bmqib");
Bytes kDifference()
{
    // Old data is "alpha-code"+"beta-code" (19 bytes). Each triple is {copy, extra, seek}.
    // {0,0,10} seeks to 10. {9,1,-19} copies "beta-code" with 9 zero diff bytes, inserts "+", and
    // goes from position 19 back to 0. {5,0,0} then adds the five 1-bytes to "alpha", giving 15
    // bytes.
    return plainDifference(15, {{0, 0, 10}, {9, 1, -19}, {5, 0, 0}}, Bytes(9, 0) + Bytes(5, 1), bytesOf("+"));
}

Bytes disassembledContainer(const std::vector<Bytes> &streams, uint32_t checksum)
{
    return containerFrame(checksum, PREPROCESS_DISASSEMBLE, streamSet(streams));
}

// The first `fields` header fields of a container, nothing after them.
Bytes headerOf(const Bytes &container, size_t fields = 3)
{
    // Cuts a container down to its first `fields` varint header fields. For example, two fields
    // leave out the directive, and three leave out the LZMA2 block.
    return Bytes(container.begin(), container.begin() + headerFieldsEnd(container, fields));
}

class ContainerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_FALSE(m_dir.empty()); }

    // The log capture starts after the input is written, so only messages from the decode call
    // itself are returned.
    bool decode(const Bytes &container, std::vector<std::string> *messages = nullptr)
    {
        writeFile(m_input, container);
        LogCapture log;
        const bool ok = decodeContainerFile(m_input, m_output);
        if (messages)
            *messages = log.messages();
        return ok;
    }

    TempDir m_tmp;
    // m_tmp is declared first, so it is constructed before these paths are taken from it.
    const std::string m_dir = m_tmp.root();
    const std::string m_input = m_tmp.path("input.lzma");
    const std::string m_output = m_tmp.path("output");
};

TEST_F(ContainerTest, PlainContainerDecodesAndTrailingBytesAreIgnored)
{
    const Bytes data = randomBytes(20000, 1) + Bytes(20000, 'z');
    // The output starts longer than the result, so an exact match proves the file is replaced and
    // not overwritten from the front.
    writeFile(m_output, bytesOf("an older, longer file that must be replaced entirely") + data);
    std::vector<std::string> messages;
    ASSERT_TRUE(decode(plainContainer(data) + bytesOf("trailing junk"), &messages));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(readFile(m_output), data);

    // An empty plain container still succeeds and leaves an empty output file behind.
    ASSERT_TRUE(decode(plainContainer({})));
    EXPECT_TRUE(readFile(m_output).empty());
    EXPECT_EQ(access(m_output.c_str(), F_OK), 0) << "an empty file is still written";
}

TEST_F(ContainerTest, DisassembledContainerAssemblesProgramsThenAppliesDifference)
{
    const Bytes container = disassembledContainer({copyProgram(kProgramA), copyProgram(kProgramB), kDifference()},
                                                  checksumOf(kDecoded));
    std::vector<std::string> messages;
    ASSERT_TRUE(decode(container, &messages)) << ::testing::PrintToString(messages);
    EXPECT_EQ(readFile(m_output), kDecoded);

    // A program that produces nothing: the difference works on empty old data.
    const Bytes onlyExtra = plainDifference(3, {{0, 3, 0}}, {}, bytesOf("new"));
    // An empty program gives empty old data. The only triple {0,3,0} then takes all three bytes
    // from the extra stream.
    ASSERT_TRUE(decode(disassembledContainer({copyProgram({}), onlyExtra}, checksumOf(bytesOf("new")))));
    EXPECT_EQ(readFile(m_output), bytesOf("new"));
}

// The file and in-memory entry points must return the same result for each case.
TEST_F(ContainerTest, SizeLimitRefusesContainersDecodingPastIt)
{
    const Bytes data = Bytes(5000, 'z');
    const Bytes disassembled = disassembledContainer({copyProgram(kProgramA), copyProgram(kProgramB), kDifference()},
                                                     checksumOf(kDecoded));
    struct Case {
        const char *what;
        Bytes container;
        size_t limit;
        ContainerResult result;
    };
    // The limit is inclusive: a plain container of exactly data.size() decodes, and one byte less
    // refuses. For the disassembled case, a limit of 15 (the decoded size) still refuses because
    // the unpacked stream set is checked against the same limit. A broken container reports
    // CONTAINER_FAILED, not CONTAINER_TOO_LARGE.
    const Case cases[] = {
        {"plain, one byte over", plainContainer(data), data.size() - 1, CONTAINER_TOO_LARGE},
        {"plain, exactly at the limit", plainContainer(data), data.size(), CONTAINER_DECODED},
        // The stream set unpacked from it is larger than the file it makes.
        {"disassembled, payload over", disassembled, kDecoded.size(), CONTAINER_TOO_LARGE},
        {"disassembled, within", disassembled, 4096, CONTAINER_DECODED},
        {"broken, within", bytesOf("no container"), 4096, CONTAINER_FAILED},
    };
    for (const Case &c : cases) {
        writeFile(m_output, bytesOf("previous"));
        writeFile(m_input, c.container);
        LogCapture log;
        EXPECT_EQ(decodeContainerFileWithin(m_input, m_output, c.limit), c.result) << c.what;
        // Only refusals for size are required to keep the previous output and log the size
        // message.
        if (c.result == CONTAINER_TOO_LARGE) {
            EXPECT_EQ(readFile(m_output), bytesOf("previous")) << c.what << ": output untouched";
            EXPECT_TRUE(log.contains("decoded file larger than allowed")) << c.what;
        }

        ByteSink inMemory;
        // The in-memory sink takes the same limit, so both decode paths enforce it.
        inMemory.setLimit(c.limit);
        EXPECT_EQ(decodeContainerWithin(c.container.data(), c.container.size(), inMemory), c.result) << c.what;
    }
}

// A program made with the library's writer, with absolute references and a
// PE relocation table that assembly regenerates; the container's difference
// then copies the assembled bytes unchanged and appends a tail.
TEST_F(ContainerTest, WrittenProgramWithRelocationsReproducesTheFileByteForByte)
{
    EncodedProgram program;
    program.setImageBase(0x400000);
    const Bytes code = bytesOf("code");
    // Label 0 is 0x1010 and label 1 is 0x2000. With the image base 0x400000 they assemble to
    // 0x401010 and 0x402000.
    ASSERT_TRUE(program.defineAbs32Label(0, 0x1010));
    ASSERT_TRUE(program.defineAbs32Label(1, 0x2000));
    program.endLabels();
    ASSERT_TRUE(program.addOrigin(0x1000));
    ASSERT_TRUE(program.addCopy(uint32_t(code.size()), code.data()));
    ASSERT_TRUE(program.addAbs32(0));
    ASSERT_TRUE(program.addAbs32(1));
    // The relocation table is generated at assembly from the abs32 positions, so it needs no
    // stored bytes here.
    ASSERT_TRUE(program.addPeRelocs());
    ASSERT_TRUE(program.addCopy(uint32_t(code.size()), code.data()));
    ByteSinkSet sinks;
    ASSERT_EQ(writeEncodedProgram(program, &sinks), STATUS_OK);
    ByteSink programBlob;
    ASSERT_TRUE(sinks.copyTo(programBlob));
    const Bytes programBytes(programBlob.data(), programBlob.data() + programBlob.length());

    // "code", 0x401010, 0x402000, one PE block for page 0x1000 with the two
    // abs32 addresses 0x1004 and 0x1008 (type 3), then the trailing "code".
    const Bytes assembled = bytesOf("code") + Bytes{0x10, 0x10, 0x40, 0x00, 0x00, 0x20, 0x40, 0x00} +
                            Bytes{0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00} + Bytes{0x04, 0x30, 0x08, 0x30} +
                            bytesOf("code");
    const Bytes expected = assembled + bytesOf("tail");
    // n is 28: "code" (4), two absolute values (8), the block header with size 12 (8), two
    // two-byte entries (4), and "code" (4).
    const uint32_t n = uint32_t(assembled.size());
    // One triple copies all n assembled bytes with zero diff bytes, then appends the 4 extra bytes
    // "tail".
    const Bytes diff = plainDifference(n + 4, {{int32_t(n), 4, 0}}, Bytes(n, 0), bytesOf("tail"));
    std::vector<std::string> messages;
    ASSERT_TRUE(decode(disassembledContainer({programBytes, diff}, checksumOf(expected)), &messages))
        << ::testing::PrintToString(messages);
    EXPECT_EQ(readFile(m_output), expected);
}

struct FailureCase {
    const char *name;
    Bytes container;
    // Every message expected from the log, in the order logged.
    std::vector<std::string> messages;
};

TEST_F(ContainerTest, EveryFailureLogsItsMessageAndLeavesOutputUntouched)
{
    const Bytes data = bytesOf("payload payload payload");
    const uint32_t crc = checksumOf(data);
    const Bytes good = plainContainer(data);
    // Dropping the last four bytes cuts the LZMA2 block, which fails during decompression.
    const Bytes truncated(good.begin(), good.end() - 4);
    const uint32_t decodedCrc = checksumOf(kDecoded);
    const Bytes progA = copyProgram(kProgramA);
    const Bytes progB = copyProgram(kProgramB);
    const Bytes eightStreamProgram = streamSet({{0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}});

    // Cases run in the order the decoder checks things: reading the header, magic, directive,
    // decompression, checksum, stream set, program sets, program reading and assembly, difference,
    // and the final checksum.
    const FailureCase cases[] = {
        {"empty file", {}, {"could not open lzma file"}},
        {"two bytes", Bytes(good.begin(), good.begin() + 2), {"could not read lzma header"}},
        {"over-long varint",
         headerOf(good, 1) + Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0},
         {"could not read lzma header"}},
        {"no directive", headerOf(good, 2), {"could not read lzma header"}},
        {"wrong magic", withHeaderField(good, 0, kContainerMagic - 1), {"not lzma file"}},
        {"directive 3", headerOf(withHeaderField(good, 2, 3)), {"Unknown preprocessing dirrective"}},
        {"directive 0", withHeaderField(good, 2, 0), {"Unknown preprocessing dirrective"}},
        {"no block", headerOf(good), {"Error read LZMA2 properties", "could not decompress file"}},
        {"declares more",
         headerOf(good) + lzma2BlockDeclaring(data, uint32_t(data.size() + 1)),
         {"Error uncompressing data 0", "could not decompress file"}},
        {"truncated", truncated, {"Error uncompressing data 6", "could not decompress file"}},
        {"crc mismatch", withHeaderField(good, 1, crc ^ 0x80000000u), {"crc mismatch"}},
        {"payload not decodable",
         headerOf(disassembledContainer({progA, progB, kDifference()}, decodedCrc)) + Bytes{41, 1, 0},
         {"Error uncompressing data 4", "could not decompress file"}},
        {"payload not a set",
         containerFrame(decodedCrc, PREPROCESS_DISASSEMBLE, data),
         {"could not init dif_and_dis set"}},
        {"payload with spare byte",
         containerFrame(decodedCrc, PREPROCESS_DISASSEMBLE, streamSet({progA, kDifference()}) + Bytes{0}),
         {"could not init dif_and_dis set"}},
        {"one stream", disassembledContainer({kDifference()}, decodedCrc), {"dis_and_diff too small"}},
        {"no streams", disassembledContainer({}, decodedCrc), {"dis_and_diff too small"}},
        {"program not a set",
         disassembledContainer({data, kDifference()}, decodedCrc),
         {"could not init program_source set"}},
        {"empty program stream",
         disassembledContainer({{}, kDifference()}, decodedCrc),
         {"could not init program_source set"}},
        {"program of 8 streams",
         disassembledContainer({eightStreamProgram, kDifference()}, decodedCrc),
         {"could not read encoded program"}},
        {"second program bad",
         disassembledContainer({progA, copyProgram(kProgramB, 9), kDifference()}, decodedCrc),
         {"could not assemble program"}},
        {"bad difference",
         disassembledContainer({progA, progB, Bytes{3, 1}}, decodedCrc),
         {"Invalid compression method", "could not apply diff"}},
        {"difference beyond old",
         disassembledContainer({progA, plainDifference(30, {{30, 0, 0}}, Bytes(30, 0), {})}, decodedCrc),
         {"could not apply diff"}},
        {"disassembled crc mismatch",
         disassembledContainer({progA, progB, kDifference()}, decodedCrc + 1),
         {"crc mismatch"}},
    };
    const Bytes previous = bytesOf("the installed file, which must survive");
    // Each case starts from an existing output file, which must come through every failure
    // unchanged.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(m_output, previous);
        std::vector<std::string> messages;
        EXPECT_FALSE(decode(c.container, &messages));
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(readFile(m_output), previous);
    }

    // With the output removed first, a failed decode must leave no file, so output is written only
    // after success.
    unlink(m_output.c_str());
    std::vector<std::string> messages;
    EXPECT_FALSE(decode(truncated, &messages));
    EXPECT_NE(access(m_output.c_str(), F_OK), 0) << "a failed decode must not create the output";
}

TEST_F(ContainerTest, MissingInputAndUnwritableOutput)
{
    {
        LogCapture log;
        EXPECT_FALSE(decodeContainerFile(m_dir + "/missing", m_output));
        EXPECT_EQ(log.messages(), std::vector<std::string>{"could not open lzma file"});
        // A directory as input also fails; only the missing-file case has its message checked.
        EXPECT_FALSE(decodeContainerFile(m_dir, m_output));
    }

    writeFile(m_input, plainContainer(bytesOf("data")));
    LogCapture writeLog;
    // The container is valid, so the failure comes only from the output path's missing parent
    // directories.
    EXPECT_FALSE(decodeContainerFile(m_input, m_dir + "/no/such/dir/out"));
    EXPECT_EQ(writeLog.messages(), std::vector<std::string>{"could not write output file"});

    // Zero bytes "written" must not pass for an empty file created.
    writeFile(m_input, plainContainer({}));
    EXPECT_FALSE(decodeContainerFile(m_input, m_dir + "/no/such/dir/out"));
}

TEST_F(ContainerTest, InputMayBeTheOutputPath)
{
    // The mapping is released before the output is written, so decoding a
    // container onto itself replaces it instead of faulting on the mapping.
    const Bytes data = randomBytes(100000, 5);
    writeFile(m_input, plainContainer(data));
    // Input and output are the same path here.
    ASSERT_TRUE(decodeContainerFile(m_input, m_input));
    EXPECT_EQ(readFile(m_input), data);
}

} // namespace
