#pragma once

#include <cstdint>
#include <memory>

namespace vm3patching {
// Numbering the labels of a new executable after those of the old one. The
// applier numbers the old program's labels in address order; the new
// program, which the patch carries as a difference against it, may number
// its labels freely. A new label whose code corresponds to an old label's
// takes that label's index, so references in code that did not change (even
// if it moved) encode to the same indexes on both sides and the difference
// between the programs costs nothing for them.

class AssemblyListing;
class EncodedProgram;

// Renumbers both label tables of newer. Correspondence comes from the
// byte-level matches of the two listings (references replaced by tokens):
// a new label referenced where the matched old code references an old
// label, or whose address lies in code matched to an old label's address,
// is voted that old label; each old label goes to the new label with the
// most votes. Unpaired new labels between two paired ones take the unpaired
// old indexes between theirs when there are as many; the labels still left
// without a counterpart take the indexes after the old table's, in address
// order. False when memory runs out; newer's labels
// then still carry distinct indexes.
bool numberLabelsLike(const AssemblyListing &older, AssemblyListing *newer);

// numberLabelsLike in steps, so that the listings need not be kept while
// the matching runs: each side is taken from its listing (its bytes and
// label tables are copied), the sides are matched, and the new labels of a
// listing of the same new executable (the one taken or one made again from
// the same bytes) are renumbered. On a 69 MB library the two listings would
// hold 180 MB beside the 225 MB index of the matching. Each step is false
// when memory runs out.
class LabelMatching
{
public:
    LabelMatching();
    ~LabelMatching();
    LabelMatching(const LabelMatching &) = delete;
    LabelMatching &operator=(const LabelMatching &) = delete;

    bool takeOlder(const AssemblyListing &older);
    bool takeNewer(const AssemblyListing &newer);
    // Frees what was taken.
    bool match();
    bool renumber(AssemblyListing *newer) const;

private:
    struct Side;
    struct Result;
    static bool take(const AssemblyListing &listing, std::unique_ptr<Side> *side);
    // One pass; *agreement (when asked for): the share of the new references
    // whose pairing the matched code confirms.
    bool matchOnce(double *agreement);

    std::unique_ptr<Side> m_older, m_newer;
    std::unique_ptr<Result> m_result; // null when there was nothing to match
};

// Sets the entries of newerProgram's label tables that no label of newer
// uses (old labels without a counterpart) so that the difference between
// neighbouring entries is the old program's: the delta-coded tables then
// agree wherever the code only moved. False when memory runs out.
bool alignUnusedEntries(const EncodedProgram &olderProgram, const AssemblyListing &newer, EncodedProgram *newerProgram);

} // namespace vm3patching
