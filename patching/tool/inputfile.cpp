/*
 * Opens subcommand inputs: the path is stat'ed first, an empty regular file is left unmapped so
 * that source() yields an empty range, and any other file is mapped whole. isSameFile compares
 * device and inode numbers.
 */
#include "inputfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace vm3patching {

bool InputFile::open(const char *commandName, const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "vm3patch %s: %s: %s\n", commandName, path.c_str(), std::strerror(errno));
        return false;
    }
    // This is success without a mapping, since MappedFile cannot map an empty file.
    if (S_ISREG(st.st_mode) && st.st_size == 0)
        return true;
    if (!m_mapping.open(path)) {
        std::fprintf(stderr, "vm3patch %s: %s: cannot read file\n", commandName, path.c_str());
        return false;
    }
    return true;
}

bool isSameFile(const std::string &input, const std::string &output)
{
    struct stat a, b;
    // Both paths must exist; a missing output gives false.
    return ::stat(input.c_str(), &a) == 0 && ::stat(output.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

} // namespace vm3patching
