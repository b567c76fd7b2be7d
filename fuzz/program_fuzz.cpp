// Encoded programs from arbitrary bytes: reading and assembling must fail
// cleanly or succeed without reading outside the input. A program that reads
// must write back into streams that read and assemble to the same bytes.
#include "encodedprogram.h"
#include "patchstatus.h"
#include "streams.h"

#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteSourceSet sources;
    if (!sources.init(data, size))
        return 0;
    std::unique_ptr<EncodedProgram> program;
    if (readEncodedProgram(&sources, &program) != STATUS_OK)
        return 0;
    ByteSink output;
    output.append("pre", 3);
    const PatchStatus status = assembleProgram(program.get(), &output);
    if (status != STATUS_OK && status != STATUS_ASSEMBLY_FAILED)
        std::abort();

    ByteSinkSet sinks;
    ByteSink blob;
    ByteSourceSet again;
    std::unique_ptr<EncodedProgram> reread;
    if (writeEncodedProgram(*program, &sinks) != STATUS_OK || !sinks.copyTo(blob) || !again.init(blob.data(), blob.length())
        || readEncodedProgram(&again, &reread) != STATUS_OK)
        std::abort();
    ByteSink second;
    second.append("pre", 3);
    if (assembleProgram(reread.get(), &second) != status)
        std::abort();
    if (status == STATUS_OK
        && (second.length() != output.length() || std::memcmp(second.data(), output.data(), output.length()) != 0))
        std::abort();
    return 0;
}
