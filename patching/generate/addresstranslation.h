#pragma once
// Translating the addresses held in a new program's plain bytes into the old
// program's. Tables of code addresses that the readers leave as bytes (unwind
// tables, export tables, debug data) change wherever code moved, so exact
// matches against the old bytes are rare and the difference search loses
// their alignment. With every address translated through the labels that
// were paired, such tables read like the old ones, and the search finds
// them; the difference itself is still taken from the real bytes.
#include "growablearray.h"

#include <cstddef>
#include <cstdint>

namespace vm3patching {

class AssemblyListing;
class EncodedProgram;
class LabelTable;
struct UnwindIndex;

// Bytes of the old file that stand in for the new file's bytes at newOffset
// in the search: count bytes from oldOffset.
struct FieldCopy {
    size_t newOffset;
    size_t oldOffset;
    size_t count;
};

class AddressTranslation
{
public:
    // The address pairs of the labels of newer that carry an index of the
    // old program's tables (as numberLabelsLike left them), those of the
    // PE exports of the same name (what they export and their names), and
    // those that follow in 64-bit PE files' runtime function tables (the end
    // and unwind information of functions whose starts were paired). False
    // when memory runs out.
    bool build(const EncodedProgram &older, const AssemblyListing &newer, const uint8_t *oldFile = nullptr,
               size_t oldLength = 0, const uint8_t *newFile = nullptr, size_t newLength = 0);

    // Copies bytes[0..length) to out (not overlapping), replacing each 32-bit
    // little-endian value that is a paired new label's address by the old
    // label's address, and each that is the image base plus an address a
    // little after a paired new label by the same place after the old label.
    void translate(const uint8_t *bytes, size_t length, uint32_t imageBase, uint8_t *out) const;

    // For each entry of the new file's unwind search table whose function
    // start translates to one that the old table lists, copies gets that
    // old entry to stand in for it, and (with frames) the fields of the
    // function's frame description that the old description's values may
    // stand in for: the entries and frames of functions that only moved then
    // read as they did, and the search aligns tables where every value
    // changed by the move. False when memory runs out.
    bool translateUnwindIndex(const uint8_t *oldFile, const UnwindIndex &oldIndex, const uint8_t *newFile,
                              const UnwindIndex &newIndex, bool frames, GrowableArray<FieldCopy> *copies) const;

private:
    struct Pair {
        uint32_t newer;
        uint32_t older;
    };
    void sortPairs();
    bool addLabelPairs(const LabelTable &table, const GrowableArray<uint32_t> &oldRvas);
    bool addPairs(const GrowableArray<Pair> &found);
    bool addExportPairs(const uint8_t *oldFile, size_t oldLength, const uint8_t *newFile, size_t newLength);
    bool addUnwindPairs(const uint8_t *oldFile, size_t oldLength, const uint8_t *newFile, size_t newLength);
    bool translated(uint32_t value, uint32_t reach, uint32_t *result) const;
    static bool translateFrame(const uint8_t *oldFile, const UnwindIndex &oldIndex, uint32_t oldFrame,
                               const uint8_t *newFile, const UnwindIndex &newIndex, uint32_t newFrame,
                               GrowableArray<FieldCopy> *copies);

    GrowableArray<Pair> m_pairs; // ascending new address
};

} // namespace vm3patching
