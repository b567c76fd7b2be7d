#include "container.h"

#include "difference.h"
#include "encodedprogram.h"
#include "lzmaioout.h"
#include "patchlog.h"
#include "patchstatus.h"
#include "streams.h"

#include <memory>

namespace {

bool fail(const char *message)
{
    PatchLog::log(LogLevel_ERROR, message);
    return false;
}

// The unpacked payload is a stream set: one encoded program per stream but
// the last, which holds a difference from the assembled programs to the file.
bool decodeDisassembled(ByteSource &payload, ByteSink &output)
{
    ByteSink unpacked;
    if (!Lzma2Block::decode(payload, unpacked))
        return fail("could not decompress file");
    ByteSourceSet streams;
    if (!streams.init(unpacked.data(), unpacked.length()))
        return fail("could not init dif_and_dis set");
    if (streams.count() < 2)
        return fail("dis_and_diff too small");

    ByteSink assembled;
    const uint32_t programs = streams.count() - 1;
    for (uint32_t i = 0; i < programs; ++i) {
        ByteSourceSet programStreams;
        if (!programStreams.initFromSource(streams.source(i)))
            return fail("could not init program_source set");
        std::unique_ptr<EncodedProgram> program;
        if (readEncodedProgram(&programStreams, &program) != STATUS_OK)
            return fail("could not read encoded program");
        if (assembleProgram(program.get(), &assembled) != STATUS_OK)
            return fail("could not assemble program");
    }
    ByteSource old;
    old.setFromSink(assembled);
    if (!applyDifference(old, streams.source(programs), output, false))
        return fail("could not apply diff");
    return true;
}

bool decodeChecked(const uint8_t *bytes, size_t length, ByteSink &output, uint32_t *checksum)
{
    ByteSource source(bytes, length);
    uint32_t magic, directive;
    if (!source.readVarint32(magic) || !source.readVarint32(*checksum) ||
        !source.readVarint32(directive))
        return fail("could not read lzma header");
    if (magic != kContainerMagic)
        return fail("not lzma file");
    switch (directive) {
    case PREPROCESS_NONE:
        if (!Lzma2Block::decode(source, output))
            return fail("could not decompress file");
        return true;
    case PREPROCESS_DISASSEMBLE:
        return decodeDisassembled(source, output);
    default:
        return fail("Unknown preprocessing dirrective");
    }
}

} // namespace

bool decodeContainer(const uint8_t *bytes, size_t length, ByteSink &output)
{
    uint32_t checksum = 0;
    const size_t start = output.length();
    if (!decodeChecked(bytes, length, output, &checksum))
        return false;
    if (contentChecksum(output.data() + start, output.length() - start) != checksum)
        return fail("crc mismatch");
    return true;
}

bool decodeContainerFile(const std::string &inputPath, const std::string &outputPath)
{
    MappedFile input;
    if (!input.open(inputPath))
        return fail("could not open lzma file");
    ByteSink output;
    if (!decodeContainer(input.data(), input.length(), output))
        return false;
    input.close();
    // An empty result written nowhere is a failure too, not a success.
    bool complete = false;
    if (writeWholeFile(outputPath, output.data(), output.length(), &complete) < output.length() ||
        !complete)
        return fail("could not write output file");
    return true;
}
