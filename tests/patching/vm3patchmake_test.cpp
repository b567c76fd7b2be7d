// vm3patch make-container and make-patch end to end: what they write is
// read back by unpack and apply, and bad input leaves nothing behind.
#include "executablefixtures.h"
#include "patchfixtures.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace patchtest;

namespace {

// Runs the tool in its own directory and adds a sorted listing of what the tool left there.
class Vm3patchMakeTest : public ToolTest
{
protected:
    // Names in the test directory other than the tool's captured output.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        // When the directory cannot be opened, d is null, the loop never runs and the list comes
        // back empty.
        DIR *d = opendir(m_dir.root().c_str());
        while (dirent *e = d ? readdir(d) : nullptr) {
            const std::string n = e->d_name;
            if (n != "." && n != ".." && n != "stdout" && n != "stderr")
                names.push_back(n);
        }
        if (d)
            closedir(d);
        // readdir returns names in no particular order, so they are sorted before they are
        // compared with a sorted list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Vm3patchMakeTest, ContainersOfEveryFormUnpackToTheInput)
{
    Executable exe;
    std::string why;
    const bool haveExecutable = loadExecutable("elf64", 1, &exe, &why);
    struct Input {
        const char *name;
        Bytes bytes;
    };
    // The data input joins random bytes to a long run of one byte, so only part of it compresses
    // well. The executable input is added only when an elf64 executable loads.
    std::vector<Input> inputs = {{"empty", {}}, {"data", randomBytes(40000, 2) + Bytes(20000, 'z')}};
    if (haveExecutable)
        inputs.push_back({"executable", exe.bytes});
    for (const Input &in : inputs) {
        size_t plainSize = 0;
        // The plain form runs first, so plainSize already holds its container size when the
        // disassembled form is checked.
        for (const char *option : {"", "--disassemble "}) {
            const std::string what = std::string(in.name) + " " + option;
            ASSERT_TRUE(writeFile(path("in"), in.bytes));
            const ToolRun made = run(std::string("make-container ") + option + path("in") + " " + path("c"));
            ASSERT_EQ(made.status, 0) << what << made.err;
            EXPECT_NE(made.out.find("vm3patch make-container: "), std::string::npos) << made.out;
            // Whichever form was written, unpack must give back the input exactly.
            const ToolRun unpacked = run("unpack " + path("c") + " " + path("out"));
            ASSERT_EQ(unpacked.status, 0) << what << unpacked.err;
            EXPECT_TRUE(readFile(path("out")) == in.bytes) << what;
            const size_t size = readFile(path("c")).size();
            if (*option == '\0') {
                plainSize = size;
                EXPECT_NE(made.out.find(", plain\n"), std::string::npos) << made.out;
                continue;
            }
            // The disassembled form is kept only where it is smaller, and the summary says which was kept.
            EXPECT_LE(size, plainSize) << what;
            // The summary contains " form " only when both forms were built and compared, which
            // the test expects for the executable alone.
            const bool both = made.out.find(" form ") != std::string::npos;
            EXPECT_EQ(both, in.name == std::string("executable")) << made.out;
            // If the sizes are equal, the plain form was kept. Otherwise the summary says the
            // disassembled form was kept and gives the plain size alongside.
            if (size == plainSize)
                EXPECT_NE(made.out.find(", plain"), std::string::npos) << made.out;
            else
                EXPECT_NE(made.out.find(", disassembled kept (plain form "), std::string::npos) << made.out;
        }
    }
}

TEST_F(Vm3patchMakeTest, PatchesApplyToTheNewFile)
{
    Executable v1, v2;
    std::string why;
    // The first pair calls randomBytes with the same arguments on both sides and appends text to
    // the new side. The other pairs are identical files and an empty new file.
    std::vector<std::pair<Bytes, Bytes>> pairs = {
        {randomBytes(30000, 1), randomBytes(30000, 1) + bytesOf("appended")},
        {bytesOf("same"), bytesOf("same")},
        {bytesOf("something"), {}},
    };
    // The PE pair is added only when both versions load.
    if (loadExecutable("pe32", 1, &v1, &why) && loadExecutable("pe32", 2, &v2, &why))
        pairs.push_back({v1.bytes, v2.bytes});
    for (const auto &pair : pairs) {
        ASSERT_TRUE(writeFile(path("old"), pair.first));
        ASSERT_TRUE(writeFile(path("new"), pair.second));
        const ToolRun made = run("make-patch " + path("old") + " " + path("new") + " " + path("patch"));
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_NE(made.out.find("vm3patch make-patch: "), std::string::npos) << made.out;
        const ToolRun applied = run("apply " + path("old") + " " + path("patch") + " " + path("result"));
        ASSERT_EQ(applied.status, 0) << applied.err;
        // Applying each patch to its old file must give the new file byte for byte.
        EXPECT_TRUE(readFile(path("result")) == pair.second);
    }
}

TEST_F(Vm3patchMakeTest, BadInputFailsClearlyAndWritesNothing)
{
    ASSERT_TRUE(writeFile(path("data"), randomBytes(1000, 3)));
    ASSERT_TRUE(writeFile(path("empty"), {}));
    ASSERT_TRUE(writeFile(path("kept"), bytesOf("previous")));
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    // p puts a space before a test path, so the arguments join into one command string.
    auto p = [this](const char *name) { return " " + path(name); };
    struct Case {
        std::string args;
        int status;
        const char *message;
    };
    // File errors exit 1 and usage errors exit 64. The last two cases name an input as PATCH, the
    // second through dir/.., which a plain string comparison with the input path would not catch.
    const std::vector<Case> cases = {
        {"make-container" + p("missing") + p("out"), 1, "missing: No such file or directory"},
        {"make-container" + p("data") + p("nodir/out"), 1, "nodir/out: No such file or directory"},
        {"make-container" + p("data") + p("dir"), 1, "dir: is a directory"},
        {"make-container --fast" + p("data") + p("kept"), 64, "unknown option '--fast'"},
        {"make-container" + p("data"), 64, "expected INPUT OUTPUT"},
        {"make-patch" + p("missing") + p("data") + p("kept"), 1, "missing: No such file or directory"},
        {"make-patch" + p("data") + p("missing") + p("kept"), 1, "missing: No such file or directory"},
        {"make-patch" + p("empty") + p("data") + p("kept"), 1, "the old file is empty"},
        {"make-patch" + p("data") + p("data") + p("nodir/patch"), 1, "nodir/patch: No such file or directory"},
        {"make-patch" + p("data") + p("data"), 64, "expected OLD NEW PATCH"},
        {"make-patch" + p("kept") + p("data") + p("kept"), 1, "PATCH would replace an input"},
        {"make-patch" + p("data") + p("kept") + " " + path("dir") + "/../kept", 1, "PATCH would replace an input"},
    };
    for (const Case &c : cases) {
        const std::string &args = c.args;
        const ToolRun r = run(args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        // After every case, kept still holds its old content and the directory holds only the four
        // entries made above, so no partial output was left behind.
        EXPECT_TRUE(readFile(path("kept")) == bytesOf("previous")) << c.args;
        const std::vector<std::string> expected = {"data", "dir", "empty", "kept"};
        EXPECT_EQ(files(), expected) << c.args;
    }
}

TEST_F(Vm3patchMakeTest, HelpNamesTheOperands)
{
    // Each command's own --help exits 0 and shows its usage line, and the general --help lists
    // make-patch.
    for (const char *command : {"make-container", "make-patch"}) {
        const ToolRun r = run(std::string(command) + " --help");
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(std::string("Usage: vm3patch ") + command), std::string::npos) << r.out;
    }
    const ToolRun all = run("--help");
    EXPECT_NE(all.out.find("make-patch"), std::string::npos);
}

} // namespace
