#pragma once
// Shared helpers of the patching tests: LZMA2 data made with liblzma's raw
// encoder, a capture of PatchLog messages, and small byte utilities.
#include "bytes.h"
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "patchlog.h"

namespace patchtest {

// A raw LZMA2 stream (no header) of data, ending with its end marker.
Bytes rawLzma2(const Bytes &data, uint32_t dictSize = 1u << 20);
// The properties byte naming the smallest dictionary of at least dictSize.
uint8_t lzma2Properties(uint32_t dictSize);
// A whole block: properties, varint32 unpacked size, raw stream.
Bytes lzma2Block(const Bytes &data);
// The same with a chosen properties byte and declared size.
Bytes lzma2Block(const Bytes &data, uint8_t properties, uint32_t declaredSize);

Bytes varint32(uint32_t value);
// A stream set blob of exactly these streams (count = streams.size()).
Bytes streamSet(const std::vector<Bytes> &streams);
Bytes operator+(Bytes a, const Bytes &b);
Bytes bytesOf(const std::string &text);
Bytes randomBytes(size_t n, uint32_t seed);

// Collects every PatchLog message while alive (one capture at a time).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::pair<LogLevel, std::string>> entries() const;
    std::vector<std::string> messages() const;
    bool contains(const std::string &message) const;
};

} // namespace patchtest
