// vm3patch detect, encode and apply end to end on real executables: exit
// statuses, standard output and error, and the files written.
#include "disassembler.h"
#include "ensemblefixtures.h"
#include "executablefixtures.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace vm3patching;

using namespace patchtest;

namespace {

// Each test gets versions 1 and 2 of a 32-bit PE executable from loadBothVersions, and is skipped
// with the reason it gives when they cannot be loaded.
class Vm3patchEnsemble : public ToolTest
{
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        // A fatal failure in the base SetUp ends setup here, before any executable is read.
        if (HasFatalFailure())
            return;
        std::string why;
        if (!loadBothVersions("pe32", &v1, &v2, &why))
            GTEST_SKIP() << why;
    }

    Executable v1, v2;
};

TEST_F(Vm3patchEnsemble, DetectPrintsTheTypeAndLengthOrEveryReadersVerdict)
{
    // This is the length the disassembler reports for the executable, and the tool is expected to
    // print the same number.
    const size_t length = detectDisassembler(v1.bytes.data(), v1.bytes.size())->length();
    ToolRun r = run("detect " + v1.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "WIN_32_X86 " + std::to_string(length) + "\n");
    EXPECT_EQ(r.err, "");

    // With -v, each disassembler's verdict goes to standard error in the order listed here.
    r = run("-v detect " + v1.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "DisassemblerWin32X86: accepted, length " + std::to_string(length) +
                         "\n"
                         "DisassemblerWin32X64: 32 bit executables are not supported by this disassembler\n"
                         "DisassemblerElf32X86: No Magic Number\n"
                         "DisassemblerElf64X64: No Magic Number\n"
                         "DisassemblerElf32ARM: No Magic Number\n"
                         "DisassemblerMacho: Unknown magic type\n");

    ASSERT_TRUE(writeFile(path("text"), bytesOf("just some text, long enough for every header check "
                                                "to look at it and say no")));
    // An unrecognised file exits 24 and still prints UNKNOWN on standard output. A missing file
    // exits 4, and a missing operand exits 64.
    r = run("detect " + path("text"));
    EXPECT_EQ(r.status, 24);
    EXPECT_EQ(r.out, "UNKNOWN\n");
    EXPECT_EQ(run("detect " + path("missing")).status, 4);
    EXPECT_EQ(run("detect").status, 64);
}

TEST_F(Vm3patchEnsemble, EncodeWritesWhatAssembleTurnsBackIntoTheExecutable)
{
    // Encode writes a program that assemble must turn back into exactly the first length bytes of
    // the executable, the part the disassembler recognised.
    ToolRun r = run("encode " + v1.path + " " + path("program"));
    ASSERT_EQ(r.status, 0) << r.err;
    r = run("assemble " + path("program") + " " + path("assembled"));
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t length = detectDisassembler(v1.bytes.data(), v1.bytes.size())->length();
    EXPECT_TRUE(readFile(path("assembled")) == Bytes(v1.bytes.begin(), v1.bytes.begin() + long(length)));

    ASSERT_TRUE(writeFile(path("text"), bytesOf("no executable")));
    // A failed encode exits 24, names the status in its message and leaves no output file. access
    // returning nonzero means the file is absent.
    r = run("encode " + path("text") + " " + path("none"));
    EXPECT_EQ(r.status, 24);
    EXPECT_NE(r.err.find("status 24"), std::string::npos) << r.err;
    EXPECT_NE(access(path("none").c_str(), F_OK), 0);
    EXPECT_EQ(run("encode " + v1.path).status, 64);
}

TEST_F(Vm3patchEnsemble, ApplyExitsWithThePatchStatus)
{
    const size_t length = detectDisassembler(v2.bytes.data(), v2.bytes.size())->length();
    // The patch turns v1 into v2 as one WIN_32_X86 element that covers v2's detected length.
    ASSERT_TRUE(writeFile(path("patch"), ensemblePatch(wholeFilePatch(v1.bytes, WIN_32_X86, v2.bytes, length))));

    ToolRun r = run("apply " + v1.path + " " + path("patch") + " " + path("new"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(path("new")) == v2.bytes);

    ASSERT_TRUE(writeFile(path("other"), bytesOf("left alone")));
    // v2 is not the file the patch was made from, so the checksum check fails with status 8 and
    // the existing output keeps its content.
    r = run("apply " + v2.path + " " + path("patch") + " " + path("other"));
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("status 8: a checksum does not match: OLD is not the file"), std::string::npos) << r.err;
    EXPECT_TRUE(readFile(path("other")) == bytesOf("left alone"));

    // A missing patch exits 3, an unwritable output path exits 4 with the NEW message, and a
    // missing NEW operand exits 64.
    EXPECT_EQ(run("apply " + v1.path + " " + path("missing") + " " + path("new")).status, 3);
    r = run("apply " + v1.path + " " + path("patch") + " " + path("no/folder/new"));
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("NEW cannot be written"), std::string::npos) << r.err;
    EXPECT_EQ(run("apply " + v1.path + " " + path("patch")).status, 64);
}

} // namespace
