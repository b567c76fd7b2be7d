#pragma once
// Shared helpers of the patching tests: LZMA2 data made with liblzma's raw
// encoder, a capture of PatchLog messages, and small byte utilities.
#include "bytes.h"
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "patchlog.h"
#include "streams.h"

namespace patchtest {

// Test helpers speak the library's own types.
using namespace vm3patching;

// A whole LZMA2 block of data as the publishing side writes it.
Bytes lzma2Block(const Bytes &data);
// That block re-headed for the decoder's failure paths: its properties byte
// and declared size replaced.
Bytes lzma2Block(const Bytes &data, uint8_t properties, uint32_t declaredSize);
// The same keeping the writer's properties byte.
Bytes lzma2BlockDeclaring(const Bytes &data, uint32_t declaredSize);

Bytes varint32(uint32_t value);
// A stream set blob of exactly these streams (count = streams.size()).
Bytes streamSet(const std::vector<Bytes> &streams);
Bytes bytesOf(const ByteSink &sink);

struct ControlTriple {
    int32_t copy;
    int32_t extra;
    int32_t seek;
};

// A headerless difference of exactly these streams in compression method
// 0, 1 or 2, made by the writer.
Bytes difference(uint8_t method, uint32_t newSize, const std::vector<ControlTriple> &control, const Bytes &diff,
                 const Bytes &extra);
// The same in method 0.
Bytes plainDifference(uint32_t newSize, const std::vector<ControlTriple> &control, const Bytes &diff,
                      const Bytes &extra);
// "VMDIFF10" and the checksum: what precedes a difference in the form with
// header.
Bytes differenceHeader(uint32_t newChecksum);

// A container around a payload prepared for the directive (1 plain, 2
// disassembled), naming checksum as the decoded file's.
Bytes containerFrame(uint32_t checksum, uint32_t directive, const Bytes &payload);
// The plain container of data, as the publishing side writes it.
Bytes plainContainer(const Bytes &data);

// Offset just behind the first `count` varint32 fields of a file's header
// (a container's or an ensemble patch's), for cutting or damaging it.
size_t headerFieldsEnd(const Bytes &file, size_t count);
// The file with header field `index` (a varint32) replaced by value.
Bytes withHeaderField(const Bytes &file, size_t index, uint32_t value);

Bytes operator+(Bytes a, const Bytes &b);
Bytes bytesOf(const std::string &text);
Bytes randomBytes(size_t n, uint32_t seed);

// Collects every PatchLog message while alive (one capture at a time).
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::pair<LogLevel, std::string>> entries() const;
    std::vector<std::string> messages() const;
    bool contains(const std::string &message) const;
};

} // namespace patchtest
