// Encoded programs from arbitrary bytes: reading and assembling must fail
// cleanly or succeed without reading outside the input. A program that reads
// must write back into streams that read and assemble to the same bytes.
#include "encodedprogram.h"
#include "fuzzseeds.h"
#include "patchstatus.h"
#include "streams.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace vm3patching;

namespace {

using namespace fuzzseeds;

Bytes written(const EncodedProgram &program)
{
    ByteSinkSet sinks;
    ByteSink blob;
    if (writeEncodedProgram(program, &sinks) != STATUS_OK || !sinks.copyTo(blob))
        std::abort();
    return bytesOf(blob);
}

// Bytes copied as they are, one of them alone.
Bytes copyProgram()
{
    EncodedProgram program;
    program.setImageBase(0x400000);
    program.endLabels();
    if (!program.addOrigin(0) || !program.addCopy(10, reinterpret_cast<const uint8_t *>("just bytes")) ||
        !program.addCopy(1, reinterpret_cast<const uint8_t *>("!")))
        std::abort();
    return written(program);
}

// Absolute and relative references, an ARM branch and a PE table.
Bytes referencesProgram()
{
    EncodedProgram program;
    program.setImageBase(0x400000);
    if (!program.defineAbs32Label(0, 0x1000) || !program.defineAbs32Label(1, 0x2010) ||
        !program.defineRel32Label(0, 0x1000) || !program.defineRel32Label(1, 0x1100))
        std::abort();
    program.endLabels();
    const uint8_t code[] = {0x55, 0x89, 0xe5, 0xc3};
    if (!program.addOrigin(0x1000) || !program.addCopy(4, code) || !program.addAbs32(1) || !program.addRel32(0) ||
        !program.addRel32Arm(0x30EA, 1) || !program.addPeRelocs() || !program.addOrigin(0x2ffc) || !program.addAbs32(0))
        std::abort();
    return written(program);
}

// Two ELF relocation tables: assembly takes only one.
Bytes twoTablesProgram()
{
    EncodedProgram program;
    program.endLabels();
    if (!program.addElfRelocs() || !program.addElfArmRelocs())
        std::abort();
    return written(program);
}

// An ELF table, Thumb branches and absolute references from three origins.
Bytes elfProgram()
{
    EncodedProgram program;
    if (!program.defineAbs32Label(0, 0x2000) || !program.defineRel32Label(0, 0x8000) ||
        !program.defineRel32Label(1, 0x8100))
        std::abort();
    program.endLabels();
    if (!program.addOrigin(0x8000) || !program.addElfRelocs() || !program.addRel32Arm(0x10D0, 0) ||
        !program.addRel32Arm(0x4400, 1) || !program.addOrigin(0x3000) || !program.addAbs32(0) ||
        !program.addOrigin(0x1000) || !program.addAbs32(0))
        std::abort();
    return written(program);
}

// A one-byte copy whose copy-bytes stream holds a byte more than the ops
// use: the written program with that stream replaced.
Bytes unusedByteProgram()
{
    EncodedProgram program;
    program.endLabels();
    if (!program.addCopy(1, reinterpret_cast<const uint8_t *>("a")))
        std::abort();
    const Bytes blob = written(program);
    ByteSourceSet streams;
    if (!streams.init(blob.data(), blob.size()))
        std::abort();
    ByteSinkSet damaged(streams.count());
    for (uint32_t i = 0; i < streams.count(); ++i) {
        ByteSink &sink = damaged.sink(i);
        const bool ok = i == 2 ? sink.appendVarint32(2) && sink.append("ab", 2)
                               : sink.append(streams.source(i).current(), streams.source(i).remaining());
        if (!ok)
            std::abort();
    }
    ByteSink out;
    if (!damaged.copyTo(out))
        std::abort();
    return bytesOf(out);
}

} // namespace

// The programs of the small executables, and a few made op by op.
std::vector<Bytes> fuzzSeeds()
{
    std::vector<Bytes> seeds = {copyProgram(), referencesProgram(), twoTablesProgram(), elfProgram(),
                                unusedByteProgram()};
    for (const Bytes &executable : executables()) {
        const Bytes program = programOf(executable);
        if (!program.empty())
            seeds.push_back(program);
    }
    return seeds;
}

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
    if (writeEncodedProgram(*program, &sinks) != STATUS_OK || !sinks.copyTo(blob) ||
        !again.init(blob.data(), blob.length()) || readEncodedProgram(&again, &reread) != STATUS_OK)
        std::abort();
    ByteSink second;
    second.append("pre", 3);
    if (assembleProgram(reread.get(), &second) != status)
        std::abort();
    if (status == STATUS_OK &&
        (second.length() != output.length() || std::memcmp(second.data(), output.data(), output.length()) != 0))
        std::abort();
    return 0;
}
