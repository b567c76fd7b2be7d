// Ensemble patches from arbitrary bytes against one fixed small executable:
// every input must end in a status, never in a read outside the patch or the
// old file. With VM3_FUZZ_WRITE_SEEDS=DIR set, the target first writes valid
// patches into DIR as a seed corpus and exits.
#include "ensemblepatch.h"
#include "fuzzseeds.h"
#include "patchstatus.h"
#include "streams.h"
#include "syntheticexecutables.h"
#include "transformationpatcher.h"

#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {


Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 32-bit x86 library: a call, an absolute reference, a pointer and its
// relocation table; version selects a different call target.
Bytes executable(int version)
{
    const Bytes code = {0xE8, uint8_t(version), 0, 0, 0, 0x23, 0x01, 0, 0, 0xC3};
    return synth::makeElf({false, 3, 3, 0,
                           {{1, 0x100, code}, {1, 0x110, synth::le32(0x100)},
                            {9, 0x120, synth::elfRel(0x105, 8) + synth::elfRel(0x110, 8), 8}}});
}

const Bytes &oldFile()
{
    static const Bytes old = executable(0);
    return old;
}

Bytes varint(uint32_t v)
{
    ByteSink sink;
    sink.appendVarint32(v);
    return Bytes(sink.data(), sink.data() + sink.length());
}

Bytes lzma2Block(const Bytes &data)
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.dict_size = 1 << 16;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes raw(data.size() * 2 + 1024);
    size_t used = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), raw.data(), &used, raw.size()) != LZMA_OK)
        std::abort();
    raw.resize(used);
    return Bytes{16} + varint(uint32_t(data.size())) + raw;
}

Bytes serialise(ByteSinkSet &set)
{
    ByteSink out;
    set.copyTo(out);
    return Bytes(out.data(), out.data() + out.length());
}

Bytes inserting(const Bytes &data)
{
    // Method 0, one triple: copy 0, insert everything, seek 0.
    const Bytes control = data.empty() ? Bytes{} : Bytes{0} + varint(uint32_t(data.size()) << 1) + Bytes{0};
    return Bytes{0} + varint(uint32_t(data.size())) + varint(uint32_t(control.size())) + varint(0) +
           varint(uint32_t(data.size())) + control + data;
}

Bytes patch(const Bytes &newFile, bool withElement)
{
    ByteSinkSet predicted, transformed;
    Bytes elements = varint(0);
    if (withElement) {
        elements = varint(1) + varint(2) + varint(0) + varint(uint32_t(oldFile().size()));
        ByteSinkSet none, program;
        predicted.writeSet(none);
        if (encodeExecutable(newFile.data(), newFile.size(), &program) != STATUS_OK)
            std::abort();
        transformed.writeSet(program);
    }
    const Bytes streams[4] = {elements, inserting(serialise(predicted)), inserting(serialise(transformed)),
                              inserting(newFile)};
    ByteSink blob;
    blob.appendVarint32(20090218);
    blob.appendVarint32(4);
    for (const Bytes &s : streams)
        blob.appendVarint32(uint32_t(s.size()));
    for (const Bytes &s : streams)
        blob.append(s.data(), s.size());
    const Bytes payloadBytes(blob.data(), blob.data() + blob.length());
    return varint(kEnsembleMagic) + varint(kEnsembleVersion) + varint(contentChecksum(oldFile().data(), oldFile().size())) +
           varint(contentChecksum(newFile.data(), newFile.size())) +
           varint(uint32_t(oldFile().size() + newFile.size())) + lzma2Block(payloadBytes);
}

std::vector<Bytes> makeSeeds()
{
    const std::vector<Bytes> all = {patch(executable(1), true), patch(executable(0), true),
                                    patch(executable(2), false)};
    for (const Bytes &seed : all) {
        ByteSource source(seed.data(), seed.size());
        ByteSink output;
        if (applyEnsemblePatch(oldFile().data(), oldFile().size(), &source, &output) != STATUS_OK)
            std::abort(); // a seed that does not apply is no seed
    }
    return all;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    writeSeedsIfAsked(makeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteSource patch(data, size);
    ByteSink output;
    const PatchStatus status = applyEnsemblePatch(oldFile().data(), oldFile().size(), &patch, &output);
    if (status == STATUS_OK) {
        ByteSource header(data, size);
        EnsemblePatchHeader fields;
        if (readEnsemblePatchHeader(&header, &fields) != STATUS_OK ||
            contentChecksum(output.data(), output.length()) != fields.targetChecksum)
            std::abort();
    }
    return 0;
}
