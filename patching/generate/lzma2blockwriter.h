#pragma once
// Writing compressed blocks: the properties byte, the varint32 unpacked size
// and a raw LZMA2 stream with its end marker, made by liblzma's raw encoder
// at its strongest preset.
#include "progress.h"

#include <cstddef>
#include <cstdint>

class ByteSink;

// How hard the encoder works. Every block that ships is made at the
// strongest preset; the fastest serves data whose compressed size does not
// matter, such as a benchmark's large fixture.
enum class Lzma2Effort {
    Strongest,
    Fastest,
};

// Appends the block of bytes[0..length) to out. The dictionary is sized to
// the input (a larger one could not help), but not beyond maxDictionary,
// which bounds the encoder's memory (about ten times the dictionary). False
// when memory runs out or the input is 4 GiB or more; out then holds a
// partial result to discard.
bool writeLzma2Block(const uint8_t *bytes, size_t length, ByteSink &out, uint32_t maxDictionary = 0xFFFFFFFFu,
                     const ProgressSpan &progress = ProgressSpan(), Lzma2Effort effort = Lzma2Effort::Strongest);
