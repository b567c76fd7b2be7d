#pragma once
// The transformation of one element (an executable inside the old file) of
// an ensemble patch: read its place in the old file, turn it into an encoded
// program, and assemble the corrected program back into bytes.
#include "encodedprogram.h"
#include "patchstatus.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vm3patching {

class ByteSink;
class ByteSinkSet;
class ByteSource;
class ByteSourceSet;

class TransformationPatcher
{
public:
    virtual ~TransformationPatcher() = default;
    // Reads the element's parameters from the element list.
    virtual PatchStatus init(ByteSource *elementList) = 0;
    virtual PatchStatus predictTransformParameters(ByteSinkSet *predicted) = 0;
    virtual PatchStatus transform(ByteSourceSet *parameters, ByteSinkSet *transformed) = 0;
    // Reforming in two steps, so that the corrected set's memory can go
    // before the first element is assembled: read the corrected program,
    // then append its assembly to output.
    virtual PatchStatus readReformed(ByteSourceSet *transformed) = 0;
    virtual PatchStatus assemble(ByteSink *output) = 0;
};

// Every transformation kind is handled by this one patcher; the element's
// actual format is found by detection.
class PatcherX86_32 : public TransformationPatcher
{
public:
    // The old file's bytes are borrowed.
    PatcherX86_32(const uint8_t *oldFile, size_t oldLength) : m_oldFile(oldFile), m_oldLength(oldLength) {}

    // STATUS_BAD_ELEMENT when offset or length cannot be read or the element
    // does not lie inside the old file.
    PatchStatus init(ByteSource *elementList) override;
    // Nothing is predicted.
    PatchStatus predictTransformParameters(ByteSinkSet *predicted) override;
    // Detection, disassembly, label trimming, encoding, writing the program.
    PatchStatus transform(ByteSourceSet *parameters, ByteSinkSet *transformed) override;
    // Reads the program into memory of its own (the source may go then).
    PatchStatus readReformed(ByteSourceSet *transformed) override;
    // Appends the read program's assembly to output and drops the program.
    PatchStatus assemble(ByteSink *output) override;

    uint32_t offset() const { return m_offset; }
    uint32_t length() const { return m_length; }

private:
    const uint8_t *m_oldFile;
    size_t m_oldLength;
    uint32_t m_offset = 0;
    uint32_t m_length = 0;
    std::unique_ptr<EncodedProgram> m_reformed;
};

// The transform step on one executable held in memory: detection,
// disassembly, trimming, encoding and writing into a fresh 10-stream set.
// Returns the first status other than STATUS_OK, or STATUS_OK.
PatchStatus encodeExecutable(const uint8_t *bytes, size_t length, ByteSinkSet *program);

} // namespace vm3patching
