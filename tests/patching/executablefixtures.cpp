/*
 * Finds and loads the executables built with the tests, and supplies file and temporary-directory
 * helpers. manifest() parses executables.txt once, under std::call_once, into a kind-to-entry map.
 * loadExecutable looks a kind up there, picks the version 1 or 2 file name and reads its bytes,
 * putting the reason for any failure in *why so that tests can skip with it. executableKinds()
 * pairs each kind with its expected type, the index of the reader that accepts it and every
 * reader's rejection text.
 */
#include "executablefixtures.h"

#include "testpaths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace patchtest {

namespace {

// These must equal the readers' failureReason() text exactly, since the reader tests compare them
// with EXPECT_EQ.
const char *kNotMz = "Not MZ";
const char *kNoElfMagic = "No Magic Number";
const char *kNotArch = "Not a supported architecture";
const char *kNotMacho = "Unknown magic type";
const char *kNot64 = "64 bit executables are not supported by this disassembler";
const char *kNot32 = "32 bit executables are not supported by this disassembler";

std::string executablesDir()
{
    return vm3test::binaryDir().toStdString() + "/tests/patching/executables";
}

struct ManifestEntry {
    bool ok = false;
    std::string v1, v2, why;
};

// kind -> entry, read once from the build's manifest.
const std::map<std::string, ManifestEntry> &manifest()
{
    static std::map<std::string, ManifestEntry> entries;
    static std::once_flag once;
    // call_once makes concurrent first calls parse the file only once. A missing manifest leaves
    // the map empty.
    std::call_once(once, [] {
        std::ifstream in(executablesDir() + "/executables.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kind, state;
            words >> kind >> state;
            ManifestEntry entry;
            // An "ok" line carries the two file names. On any other line the rest becomes the
            // reason, with its leading space kept, which reads after the colon in loadExecutable's
            // message.
            if (state == "ok") {
                entry.ok = true;
                words >> entry.v1 >> entry.v2;
            } else {
                std::getline(words, entry.why);
            }
            // A later line for the same kind replaces the earlier one.
            entries[kind] = entry;
        }
    });
    return entries;
}

} // namespace

const std::vector<ExecutableKind> &executableKinds()
{
    // Each reasons vector follows detection order and leaves the accepting reader's entry empty.
    // elf32arm and elf32thumb share a type and a reader.
    static const std::vector<ExecutableKind> kinds = {
        {"elf32x86", EXE_ELF_32_X86, 2, {kNotMz, kNotMz, "", kNotArch, kNotArch, kNotMacho}},
        {"elf64x64", ELF_64_X64, 3, {kNotMz, kNotMz, kNotArch, "", kNotArch, kNotMacho}},
        {"elf32arm", ELF_32_ARM, 4, {kNotMz, kNotMz, kNotArch, kNotArch, "", kNotMacho}},
        {"elf32thumb", ELF_32_ARM, 4, {kNotMz, kNotMz, kNotArch, kNotArch, "", kNotMacho}},
        {"pe32", WIN_32_X86, 0, {"", kNot32, kNoElfMagic, kNoElfMagic, kNoElfMagic, kNotMacho}},
        {"pe64", WIN_32_X64, 1, {kNot64, "", kNoElfMagic, kNoElfMagic, kNoElfMagic, kNotMacho}},
        {"macho32", MACHO_X86, 5, {kNotMz, kNotMz, kNoElfMagic, kNoElfMagic, kNoElfMagic, ""}},
        {"macho64", MACHO_X64, 5, {kNotMz, kNotMz, kNoElfMagic, kNoElfMagic, kNoElfMagic, ""}},
    };
    return kinds;
}

bool loadExecutable(const std::string &kind, int version, Executable *out, std::string *why)
{
    const auto &entries = manifest();
    const auto it = entries.find(kind);
    if (it == entries.end()) {
        *why = "no " + kind + " executable in " + executablesDir() + "/executables.txt (build the tests first)";
        return false;
    }
    if (!it->second.ok) {
        *why = kind + " executables could not be built:" + it->second.why;
        return false;
    }
    // Any version other than 1 selects the v2 file.
    out->path = executablesDir() + "/" + (version == 1 ? it->second.v1 : it->second.v2);
    out->bytes = readFile(out->path);
    // An empty file counts as unreadable, because readFile gives empty bytes for a missing file
    // too.
    if (out->bytes.empty()) {
        *why = "cannot read " + out->path;
        return false;
    }
    return true;
}

bool loadBothVersions(const std::string &kind, Executable *v1, Executable *v2, std::string *why)
{
    return loadExecutable(kind, 1, v1, why) && loadExecutable(kind, 2, v2, why);
}

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    // Reports false if the file could not be opened or the write failed.
    return bool(out);
}

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vm3patchtest.XXXXXX";
    // mkdtemp replaces the XXXXXX in place. On failure m_path stays empty.
    if (::mkdtemp(&pattern[0]))
        m_path = pattern;
}

TempDir::~TempDir()
{
    // Failures are swallowed through the error code so that the destructor never throws. An empty
    // path is skipped.
    std::error_code ignored;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, ignored);
}

std::ostream &operator<<(std::ostream &out, const ExecutableKind &kind)
{
    return out << kind.name;
}

} // namespace patchtest
