#pragma once
// Input files of the subcommands: mapped when they have content, an empty
// range when they are empty (a mapping cannot be empty).
#include "streams.h"

#include <string>

namespace vm3patching {

class InputFile
{
public:
    // False (with the reason printed as "vm3patch NAME: PATH: reason") when
    // the file cannot be opened or read.
    bool open(const char *commandName, const std::string &path);
    ByteSource source() const { return ByteSource(m_mapping.data(), m_mapping.length()); }
    void releasePages() { m_mapping.releasePages(); }

private:
    MappedFile m_mapping;
};

// True when `output` names the same existing file as `input` (also through
// another path or a link): writing it would destroy the input.
bool isSameFile(const std::string &input, const std::string &output);

} // namespace vm3patching
