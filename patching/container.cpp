/*
 * Decodes a container held in memory or in a file. It reads the varint header (magic, checksum,
 * directive), then either decompresses the LZMA2 block straight into the output or unpacks a
 * stream set. From that set it assembles each encoded program into one buffer and applies the last
 * stream, a difference, against that buffer. A Decoding record carries the output and notes
 * whether any stage stopped at the size limit, which turns a failure into CONTAINER_TOO_LARGE. The
 * checksum covers only the bytes appended by this decode, and the file variant writes outputPath
 * only after that check passes.
 */
#include "container.h"

#include "difference.h"
#include "encodedprogram.h"
#include "lzmaioout.h"
#include "patchlog.h"
#include "patchstatus.h"
#include "streams.h"

#include <memory>

namespace vm3patching {

namespace {

bool fail(const char *message)
{
    PatchLog::log(LogLevel_ERROR, message);
    return false;
}

// Every stage of decoding is bounded by the result's limit; a stage over it
// leaves tooLarge set.
struct Decoding {
    ByteSink &output;
    bool tooLarge = false;

    bool stageFailed(const ByteSink &stage, const char *message)
    {
        // Sticky, so an earlier over-limit stage is not forgotten; the logged message names the
        // limit whenever this stage overran it.
        tooLarge = tooLarge || stage.overLimit();
        return fail(stage.overLimit() ? "decoded file larger than allowed" : message);
    }
};

// The unpacked payload is a stream set: one encoded program per stream but
// the last, which holds a difference from the assembled programs to the file.
bool decodeDisassembled(ByteSource &payload, Decoding &decoding)
{
    ByteSink &output = decoding.output;
    ByteSink unpacked;
    // The unpacked stream set takes the output's limit, so no intermediate stage may grow larger
    // than the final file is allowed to be.
    unpacked.setLimit(output.limit());
    if (!Lzma2Block::decode(payload, unpacked))
        return decoding.stageFailed(unpacked, "could not decompress file");
    ByteSourceSet streams;
    if (!streams.init(unpacked.data(), unpacked.length()))
        return fail("could not init dif_and_dis set");
    // At least one program stream plus the difference stream are needed.
    if (streams.count() < 2)
        return fail("dis_and_diff too small");

    ByteSink assembled;
    assembled.setLimit(output.limit());
    // All streams but the last are programs: with 3 streams, programs 0 and 1 are assembled in
    // order and stream 2 is the difference.
    const uint32_t programs = streams.count() - 1;
    for (uint32_t i = 0; i < programs; ++i) {
        ByteSourceSet programStreams;
        if (!programStreams.initFromSource(streams.source(i)))
            return fail("could not init program_source set");
        std::unique_ptr<EncodedProgram> program;
        if (readEncodedProgram(&programStreams, &program) != STATUS_OK)
            return fail("could not read encoded program");
        // Every program is assembled into the same sink, which is bounded like the output.
        if (assembleProgram(program.get(), &assembled) != STATUS_OK)
            return decoding.stageFailed(assembled, "could not assemble program");
    }
    ByteSource old;
    old.setFromSink(assembled);
    // Applied without a difference header (false), so no checksum is checked here;
    // decodeContainerWithin checks the container's own one.
    if (!applyDifference(old, streams.source(programs), output, false))
        return decoding.stageFailed(output, "could not apply diff");
    return true;
}

bool decodeChecked(const uint8_t *bytes, size_t length, Decoding &decoding, uint32_t *checksum)
{
    ByteSink &output = decoding.output;
    ByteSource source(bytes, length);
    uint32_t magic, directive;
    // The three varints must come in this order; a short read of any of them fails.
    if (!source.readVarint32(magic) || !source.readVarint32(*checksum) || !source.readVarint32(directive))
        return fail("could not read lzma header");
    if (magic != kContainerMagic)
        return fail("not lzma file");
    switch (directive) {
    case PREPROCESS_NONE:
        if (!Lzma2Block::decode(source, output))
            return decoding.stageFailed(output, "could not decompress file");
        return true;
    case PREPROCESS_DISASSEMBLE:
        return decodeDisassembled(source, decoding);
    default:
        return fail("Unknown preprocessing dirrective");
    }
}

} // namespace

bool decodeContainer(const uint8_t *bytes, size_t length, ByteSink &output)
{
    return decodeContainerWithin(bytes, length, output) == CONTAINER_DECODED;
}

ContainerResult decodeContainerWithin(const uint8_t *bytes, size_t length, ByteSink &output)
{
    uint32_t checksum = 0;
    // The output may already hold data, so the checksum covers only what is appended here: start
    // 100 and a final length of 160 check 60 bytes.
    const size_t start = output.length();
    Decoding decoding{output};
    if (!decodeChecked(bytes, length, decoding, &checksum))
        return decoding.tooLarge ? CONTAINER_TOO_LARGE : CONTAINER_FAILED;
    if (contentChecksum(output.data() + start, output.length() - start) != checksum) {
        fail("crc mismatch");
        return CONTAINER_FAILED;
    }
    return CONTAINER_DECODED;
}

bool decodeContainerFile(const std::string &inputPath, const std::string &outputPath)
{
    // With SIZE_MAX as the limit, no stage is bounded.
    return decodeContainerFileWithin(inputPath, outputPath, SIZE_MAX) == CONTAINER_DECODED;
}

ContainerResult decodeContainerFileWithin(const std::string &inputPath, const std::string &outputPath,
                                          size_t maxDecodedSize)
{
    MappedFile input;
    if (!input.open(inputPath)) {
        fail("could not open lzma file");
        return CONTAINER_FAILED;
    }
    ByteSink output;
    output.setLimit(maxDecodedSize);
    const ContainerResult result = decodeContainerWithin(input.data(), input.length(), output);
    if (result != CONTAINER_DECODED)
        return result;
    // The decoded bytes now live in output, so the input is no longer needed.
    input.close();
    // An empty result written nowhere is a failure too, not a success.
    bool complete = false;
    // Both a short write and one reported as incomplete fail.
    if (writeWholeFile(outputPath, output.data(), output.length(), &complete) < output.length() || !complete) {
        fail("could not write output file");
        return CONTAINER_FAILED;
    }
    return CONTAINER_DECODED;
}

} // namespace vm3patching
