// patch_breakdown OLD NEW [--fast]: where the bytes of an ensemble patch's
// element difference go. The difference from the old to the new elements'
// programs is found as make-patch finds it; its copied, diff and extra bytes
// and control triples are then attributed to the streams of the new program
// (and the copied bytes of PE and ELF elements to the sections they come
// from).
// Costs are marginal: how much smaller the compressed diff or extra stream
// gets without an area's bytes; the control stream is shared out by triples.
// A developer aid for choosing what to improve; not part of any product.
#include "assemblylisting.h"
#include "differencewriter.h"
#include "disassembler.h"
#include "ensemblepatchwriter.h"
#include "lzma2blockwriter.h"
#include "patchstatus.h"
#include "streams.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace vm3patching;

namespace {

const char *const kStreamNames[] = {"origins",    "ops",        "copy_bytes",  "abs32_ix", "rel32_ix",
                                    "abs32 rvas", "rel32 rvas", "copy_counts", "stream 8", "stream 9"};

bool readFile(const char *path, std::vector<uint8_t> *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// A section of an element: [start, start + size) of its addresses (PE) or
// of its file offsets (ELF).
struct Section {
    std::string name;
    uint64_t start;
    uint64_t size;
};

// The section table of a PE file (empty for anything else).
std::vector<Section> peSections(const uint8_t *bytes, size_t length)
{
    std::vector<Section> sections;
    if (length < 64 || bytes[0] != 'M' || bytes[1] != 'Z')
        return sections;
    const size_t pe = readUint32(bytes + 60);
    if (pe + 24 > length || std::memcmp(bytes + pe, "PE\0\0", 4) != 0)
        return sections;
    const size_t count = readUint16(bytes + pe + 6);
    const size_t optional = readUint16(bytes + pe + 20);
    for (size_t i = 0, at = pe + 24 + optional; i < count && at + 40 <= length; ++i, at += 40) {
        const char *name = reinterpret_cast<const char *>(bytes + at);
        sections.push_back(
            {std::string(name, strnlen(name, 8)), readUint32(bytes + at + 12), readUint32(bytes + at + 8)});
    }
    return sections;
}

// The sections of a 64-bit ELF file that have file bytes, by file offset,
// named from its section name table (empty for anything else).
std::vector<Section> elfSections(const uint8_t *bytes, size_t length)
{
    std::vector<Section> sections;
    if (length < 64 || std::memcmp(bytes, "\177ELF", 4) != 0 || bytes[4] != 2)
        return sections;
    const uint64_t table = readUint64(bytes + 40);
    const size_t entry = readUint16(bytes + 58), count = readUint16(bytes + 60), names = readUint16(bytes + 62);
    if (entry != 64 || table > length || count > (length - table) / 64 || names >= count)
        return sections;
    const uint8_t *nameTable = bytes + table + names * 64;
    const uint64_t nameStart = readUint64(nameTable + 24), nameSize = readUint64(nameTable + 32);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *header = bytes + table + i * 64;
        const uint32_t type = readUint32(header + 4), name = readUint32(header);
        const uint64_t offset = readUint64(header + 24), size = readUint64(header + 32);
        if (type == 8 || size == 0 || nameStart > length || nameSize > length - nameStart || name >= nameSize)
            continue;
        const char *text = reinterpret_cast<const char *>(bytes + nameStart + name);
        sections.push_back({std::string(text, strnlen(text, nameSize - name)), offset, size});
    }
    return sections;
}

// Names the areas of the new side: each byte of the serialised programs gets
// the index of its area's name.
class Areas
{
public:
    uint16_t id(const std::string &name)
    {
        auto it = m_ids.find(name);
        if (it != m_ids.end())
            return it->second;
        names.push_back(name);
        return m_ids[name] = uint16_t(names.size() - 1);
    }

    std::vector<std::string> names;
    std::vector<uint16_t> of; // per byte

private:
    std::map<std::string, uint16_t> m_ids;
};

size_t varintLength(size_t value)
{
    size_t n = 1;
    for (; value >= 0x80; value >>= 7)
        ++n;
    return n;
}

// The copied bytes of one element, by section: marks them in areas from
// `at` on and returns how many bytes its chunk of the copy_bytes stream
// takes.
size_t markCopyBytes(const uint8_t *element, size_t length, size_t at, Areas &areas)
{
    std::unique_ptr<AssemblyListing> listing;
    if (parseDetectedExecutable(element, length, &listing) != STATUS_OK || TrimLabels(listing.get()) != STATUS_OK)
        return 0;
    // PE sections are found by address, ELF sections by file offset (the
    // ELF readers emit the whole file in order, code sections included).
    std::vector<Section> sections = peSections(element, length);
    const bool byOffset = sections.empty();
    if (byOffset)
        sections = elfSections(element, length);
    std::vector<uint16_t> ids;
    for (const Section &s : sections)
        ids.push_back(areas.id("copy_bytes " + s.name));
    const uint16_t outside = areas.id(sections.empty() ? "copy_bytes" : "copy_bytes headers");
    std::vector<uint16_t> marks;
    // Marks count bytes from place on, a section's run at a time.
    auto mark = [&](uint64_t place, uint64_t count) {
        while (count > 0) {
            uint64_t run = count;
            uint16_t id = outside;
            for (size_t k = 0; k < sections.size(); ++k) {
                const Section &s = sections[k];
                if (place - s.start < s.size) {
                    id = ids[k];
                    run = std::min(run, s.start + s.size - place);
                    break;
                }
                if (s.start > place)
                    run = std::min(run, s.start - place);
            }
            marks.insert(marks.end(), run, id);
            place += run;
            count -= run;
        }
    };
    uint32_t address = 0;
    uint64_t offset = 0;
    for (size_t i = 0; i < listing->instructionCount(); ++i) {
        const Instruction &instruction = listing->instruction(i);
        switch (instruction.kind()) {
        case INSTRUCTION_ORIGIN:
            address = instruction.address();
            break;
        case INSTRUCTION_BYTE:
        case INSTRUCTION_BYTES:
            if (instruction.kind() == INSTRUCTION_BYTES)
                offset = uint64_t(instruction.bytes() - element);
            mark(byOffset ? offset : address, instruction.count());
            address += instruction.count();
            offset += instruction.count();
            break;
        case INSTRUCTION_REL32_ARM:
            address += instruction.count();
            offset += instruction.count();
            break;
        case INSTRUCTION_REL32:
        case INSTRUCTION_ABS32:
            address += 4;
            offset += 4;
            break;
        default:
            break;
        }
    }
    const size_t header = varintLength(marks.size());
    for (size_t i = 0; i < marks.size() && at + header + i < areas.of.size(); ++i)
        areas.of[at + header + i] = marks[i];
    return header + marks.size();
}

size_t compressedSize(const uint8_t *bytes, size_t length, bool fast)
{
    ByteSink out;
    writeLzma2Block(bytes, length, out, 2u << 20, ProgressSpan(), fast ? Lzma2Effort::Fastest : Lzma2Effort::Strongest,
                    Lzma2Content::Difference);
    return out.length();
}

struct AreaStats {
    size_t bytes = 0, copied = 0, nonzero = 0, extra = 0, triples = 0;
    double diffCost = 0, extraCost = 0, controlCost = 0;
};

} // namespace

int main(int argc, char **argv)
{
    const bool fast = argc == 4 && std::strcmp(argv[3], "--fast") == 0;
    std::vector<uint8_t> oldFile, newFile;
    if ((argc != 3 && !fast) || !readFile(argv[1], &oldFile) || !readFile(argv[2], &newFile)) {
        std::fprintf(stderr, "usage: patch_breakdown OLD NEW [--fast]\n");
        return 2;
    }
    ByteSink older, newer, search;
    GrowableArray<ExecutableElement> elements;
    if (!writeElementPrograms(oldFile.data(), oldFile.size(), newFile.data(), newFile.size(), &older, &newer, &search,
                              &elements)) {
        std::fprintf(stderr, "patch_breakdown: the elements could not be transformed\n");
        return 1;
    }
    ByteSourceSet set;
    if (!set.init(newer.data(), newer.length()))
        return 1;

    Areas areas;
    areas.of.assign(newer.length(), areas.id("set header"));
    for (uint32_t j = 0; j < set.count(); ++j) {
        const size_t from = size_t(set.source(j).start() - newer.data());
        std::fill(areas.of.begin() + from, areas.of.begin() + from + set.source(j).length(), areas.id(kStreamNames[j]));
    }
    size_t copyAt = size_t(set.source(2).start() - newer.data());
    for (const ExecutableElement &e : elements)
        copyAt += markCopyBytes(newFile.data() + e.offset, e.length, copyAt, areas);

    GrowableArray<MatchedRun> runs;
    if (!findElementRuns(older, newer, search, &runs))
        return 1;

    // The three streams as the writer makes them, each byte's area beside it.
    std::vector<uint8_t> diff, extra;
    ByteSink control;
    std::vector<uint16_t> diffArea, extraArea;
    std::vector<AreaStats> stats(areas.names.size());
    for (uint16_t a : areas.of)
        ++stats[a].bytes;
    size_t at = 0, oldAt = 0;
    for (size_t r = 0; r <= runs.size(); ++r) {
        const size_t start = r < runs.size() ? runs[r].newStart : newer.length();
        for (; at < start; ++at) {
            extra.push_back(newer.data()[at]);
            extraArea.push_back(areas.of[at]);
            ++stats[areas.of[at]].extra;
        }
        if (r == runs.size())
            break;
        const MatchedRun &run = runs[r];
        ++stats[areas.of[run.newStart]].triples;
        const size_t next = r + 1 < runs.size() ? runs[r + 1].newStart : newer.length();
        if (!control.appendSignedVarint32(int32_t(int64_t(run.oldStart) - int64_t(oldAt))) ||
            !control.appendSignedVarint32(int32_t(run.length)) ||
            !control.appendSignedVarint32(int32_t(int64_t(next) - int64_t(run.newStart + run.length))))
            return 1;
        oldAt = run.oldStart + run.length;
        for (uint32_t i = 0; i < run.length; ++i, ++at) {
            const uint8_t d = uint8_t(newer.data()[at] - older.data()[run.oldStart + i]);
            diff.push_back(d);
            diffArea.push_back(areas.of[at]);
            ++stats[areas.of[at]].copied;
            stats[areas.of[at]].nonzero += d != 0;
        }
    }

    const size_t diffSize = compressedSize(diff.data(), diff.size(), fast);
    const size_t extraSize = compressedSize(extra.data(), extra.size(), fast);
    const size_t controlSize = compressedSize(control.data(), control.length(), fast);
    for (size_t a = 0; a < stats.size(); ++a) {
        AreaStats &s = stats[a];
        s.controlCost = runs.empty() ? 0 : double(controlSize) * s.triples / runs.size();
        if (s.nonzero) {
            std::vector<uint8_t> without = diff;
            for (size_t i = 0; i < without.size(); ++i) {
                if (diffArea[i] == a)
                    without[i] = 0;
            }
            s.diffCost = double(diffSize) - double(compressedSize(without.data(), without.size(), fast));
        }
        if (s.extra) {
            std::vector<uint8_t> without;
            for (size_t i = 0; i < extra.size(); ++i) {
                if (extraArea[i] != a)
                    without.push_back(extra[i]);
            }
            s.extraCost = double(extraSize) - double(compressedSize(without.data(), without.size(), fast));
        }
    }

    std::printf("old programs %zu bytes, new programs %zu bytes, %zu copied runs\n", older.length(), newer.length(),
                runs.size());
    std::printf("compressed: control %zu, diff %zu, extra %zu (total %zu)%s\n\n", controlSize, diffSize, extraSize,
                controlSize + diffSize + extraSize, fast ? " at the fastest preset" : "");
    std::printf("%-22s %10s %10s %9s %9s %8s %9s %9s %9s\n", "area", "bytes", "copied", "diff!=0", "extra", "triples",
                "diff B", "extra B", "control B");
    for (size_t a = 0; a < stats.size(); ++a) {
        const AreaStats &s = stats[a];
        std::printf("%-22s %10zu %10zu %9zu %9zu %8zu %9.0f %9.0f %9.0f\n", areas.names[a].c_str(), s.bytes, s.copied,
                    s.nonzero, s.extra, s.triples, s.diffCost, s.extraCost, s.controlCost);
    }
    return 0;
}
