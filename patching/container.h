#pragma once
// Compressed containers: magic, checksum of the decoded file, preprocessing
// directive, then one LZMA2 block holding either the file itself or a stream
// set of encoded programs followed by a difference that rebuilds the file.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vm3patching {

class ByteSink;

constexpr uint32_t kContainerMagic = 132781929; // E9 AE A8 3F as varint32

enum PreprocessDirective {
    PREPROCESS_NONE = 1,
    PREPROCESS_DISASSEMBLE = 2,
};

enum ContainerResult {
    CONTAINER_DECODED = 0,
    CONTAINER_FAILED = 1,    // unreadable, corrupt, wrong checksum or not written
    CONTAINER_TOO_LARGE = 2, // decoding would exceed the size limit
};

// Decodes the container at inputPath and writes the file to outputPath. The
// output is touched only once the decoded data matched its checksum; every
// failure logs one ERROR and returns false.
bool decodeContainerFile(const std::string &inputPath, const std::string &outputPath);

// The same for containers not yet trusted: neither the decoded file nor any
// stage of decoding it may grow past maxDecodedSize bytes, which also bounds
// the memory taken (to a small multiple of it). A container declaring more
// fails before that memory is claimed.
ContainerResult decodeContainerFileWithin(const std::string &inputPath, const std::string &outputPath,
                                          size_t maxDecodedSize);

// The decoding steps on a container held in memory: the decoded file is
// appended to output (which then may hold a partial result on failure).
bool decodeContainer(const uint8_t *bytes, size_t length, ByteSink &output);
// The same, where output's limit (ByteSink::setLimit) bounds every stage.
ContainerResult decodeContainerWithin(const uint8_t *bytes, size_t length, ByteSink &output);

} // namespace vm3patching
