#pragma once
// Executable readers: each checks the headers of a byte range and turns the
// range into an AssemblyListing whose assembly reproduces the bytes. The
// listing must match the one made when a patch was generated bit for bit, so
// every scan and walk rule of the readers is part of the format.
#include "executabletype.h"
#include "patchstatus.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vm3patching {

class AssemblyListing;

class Disassembler
{
public:
    // The range is borrowed and must outlive the reader and its listing.
    Disassembler(const uint8_t *start, size_t length);
    virtual ~Disassembler();
    Disassembler(const Disassembler &) = delete;
    Disassembler &operator=(const Disassembler &) = delete;

    virtual ExecutableType kind() const = 0;
    // Checks the headers; on acceptance the length may shrink to the bytes
    // that belong to the executable. On rejection failureReason() says why.
    virtual bool parseHeader() = 0;
    // Fails at once when the headers were not accepted.
    virtual bool disassemble(AssemblyListing *listing) = 0;

    // "uninitialized" before parseHeader, empty once the headers were
    // accepted, otherwise the reason for the rejection or failure.
    const std::string &failureReason() const { return m_failureReason; }
    bool accepted() const { return m_accepted; }
    size_t length() const { return m_length; }
    const uint8_t *start() const { return m_start; }

protected:
    bool good();
    bool bad(const char *reason);

    const uint8_t *fileOffsetToPointer(size_t offset) const { return m_start + offset; }
    // One bytes instruction over the file range [from, to) when from < to;
    // fails when the range reaches beyond the length.
    bool emitBytesBetween(uint64_t from, uint64_t to, AssemblyListing *listing);
    // [offset, offset + size) lies inside the current length.
    bool rangeInside(uint64_t offset, uint64_t size) const { return offset <= m_length && size <= m_length - offset; }

    const uint8_t *m_start;
    const uint8_t *m_end;
    size_t m_length;
    std::string m_failureReason = "uninitialized";
    bool m_accepted = false;
};

// Little-endian reads; callers have checked the bounds.
inline uint16_t readUint16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t readUint32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t readUint64(const uint8_t *p)
{
    return static_cast<uint64_t>(readUint32(p)) | (static_cast<uint64_t>(readUint32(p + 4)) << 32);
}

// The x86 instruction patterns whose 32-bit field may be a relative
// reference, tried in this order at each scan position.
enum X86FieldKind {
    X86_FIELD_NONE,
    X86_FIELD_BRANCH,     // E8/E9 call or jump, 0F 80..8F conditional jump
    X86_FIELD_IP_RELATIVE // FF 15/25 indirect call or jump, 48/49 8B/8D mov or lea
};

struct X86Field {
    X86FieldKind kind;
    uint32_t offset; // of the field from the scan position
};

// left: bytes from p to the end of the scanned range. The instruction-pointer
// relative forms are only looked for when withIpRelative is set.
inline X86Field findX86Field(const uint8_t *p, size_t left, bool withIpRelative)
{
    const uint8_t b0 = p[0];
    if ((b0 == 0xE8 || b0 == 0xE9) && left >= 5)
        return {X86_FIELD_BRANCH, 1};
    if (left < 6)
        return {X86_FIELD_NONE, 0};
    if (withIpRelative && b0 == 0xFF && (p[1] == 0x15 || p[1] == 0x25))
        return {X86_FIELD_IP_RELATIVE, 2};
    // 0F 8A and 0F 8B (parity jumps) are left out.
    if (b0 == 0x0F && (p[1] & 0xF0) == 0x80 && p[1] != 0x8A && p[1] != 0x8B)
        return {X86_FIELD_BRANCH, 2};
    if (withIpRelative && left >= 7 && (b0 == 0x48 || b0 == 0x49) && (p[1] == 0x8B || p[1] == 0x8D) &&
        (p[2] & 0xC7) == 0x05)
        return {X86_FIELD_IP_RELATIVE, 3};
    return {X86_FIELD_NONE, 0};
}

// Whether a byte can start a field of findX86Field (the last three only
// with withIpRelative).
inline bool canStartX86Field(uint8_t b, bool withIpRelative)
{
    return b == 0xE8 || b == 0xE9 || b == 0x0F || (withIpRelative && (b == 0xFF || b == 0x48 || b == 0x49));
}

// The first position from p on (at most limit) whose byte can start a field:
// findX86Field finds nothing at the positions leapt over.
inline uint64_t nextX86FieldStart(const uint8_t *base, uint64_t p, uint64_t limit, bool withIpRelative)
{
#ifdef __SSE2__
    const __m128i lowBitClear = _mm_set1_epi8(char(0xFE));
    const __m128i branch = _mm_set1_epi8(char(0xE8)), twoByte = _mm_set1_epi8(0x0F);
    const __m128i indirect = _mm_set1_epi8(char(withIpRelative ? 0xFF : 0xE8));
    const __m128i rex = _mm_set1_epi8(char(withIpRelative ? 0x48 : 0xE8));
    for (; p + 16 <= limit; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + p));
        const __m128i pairs = _mm_and_si128(v, lowBitClear); // E8/E9, 48/49
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(pairs, branch), _mm_cmpeq_epi8(pairs, rex)),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, twoByte), _mm_cmpeq_epi8(v, indirect)));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0)
            return p + uint64_t(__builtin_ctz(unsigned(mask)));
    }
#endif
    while (p < limit && !canStartX86Field(base[p], withIpRelative))
        ++p;
    return p;
}

// Where a scan stops when recording a location failed (out of memory).
constexpr uint64_t kScanFailed = UINT64_MAX;

// Bytes of the scanned range that are not scanned: when the scan reaches
// `start` it goes on `length` bytes later (none by default).
struct ScanGap {
    uint64_t start = UINT64_MAX;
    uint64_t length = 0;
};

// The scan of the code bytes [base, base + size) for x86 relative references,
// one for every x86 reader. It leaps over bytes that cannot start a field
// (sixteen at a time where SSE2 is there), but not over the gap's start;
// at each other position the first matching pattern gives a candidate
// field, and `onCandidate(position, fieldPosition, fieldValue, kind)`
// decides and returns where the scan goes on: fieldPosition + 4 when it
// recorded a location, position + 1 when it did not, kScanFailed to stop
// with failure.
template <class OnCandidate>
bool scanX86Rel32(const uint8_t *base, uint64_t size, bool withIpRelative, OnCandidate onCandidate,
                  ScanGap gap = ScanGap())
{
    for (uint64_t p = 0; p < size;) {
        p = nextX86FieldStart(base, p, p < gap.start && gap.start < size ? gap.start : size, withIpRelative);
        if (p == gap.start && gap.length != 0) {
            p += gap.length;
            continue;
        }
        if (p >= size)
            break;
        const X86Field field = findX86Field(base + p, static_cast<size_t>(size - p), withIpRelative);
        if (field.kind == X86_FIELD_NONE) {
            ++p;
            continue;
        }
        const uint64_t fieldPosition = p + field.offset;
        p = onCandidate(p, fieldPosition, readUint32(base + fieldPosition), field.kind);
        if (p == kScanFailed)
            return false;
    }
    return true;
}

// Constructs the readers in detection order and returns the first that
// accepts the range, or null.
std::unique_ptr<Disassembler> detectDisassembler(const uint8_t *bytes, size_t length);

// The readers in detection order: each entry's class name and a factory that
// constructs the reader on a range (null when out of memory).
struct DisassemblerFactory {
    const char *name; // "DisassemblerWin32X86", ...
    std::unique_ptr<Disassembler> (*make)(const uint8_t *bytes, size_t length);
};
constexpr int kDisassemblerCount = 6;
extern const DisassemblerFactory kDisassemblers[kDisassemblerCount];

// The reader at a place of the detection order, not having looked at the
// range yet (for tools that report why each one rejects); null outside it.
std::unique_ptr<Disassembler> makeDisassembler(int detectionIndex, const uint8_t *bytes, size_t length);
// The class name of the reader at that place, "" outside it.
const char *disassemblerName(int detectionIndex);

// STATUS_OK with the listing of the detected reader's kind,
// STATUS_NOT_EXECUTABLE when no reader accepts, STATUS_DISASSEMBLY_FAILED
// when the accepting reader's disassembly fails.
PatchStatus parseDetectedExecutable(const uint8_t *bytes, size_t length, std::unique_ptr<AssemblyListing> *listing);

} // namespace vm3patching
