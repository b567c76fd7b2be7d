#pragma once
// Real executables compiled at build time (see make_executables.py): two
// versions of one generated program for every kind the readers handle.
#include "executabletype.h"
#include "patchfixtures.h"

#include <string>
#include <vector>

namespace patchtest {

struct ExecutableKind {
    const char *name;    // as in the build's manifest, e.g. "pe32"
    ExecutableType type; // what detection must find
    int detectionIndex;  // the accepting reader's place in detection order
    // Expected rejection reason of every reader in detection order (empty
    // for the accepting one).
    std::vector<std::string> reasons;
};

const std::vector<ExecutableKind> &executableKinds();

struct Executable {
    std::string path;
    Bytes bytes;
};

// Loads version 1 or 2 of a kind. False with *why set when the build could
// not make it (a missing cross compiler): the test then skips with that text.
bool loadExecutable(const std::string &kind, int version, Executable *out, std::string *why);
// Both versions of a kind, as loadExecutable.
bool loadBothVersions(const std::string &kind, Executable *v1, Executable *v2, std::string *why);

Bytes readFile(const std::string &path);
bool writeFile(const std::string &path, const Bytes &bytes);

// A fresh directory for one test's files, removed with the object.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::string &root() const { return m_path; }
    std::string path(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// gtest parameter names.
std::ostream &operator<<(std::ostream &out, const ExecutableKind &kind);

} // namespace patchtest
