// vm3patch assemble, run as a separate process on files.
#include "encodedprogram.h"
#include "executablefixtures.h"
#include "patchstatus.h"
#include "streams.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

using namespace vm3patching;

using namespace patchtest;

namespace {

// Each test serialises a program into the file program, runs assemble into output, and reads the
// tool's standard error back from the file that runTool captured.
class AssembleCommand : public ToolTest
{
protected:
    // Single quotes keep each path one shell word.
    int assemble() { return run("assemble '" + path("program") + "' '" + path("output") + "'").status; }

    std::string errors() const
    {
        // runTool overwrites this file on every run, so it holds only the latest run's messages.
        const Bytes e = readFile(path("stderr"));
        return std::string(e.begin(), e.end());
    }

    // The program as the writer lays it out, serialised into PROGRAM.
    void writeProgram(const EncodedProgram &program, void (*spoil)(ByteSinkSet &) = nullptr)
    {
        // writeEncodedProgram fills a set of numbered streams. spoil, when given, edits them
        // before they are joined into one blob.
        ByteSinkSet set;
        ASSERT_EQ(writeEncodedProgram(program, &set), STATUS_OK);
        if (spoil)
            spoil(set);
        ByteSink blob;
        ASSERT_TRUE(set.copyTo(blob));
        writeFile(path("program"), Bytes(blob.data(), blob.data() + blob.length()));
    }

    TempDir m_dir;
};

// Appends v as four little-endian bytes.
void put32(Bytes *out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A small 32-bit PE-like image: code with references, then its relocation
// table, then data.
void buildPeProgram(EncodedProgram *program, Bytes *expected)
{
    const uint8_t code[] = {0x55, 0x89, 0xE5, 0xE8};
    program->setImageBase(0x400000);
    ASSERT_TRUE(program->defineAbs32Label(0, 0x1000));
    ASSERT_TRUE(program->defineAbs32Label(1, 0x2010));
    ASSERT_TRUE(program->defineRel32Label(0, 0x1000));
    program->endLabels();
    // Layout: four code bytes at 0x1000, the rel32 at 0x1004, the abs32 at 0x1008, one byte at
    // 0x100C. At 0x2000 comes an abs32, then the relocation table, then two more bytes.
    ASSERT_TRUE(program->addOrigin(0x1000));
    ASSERT_TRUE(program->addCopy(4, code));
    ASSERT_TRUE(program->addRel32(0)); // at 0x1004
    ASSERT_TRUE(program->addAbs32(1)); // at 0x1008
    ASSERT_TRUE(program->addCopy(1, code));
    ASSERT_TRUE(program->addOrigin(0x2000));
    ASSERT_TRUE(program->addAbs32(0)); // at 0x2000
    ASSERT_TRUE(program->addPeRelocs());
    ASSERT_TRUE(program->addCopy(2, code + 1));

    expected->assign(code, code + 4);
    // A rel32 field holds the target minus the address after the field: 0x1000 - (0x1004 + 4) =
    // -8.
    put32(expected, 0x1000 - 4 - 0x1004);
    // An absolute field holds the image base plus the label address: 0x400000 + 0x2010.
    put32(expected, 0x402010);
    expected->push_back(0x55);
    put32(expected, 0x401000);
    // Blocks for pages 0x1000 and 0x2000, each one entry padded to two.
    for (uint32_t address : {0x1008u, 0x2000u}) {
        // Size 12 is the 8-byte header plus two 2-byte entries: the real one and a zero pad. Each
        // entry has type 3 in its top four bits and the offset within the page below them.
        put32(expected, address & 0xFFFFF000);
        put32(expected, 12);
        const uint16_t entry = static_cast<uint16_t>(0x3000 | (address & 0xFFF));
        expected->push_back(static_cast<uint8_t>(entry));
        expected->push_back(static_cast<uint8_t>(entry >> 8));
        expected->push_back(0);
        expected->push_back(0);
    }
    // The last copy of two bytes, taken from code+1.
    expected->push_back(0x89);
    expected->push_back(0xE5);
}

TEST_F(AssembleCommand, ReproducesTheExecutableByteForByte)
{
    EncodedProgram program;
    Bytes expected;
    buildPeProgram(&program, &expected);
    writeProgram(program);
    // A longer existing file, to show the output is replaced and not appended to.
    writeFile(path("output"), Bytes(1000, 0x77)); // replaced, not appended to
    ASSERT_EQ(assemble(), 0) << errors();
    EXPECT_EQ(readFile(path("output")), expected);
}

TEST_F(AssembleCommand, UnwritableOutputFails)
{
    EncodedProgram program;
    Bytes expected;
    buildPeProgram(&program, &expected);
    writeProgram(program);
    // The empty name becomes an empty quoted argument, which cannot be opened for writing.
    for (const char *output : {"missing-dir/output", ""}) {
        SCOPED_TRACE(output);
        EXPECT_EQ(run("assemble '" + path("program") + "' '" + (*output ? path(output) : std::string()) + "'").status,
                  STATUS_ASSEMBLY_FAILED);
        EXPECT_NE(errors().find("vm3patch assemble: could not write"), std::string::npos) << errors();
    }
    // Nothing to write still needs a file to write to.
    EncodedProgram empty;
    writeProgram(empty);
    EXPECT_EQ(run("assemble '" + path("program") + "' '" + path("missing-dir/output") + "'").status,
              STATUS_ASSEMBLY_FAILED);
}

TEST_F(AssembleCommand, EmptyProgramGivesEmptyOutput)
{
    EncodedProgram program;
    writeProgram(program);
    ASSERT_EQ(assemble(), 0) << errors();
    EXPECT_EQ(access(path("output").c_str(), F_OK), 0);
    EXPECT_TRUE(readFile(path("output")).empty());
}

TEST_F(AssembleCommand, FailuresLeaveTheOutputUntouched)
{
    const Bytes previous(37, 0x5A);
    EncodedProgram valid;
    Bytes unused;
    buildPeProgram(&valid, &unused);

    struct Case {
        const char *name;
        void (*spoil)(ByteSinkSet &);
        int status;
    };
    // Each spoil breaks the streams in one way. The first two leave the program unreadable; the
    // last two still read but fail when assembling.
    const Case cases[] = {
        {"byte in stream 8", [](ByteSinkSet &s) { s.sink(8).appendByte(0); }, STATUS_PROGRAM_UNREADABLE},
        {"truncated ops",
         [](ByteSinkSet &s) {
             s.sink(1).release();
             s.sink(1).appendByte(40);
         },
         STATUS_PROGRAM_UNREADABLE},
        {"unused copy byte",
         [](ByteSinkSet &s) {
             // One more byte at the end of the copy bytes, count raised by one.
             ByteSink &bytes = s.sink(2);
             // The first byte of stream 2 serves as the copy byte count. Raising it by one and
             // adding a byte keeps the stream readable, while one byte is left unused.
             bytes.data()[0] += 1;
             bytes.appendByte(0);
         },
         STATUS_ASSEMBLY_FAILED},
        {"two PE tables",
         [](ByteSinkSet &s) {
             ByteSink &ops = s.sink(1);
             // The op count is raised and op 5 is appended, which adds a second PE relocation
             // table.
             ops.data()[0] += 1;
             ops.appendByte(5);
         },
         STATUS_ASSEMBLY_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeProgram(valid, c.spoil);
        writeFile(path("output"), previous);
        EXPECT_EQ(assemble(), c.status);
        EXPECT_NE(errors().find("vm3patch assemble: "), std::string::npos) << errors();
        EXPECT_EQ(readFile(path("output")), previous);
    }

    // Not a stream set at all, an empty file, a missing file.
    for (const Bytes &blob : {Bytes{0xEA, 0x9A, 0xCA, 0x09, 1, 5, 0}, Bytes{}}) {
        writeFile(path("program"), blob);
        writeFile(path("output"), previous);
        EXPECT_EQ(assemble(), STATUS_PROGRAM_UNREADABLE);
        EXPECT_EQ(readFile(path("output")), previous);
    }
    // A missing program file gives the same status.
    std::remove(path("program").c_str());
    EXPECT_EQ(assemble(), STATUS_PROGRAM_UNREADABLE);
    EXPECT_EQ(readFile(path("output")), previous);
}

TEST_F(AssembleCommand, CommandLine)
{
    EXPECT_EQ(run("assemble --help").status, 0);
    // Missing arguments, extra arguments and unknown options all exit 64.
    EXPECT_EQ(run("assemble").status, 64);
    EXPECT_EQ(run("assemble '" + path("program") + "'").status, 64);
    EXPECT_EQ(run("assemble a b c").status, 64);
    EXPECT_EQ(run("assemble --frobnicate a b").status, 64);
    // errors() holds only the last run's output, and the message must start it.
    EXPECT_EQ(errors().find("vm3patch assemble: unknown option '--frobnicate'"), 0u) << errors();
}

} // namespace
