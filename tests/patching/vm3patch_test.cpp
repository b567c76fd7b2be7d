// The vm3patch tool end to end: it runs as a child process on files made
// here, and its exit status, output file and standard error are checked.
#include "executablefixtures.h"
#include "patchfixtures.h"
#include "streams.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using namespace vm3patching;

using namespace patchtest;

namespace {

// Adds nothing; it only gives these tests their own name under ToolTest.
class Vm3patchTest : public ToolTest
{};

TEST_F(Vm3patchTest, UnpackWritesThePlainFile)
{
    // 100000 bytes in total: 70000 random bytes, then 30000 copies of 'x'.
    const Bytes data = randomBytes(70000, 9) + Bytes(30000, 'x');
    writeFile(path("c.lzma"), plainContainer(data));
    const ToolRun r = run("unpack " + path("c.lzma") + " " + path("out"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(path("out")), data);
}

TEST_F(Vm3patchTest, UnpackFailureExitsOneAndLogsOnlyWithVerbose)
{
    const Bytes data = bytesOf("content");
    // The stored checksum is one more than the content's, so the checksum check is what fails.
    writeFile(path("bad.lzma"), containerFrame(contentChecksum(data.data(), data.size()) + 1, 1, data));
    // Pre-existing output, to show that a failed unpack leaves it as it was.
    writeFile(path("out"), bytesOf("previous"));

    const ToolRun quiet = run("unpack " + path("bad.lzma") + " " + path("out"));
    EXPECT_EQ(quiet.status, 1);
    // Without -v the reason is not printed.
    EXPECT_EQ(quiet.err.find("crc mismatch"), std::string::npos);
    // -v is accepted before the command here and after it below.
    const ToolRun verbose = run("-v unpack " + path("bad.lzma") + " " + path("out"));
    EXPECT_EQ(verbose.status, 1);
    EXPECT_NE(verbose.err.find("ERROR: crc mismatch\n"), std::string::npos) << verbose.err;
    EXPECT_EQ(readFile(path("out")), bytesOf("previous"));

    Bytes cut = plainContainer(data);
    // Cutting the last three bytes makes decompression itself fail, which gives a different
    // message from the checksum case.
    cut.resize(cut.size() - 3);
    writeFile(path("short.lzma"), cut);
    const ToolRun truncated = run("unpack -v " + path("short.lzma") + " " + path("out"));
    EXPECT_EQ(truncated.status, 1);
    EXPECT_NE(truncated.err.find("ERROR: Error uncompressing data 6\nERROR: could not decompress file\n"),
              std::string::npos)
        << truncated.err;
    EXPECT_EQ(readFile(path("out")), bytesOf("previous"));

    const ToolRun missing = run("-v unpack " + path("missing") + " " + path("out"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("ERROR: could not open lzma file"), std::string::npos);
}

TEST_F(Vm3patchTest, DiffApplyWithAndWithoutHeader)
{
    const Bytes old = bytesOf("ABCDEFGH");
    const Bytes expected = bytesOf("DEFxyAB");
    // Taking each triple as add, extra and seek lengths, with new size 7: seek to 2, add 1,1,1 to
    // CDE to get DEF, copy xy, seek back 5 to 0, add 0,0 to AB.
    const Bytes diff = plainDifference(7, {{0, 0, 2}, {3, 2, -5}, {2, 0, 0}}, Bytes{1, 1, 1, 0, 0}, bytesOf("xy"));
    writeFile(path("old"), old);
    writeFile(path("plain.diff"), diff);
    // The header form carries the checksum of the expected result.
    writeFile(path("header.diff"), differenceHeader(contentChecksum(expected.data(), expected.size())) + diff);

    ToolRun r = run("diff-apply " + path("old") + " " + path("plain.diff") + " " + path("new"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path("new")), expected);
    r = run("diff-apply --header " + path("old") + " " + path("header.diff") + " " + path("new2"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path("new2")), expected);

    // The header form read as headerless, and the other way round.
    writeFile(path("new"), bytesOf("previous"));
    r = run("-v diff-apply " + path("old") + " " + path("header.diff") + " " + path("new"));
    // A patch the tool cannot read exits with 2, unlike the status 1 that unpack uses.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("ERROR: Invalid compression method\n"), std::string::npos) << r.err;
    // --header given after the file names still counts.
    r = run("diff-apply -v " + path("old") + " " + path("plain.diff") + " " + path("new") + " --header");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("ERROR: Corrupt patch header\n"), std::string::npos) << r.err;
    // Neither failed run touched the existing output.
    EXPECT_EQ(readFile(path("new")), bytesOf("previous"));

    // An empty old file is valid old data (all new bytes come from extra).
    writeFile(path("empty"), {});
    // The expected result comes wholly from the extra bytes at the end.
    writeFile(path("extra.diff"), Bytes{0, 2, 3, 0, 2} + Bytes{0, 4, 0} + bytesOf("hi"));
    r = run("diff-apply " + path("empty") + " " + path("extra.diff") + " " + path("hi"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path("hi")), bytesOf("hi"));

    // An empty result that cannot be written is a failure.
    writeFile(path("nothing.diff"), Bytes{0, 0, 0, 0, 0});
    // Even with nothing to write, an output path in a missing directory fails.
    r = run("diff-apply " + path("empty") + " " + path("nothing.diff") + " " + path("no/dir/out"));
    EXPECT_EQ(r.status, 2);
    r = run("diff-apply " + path("empty") + " " + path("nothing.diff") + " " + path("nothing"));
    EXPECT_EQ(r.status, 0) << r.err;
    // The empty result is still created as a file.
    EXPECT_EQ(access(path("nothing").c_str(), F_OK), 0);
}

TEST_F(Vm3patchTest, HelpAndUsageErrors)
{
    ToolRun r = run("--help");
    EXPECT_EQ(r.status, 0);
    // rfind from position 0 returning 0 means the text starts with the usage line.
    EXPECT_EQ(r.out.rfind("Usage: vm3patch", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("unpack"), std::string::npos);
    EXPECT_NE(r.out.find("diff-apply"), std::string::npos);
    for (const char *command : {"unpack", "diff-apply"}) {
        r = run(std::string(command) + " --help");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(std::string("Usage: vm3patch ") + command, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("Exit status"), std::string::npos);
    }
    // Each bad command line, including no arguments at all, must exit 64 with a message on
    // standard error and nothing on standard output.
    const char *bad[] = {
        "", "frobnicate", "--bogus", "unpack onlyone", "unpack a b c", "diff-apply a b", "diff-apply --nope a b c"};
    for (const char *args : bad) {
        r = run(args);
        EXPECT_EQ(r.status, 64) << args;
        EXPECT_NE(r.err, "") << args;
        EXPECT_EQ(r.out, "") << args;
    }
}

} // namespace
