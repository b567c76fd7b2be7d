/*
 * Implements the one element patcher and the encode pipeline it shares with other callers. init
 * reads an element's offset and length from the element list and checks that they lie inside the
 * borrowed old file. transform encodes those bytes into a program written to a stream set.
 * readReformed stores a corrected program, and assemble then consumes it, so assemble needs a
 * prior successful readReformed.
 */
#include "transformationpatcher.h"

#include "assemblylisting.h"
#include "disassembler.h"
#include "encodedprogram.h"
#include "patchstatus.h"
#include "streams.h"

namespace vm3patching {

PatchStatus encodeExecutable(const uint8_t *bytes, size_t length, ByteSinkSet *program)
{
    std::unique_ptr<AssemblyListing> listing;
    // Each stage runs only if the previous one returned STATUS_OK; the first failure is returned
    // unchanged.
    PatchStatus status = parseDetectedExecutable(bytes, length, &listing);
    if (status != STATUS_OK)
        return status;
    status = TrimLabels(listing.get());
    if (status != STATUS_OK)
        return status;
    std::unique_ptr<EncodedProgram> encoded;
    status = encodeListing(*listing, &encoded);
    if (status != STATUS_OK)
        return status;
    // The listing is freed before writing, so it and the encoded program are not both held during
    // the write.
    listing.reset(); // the program no longer needs the listing's memory
    return writeEncodedProgram(*encoded, program);
}

PatchStatus PatcherX86_32::init(ByteSource *elementList)
{
    uint32_t offset, length;
    if (!elementList->readVarint32(offset) || !elementList->readVarint32(length))
        return STATUS_BAD_ELEMENT;
    // Written as a subtraction so offset + length cannot overflow: with m_oldLength 100, offset 90
    // and length 20, 20 > 10 rejects the element.
    if (offset > m_oldLength || length > m_oldLength - offset)
        return STATUS_BAD_ELEMENT;
    m_offset = offset;
    m_length = length;
    return STATUS_OK;
}

PatchStatus PatcherX86_32::predictTransformParameters(ByteSinkSet *)
{
    return STATUS_OK;
}

PatchStatus PatcherX86_32::transform(ByteSourceSet *parameters, ByteSinkSet *transformed)
{
    // Nothing is predicted, so a nonempty parameter set is an error.
    if (!parameters->empty())
        return STATUS_GENERAL_ERROR;
    return encodeExecutable(m_oldFile + m_offset, m_length, transformed);
}

PatchStatus PatcherX86_32::readReformed(ByteSourceSet *transformed)
{
    return readEncodedProgram(transformed, &m_reformed);
}

PatchStatus PatcherX86_32::assemble(ByteSink *output)
{
    if (!m_reformed)
        return STATUS_GENERAL_ERROR;
    // Moving the program out frees it after assembly, and a second assemble without a new
    // readReformed fails at the null check.
    const std::unique_ptr<EncodedProgram> program = std::move(m_reformed);
    return assembleProgram(program.get(), output);
}

} // namespace vm3patching
