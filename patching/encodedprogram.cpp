/*
 * Builds, stores and replays a program made of ops plus separate operand arrays: origins, copy
 * counts and copy bytes, abs32 and rel32 label indexes, and two label tables that give each index
 * its address. The add methods keep the nth op of each kind paired with the nth operand of its
 * array. writeEncodedProgram and readEncodedProgram move the arrays through numbered streams,
 * handling the ops and copies on a background job, and reading accepts only streams that are
 * consumed exactly. ProgramAssembler then replays the ops to regenerate the bytes, records abs32
 * positions, and writes a relocation table ahead of the bytes that followed its marker op.
 */
#include "encodedprogram.h"

#include "armbranch.h"
#include "backgroundjob.h"
#include "patchstatus.h"
#include "relocationtypes.h"
#include "streams.h"

#include <algorithm>
#include <new>

namespace vm3patching {

namespace {

// Marks table slots that no label was defined for, until fillGaps replaces them.
const uint32_t kUnassigned = 0xFFFFFFFFu;

bool defineEntry(GrowableArray<uint32_t> *table, uint32_t index, uint32_t address)
{
    // Growing fills new slots with the marker; defining an index again overwrites it.
    if (!table->growTo(static_cast<size_t>(index) + 1, kUnassigned))
        return false;
    (*table)[index] = address;
    return true;
}

void fillGaps(GrowableArray<uint32_t> *table)
{
    // Each gap takes the previous slot's address, and a gap at the start takes 0; working left to
    // right, runs chain, so [gap, 0x10, gap, gap] becomes [0, 0x10, 0x10, 0x10].
    for (size_t i = 0; i < table->size(); ++i) {
        if ((*table)[i] == kUnassigned)
            (*table)[i] = i ? (*table)[i - 1] : 0;
    }
}

// Appends an op with its operand, both or neither.
bool pushWithOperand(GrowableArray<uint32_t> *ops, uint32_t op, GrowableArray<uint32_t> *operands, uint32_t operand)
{
    // The operand goes first so that, if the op cannot be added, popping the operand keeps the op
    // and operand arrays paired.
    if (!operands->push(operand))
        return false;
    if (ops->push(op))
        return true;
    operands->popBack();
    return false;
}

} // namespace

bool EncodedProgram::defineAbs32Label(uint32_t index, uint32_t address)
{
    return defineEntry(&m_abs32Rvas, index, address);
}

bool EncodedProgram::defineRel32Label(uint32_t index, uint32_t address)
{
    return defineEntry(&m_rel32Rvas, index, address);
}

// After this, every index below each table's size has an address.
void EncodedProgram::endLabels()
{
    fillGaps(&m_abs32Rvas);
    fillGaps(&m_rel32Rvas);
}

bool EncodedProgram::addOrigin(uint32_t address)
{
    return pushWithOperand(&m_ops, OP_ORIGIN, &m_origins, address);
}

bool EncodedProgram::addCopy(uint32_t count, const uint8_t *bytes)
{
    // Adjacent copies merge into one, so a run emitted byte by byte encodes
    // the same as the run emitted at once.
    if (!m_ops.empty() && m_ops.back() == OP_COPY1) {
        // A single byte carries no count, so it is first turned into a counted copy of 1; for
        // example, COPY1 followed by a 3-byte copy ends as one COPY of 4.
        if (!m_copyCounts.push(1))
            return false;
        m_ops.back() = OP_COPY;
    }
    if (!m_ops.empty() && m_ops.back() == OP_COPY) {
        if (!m_copyBytes.append(bytes, count))
            return false;
        m_copyCounts.back() += count;
        return true;
    }
    // The bytes go first and are taken back if the op cannot be added, so the copy bytes always
    // match the counts.
    if (!m_copyBytes.append(bytes, count))
        return false;
    // A lone byte uses COPY1 and stores no count.
    if (count == 1 ? m_ops.push(OP_COPY1) : pushWithOperand(&m_ops, OP_COPY, &m_copyCounts, count))
        return true;
    m_copyBytes.popBack(count);
    return false;
}

bool EncodedProgram::addAbs32(uint32_t index)
{
    return pushWithOperand(&m_ops, OP_ABS32, &m_abs32Ix, index);
}

bool EncodedProgram::addRel32(uint32_t index)
{
    return pushWithOperand(&m_ops, OP_REL32, &m_rel32Ix, index);
}

bool EncodedProgram::addRel32Arm(uint16_t op, uint32_t index)
{
    // ARM branch ops take their index from the rel32 index array, which is where the assembler's
    // armBranch reads it.
    return pushWithOperand(&m_ops, op, &m_rel32Ix, index);
}

// ---- Serialising -----------------------------------------------------------

namespace {

// The writer and reader share these stream numbers; the image base and the origins share stream 0,
// base first.
enum ProgramStream {
    STREAM_BASE_AND_ORIGINS = 0,
    STREAM_OPS = 1,
    STREAM_COPY_BYTES = 2,
    STREAM_ABS32_IX = 3,
    STREAM_REL32_IX = 4,
    STREAM_ABS32_RVAS = 5,
    STREAM_REL32_RVAS = 6,
    STREAM_COPY_COUNTS = 7,
    // Nothing is written to this stream, and reading requires it to be consumed, so it must stay
    // empty.
    STREAM_EMPTY = 8,
    STREAM_COUNT_READ = 9, // streams a program occupies; the tenth is not examined
};

// The count, then each value, all as varints.
bool writeArray(ByteSink &sink, const GrowableArray<uint32_t> &array)
{
    if (!sink.appendSizeVarint32(array.size()))
        return false;
    for (uint32_t value : array) {
        if (!sink.appendVarint32(value))
            return false;
    }
    return true;
}

bool writeDeltaArray(ByteSink &sink, const GrowableArray<uint32_t> &array)
{
    if (!sink.appendSizeVarint32(array.size()))
        return false;
    uint32_t previous = 0;
    for (uint32_t value : array) {
        // Differences wrap as uint32: [0x1000, 0x1004, 0x1010] is written as 0x1000, 4, 0xC, and
        // an unsorted array still round-trips because reading wraps the same way.
        if (!sink.appendVarint32(value - previous))
            return false;
        previous = value;
    }
    return true;
}

bool writeBytes(ByteSink &sink, const GrowableArray<uint8_t> &bytes)
{
    // The count as a varint, then the raw bytes.
    return sink.appendSizeVarint32(bytes.size()) && sink.append(bytes.data(), bytes.size());
}

// Reads an element count and reserves room for it. Every element takes at
// least one byte, so a count beyond the bytes left cannot be read and fails
// before any memory is asked for.
template <typename T>
bool readCount(ByteSource &source, GrowableArray<T> *array, uint32_t *count)
{
    return source.readVarint32(*count) && *count <= source.remaining() && array->reserve(*count);
}

bool readArray(ByteSource &source, GrowableArray<uint32_t> *array)
{
    uint32_t count = 0;
    if (!readCount(source, array, &count))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        if (!source.readVarint32(value))
            return false;
        array->push(value);
    }
    return true;
}

bool readDeltaArray(ByteSource &source, GrowableArray<uint32_t> *array)
{
    uint32_t count = 0;
    if (!readCount(source, array, &count))
        return false;
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t delta = 0;
        if (!source.readVarint32(delta))
            return false;
        // Sums wrap as uint32, undoing writeDeltaArray.
        value += delta;
        array->push(value);
    }
    return true;
}

bool readBytes(ByteSource &source, GrowableArray<uint8_t> *bytes)
{
    uint32_t count = 0;
    if (!readCount(source, bytes, &count))
        return false;
    // readCount has already checked that count is within the bytes left, so the copy stays inside
    // the source.
    const bool ok = bytes->append(source.current(), count);
    source.skip(count);
    return ok;
}

} // namespace

PatchStatus writeEncodedProgram(const EncodedProgram &program, ByteSinkSet *sinks)
{
    // The streams are independent: the ops, copy counts and copy bytes (most
    // of a large program) are written on a second thread beside the rest.
    // Every step is attempted, even after one failed.
    auto writeOpsAndCopies = [&] {
        ByteSink &ops = sinks->sink(STREAM_OPS);
        // Room for at least one byte per op, plus up to 5 bytes for the count's varint, is
        // reserved up front.
        bool ok = ops.reserve(ops.length() + program.m_ops.size() + 5) && writeArray(ops, program.m_ops);
        ok &= writeArray(sinks->sink(STREAM_COPY_COUNTS), program.m_copyCounts);
        ok &= writeBytes(sinks->sink(STREAM_COPY_BYTES), program.m_copyBytes);
        return ok;
    };
    BackgroundJob<decltype(writeOpsAndCopies)> opsAndCopies(writeOpsAndCopies);
    // Only the low 32 bits of the image base are kept, written before the origins so that stream 0
    // reads back base first.
    bool ok = sinks->sink(STREAM_BASE_AND_ORIGINS).appendVarint32(static_cast<uint32_t>(program.m_imageBase));
    ok &= writeDeltaArray(sinks->sink(STREAM_ABS32_RVAS), program.m_abs32Rvas);
    ok &= writeDeltaArray(sinks->sink(STREAM_REL32_RVAS), program.m_rel32Rvas);
    ok &= writeArray(sinks->sink(STREAM_BASE_AND_ORIGINS), program.m_origins);
    ok &= writeArray(sinks->sink(STREAM_ABS32_IX), program.m_abs32Ix);
    ok &= writeArray(sinks->sink(STREAM_REL32_IX), program.m_rel32Ix);
    // The background job is waited for before the status is formed.
    ok &= opsAndCopies.result();
    return ok ? STATUS_OK : STATUS_STREAM_ERROR;
}

PatchStatus readEncodedProgram(ByteSourceSet *sources, std::unique_ptr<EncodedProgram> *program)
{
    // Cleared first so that any failure leaves no program.
    program->reset();
    // Fewer than nine streams cannot hold a program; extra streams are ignored.
    if (sources->count() < STREAM_COUNT_READ)
        return STATUS_PROGRAM_UNREADABLE;
    std::unique_ptr<EncodedProgram> read(new (std::nothrow) EncodedProgram);
    if (!read)
        return STATUS_PROGRAM_UNREADABLE;
    // As in writing, the ops and copies are read on a second thread.
    auto readOpsAndCopies = [&] {
        // Unlike writing, reading stops at the first failure within each thread.
        return readArray(sources->source(STREAM_OPS), &read->m_ops) &&
               readArray(sources->source(STREAM_COPY_COUNTS), &read->m_copyCounts) &&
               readBytes(sources->source(STREAM_COPY_BYTES), &read->m_copyBytes);
    };
    BackgroundJob<decltype(readOpsAndCopies)> opsAndCopies(readOpsAndCopies);
    uint32_t imageBase = 0;
    const bool ok = sources->source(STREAM_BASE_AND_ORIGINS).readVarint32(imageBase) &&
                    readDeltaArray(sources->source(STREAM_ABS32_RVAS), &read->m_abs32Rvas) &&
                    readDeltaArray(sources->source(STREAM_REL32_RVAS), &read->m_rel32Rvas) &&
                    readArray(sources->source(STREAM_BASE_AND_ORIGINS), &read->m_origins) &&
                    readArray(sources->source(STREAM_ABS32_IX), &read->m_abs32Ix) &&
                    readArray(sources->source(STREAM_REL32_IX), &read->m_rel32Ix);
    // The job's result is taken first, so the job is always waited for before the partly read
    // program can go away.
    if (!opsAndCopies.result() || !ok)
        return STATUS_PROGRAM_UNREADABLE;
    // Every examined stream must be read to its end; any trailing byte, including one in the empty
    // stream, makes the program unreadable.
    for (uint32_t i = 0; i < STREAM_COUNT_READ; ++i) {
        if (!sources->source(i).fullyConsumed())
            return STATUS_PROGRAM_UNREADABLE;
    }
    // The caller's program is replaced only when everything has succeeded.
    read->m_imageBase = imageBase;
    *program = std::move(read);
    return STATUS_OK;
}

// ---- Assembling ------------------------------------------------------------

namespace {

// The next element of an operand array.
class Operands
{
public:
    // Holds a reference, so the array must outlive the cursor; next fails once every element has
    // been taken.
    explicit Operands(const GrowableArray<uint32_t> &array) : m_array(array) {}
    bool next(uint32_t *value)
    {
        if (m_next == m_array.size())
            return false;
        *value = m_array[m_next++];
        return true;
    }
    bool consumed() const { return m_next == m_array.size(); }

private:
    const GrowableArray<uint32_t> &m_array;
    size_t m_next = 0;
};

// The entries of a table in their regenerated order: ascending, except that
// the last entry stays at the end.
void orderRelocations(GrowableArray<uint32_t> *relocations)
{
    // For example, [0x30, 0x10, 0x20, 0x5] becomes [0x10, 0x20, 0x30, 0x5].
    if (relocations->size() > 1)
        std::sort(relocations->begin(), relocations->end() - 1);
}

bool writePeBlock(ByteSink *sink, uint32_t page, GrowableArray<uint16_t> *entries)
{
    // An odd count gets a zero entry so the block size is a multiple of 4; for example, 3 entries
    // become 4 and the block is 16 bytes.
    if (entries->size() % 2 && !entries->push(0))
        return false;
    if (!sink->appendUint32(page) || !sink->appendUint32(static_cast<uint32_t>(8 + 2 * entries->size())))
        return false;
    for (uint16_t entry : *entries) {
        if (!sink->appendUint16(entry))
            return false;
    }
    // Emptied so that the caller can collect the next page's entries.
    entries->clear();
    return true;
}

// A block is written each time the 4 KiB page changes, so only consecutive addresses in one page
// share a block; 0x1004, 0x1010, 0x2008 give a 0x1000 block of two entries and a 0x2000 block of
// one entry plus padding.
bool writePeRelocations(ByteSink *sink, const GrowableArray<uint32_t> &relocations, uint32_t type)
{
    GrowableArray<uint16_t> entries;
    uint32_t page = 0;
    for (uint32_t address : relocations) {
        const uint32_t entryPage = address & 0xFFFFF000u;
        if (entryPage != page) {
            if (!entries.empty() && !writePeBlock(sink, page, &entries))
                return false;
            page = entryPage;
        }
        // Each entry holds the type in its top 4 bits and the offset within the page in its low 12
        // bits.
        if (!entries.push(static_cast<uint16_t>((type << 12) | (address & 0xFFF))))
            return false;
    }
    // With no entries at all there is no block to write.
    return entries.empty() || writePeBlock(sink, page, &entries);
}

bool writeElfRelocations(ByteSink *sink, const GrowableArray<uint32_t> &relocations, uint32_t type)
{
    // Eight bytes per relocation, address then type, reserved at once.
    if (!sink->reserve(sink->length() + 8 * relocations.size()))
        return false;
    for (uint32_t address : relocations) {
        if (!sink->appendUint32(address) || !sink->appendUint32(type))
            return false;
    }
    return true;
}

} // namespace

// Replays a program's ops into a sink. m_address follows the address of the next byte written and
// is set by origin ops. After a relocation table op, output goes to a temporary sink; at the end,
// the table built from the recorded abs32 positions is written, followed by the temporary bytes,
// so the table sits where its marker was.
class ProgramAssembler
{
public:
    ProgramAssembler(EncodedProgram *program, ByteSink *sink)
        : m_program(*program), m_sink(sink), m_out(sink), m_origins(program->m_origins),
          m_copyCounts(program->m_copyCounts), m_abs32Ix(program->m_abs32Ix), m_rel32Ix(program->m_rel32Ix)
    {}

    bool run()
    {
        // Cleared so that abs32 positions from an earlier run are not kept.
        m_program.m_abs32Relocations.clear();
        for (uint32_t op : m_program.m_ops) {
            if (!runOp(op))
                return false;
        }
        if (m_pePending) {
            // With the table in place, the bytes held back since the marker follow it.
            orderRelocations(&m_program.m_abs32Relocations);
            if (!writePeRelocations(m_sink, m_program.m_abs32Relocations, m_peType) || !m_sink->appendSink(m_temporary))
                return false;
        }
        if (m_elfType) {
            orderRelocations(&m_program.m_abs32Relocations);
            if (!writeElfRelocations(m_sink, m_program.m_abs32Relocations, m_elfType) ||
                !m_sink->appendSink(m_temporary))
                return false;
        }
        // A program only assembles if every copy count, copy byte and label index was used;
        // leftovers fail it.
        return m_copyCounts.consumed() && m_copyByte == m_program.m_copyBytes.size() && m_abs32Ix.consumed() &&
               m_rel32Ix.consumed();
    }

private:
    bool runOp(uint32_t op)
    {
        uint32_t value = 0;
        switch (op) {
        case OP_ORIGIN:
            if (!m_origins.next(&value))
                return false;
            // An origin only moves the address; it writes nothing.
            m_address = value;
            return true;
        case OP_COPY:
            return m_copyCounts.next(&value) && copy(value);
        case OP_COPY1:
            return copy(1);
        case OP_REL32:
            if (!m_rel32Ix.next(&value) || value >= m_program.m_rel32Rvas.size())
                return false;
            // The inverse of the disassembler: target 0x1004 written at 0x1010 gives 0x1004 - 4 -
            // 0x1010 = 0xFFFFFFF0.
            return write32(m_program.m_rel32Rvas[value] - 4 - m_address);
        case OP_ABS32:
            if (!m_abs32Ix.next(&value) || value >= m_program.m_abs32Rvas.size())
                return false;
            // The field's own address is recorded as a table entry before the value is written.
            if (!m_program.m_abs32Relocations.push(m_address))
                return false;
            // For example, label address 0x1234 with image base 0x00400000 writes 0x00401234.
            return write32(m_program.m_abs32Rvas[value] + static_cast<uint32_t>(m_program.m_imageBase));
        case OP_PE_RELOCS:
        case OP_PE64_RELOCS:
            // A second table op of the same family fails the program.
            if (m_pePending)
                return false;
            m_pePending = true;
            // PE_RELOCS gives HighLow entries, and PE64_RELOCS gives Dir64 entries.
            m_peType = op == OP_PE_RELOCS ? kPeRelocationHighLow : kPeRelocationDir64;
            m_out = &m_temporary;
            return true;
        case OP_ELF_RELOCS:
        case OP_ELF_ARM_RELOCS:
            if (m_elfType)
                return false;
            // A nonzero m_elfType both marks that the op was seen and names the entry type.
            m_elfType = op == OP_ELF_RELOCS ? kElfRelocation386Relative : kElfRelocationArmRelative;
            m_out = &m_temporary;
            return true;
        default:
            // Any other op value is taken as an ARM branch; one with no branch type fails.
            return armBranch(static_cast<uint16_t>(op));
        }
    }

    bool copy(uint32_t count)
    {
        // Written as a subtraction so that a large count cannot wrap; m_copyByte never exceeds the
        // byte count.
        if (count > m_program.m_copyBytes.size() - m_copyByte)
            return false;
        if (!m_out->append(m_program.m_copyBytes.data() + m_copyByte, count))
            return false;
        m_copyByte += count;
        m_address += count;
        return true;
    }

    bool write32(uint32_t value)
    {
        if (!m_out->appendUint32(value))
            return false;
        m_address += 4;
        return true;
    }

    bool armBranch(uint16_t op)
    {
        const int type = armBranchTypeOfOp(op);
        uint32_t index = 0;
        if (type < 0 || !m_rel32Ix.next(&index) || index >= m_program.m_rel32Rvas.size())
            return false;
        uint32_t instruction = 0;
        // An ARM displacement is the target minus the branch's own address, while x86 rel32 values
        // also subtract 4.
        if (!encodeArmBranch(type, op, m_program.m_rel32Rvas[index] - m_address, &instruction))
            return false;
        uint8_t bytes[4];
        const uint32_t size = armBranchSize(type);
        // Only the first size bytes of the buffer are written, since a branch may be shorter than
        // 4 bytes.
        writeArmBranchBits(type, instruction, bytes);
        if (!m_out->append(bytes, size))
            return false;
        m_address += size;
        return true;
    }

    EncodedProgram &m_program;
    ByteSink *m_sink;
    ByteSink *m_out; // the sink, or the temporary one after a table op
    ByteSink m_temporary;
    Operands m_origins;
    Operands m_copyCounts;
    Operands m_abs32Ix;
    Operands m_rel32Ix;
    // Index of the next unused copy byte.
    size_t m_copyByte = 0;
    // Address of the next byte written, modulo 2^32.
    uint32_t m_address = 0;
    bool m_pePending = false;
    uint32_t m_peType = kPeRelocationHighLow;
    // 0 until an ELF table op is seen, then that table's entry type.
    uint32_t m_elfType = 0;
};

PatchStatus assembleProgram(EncodedProgram *program, ByteSink *sink)
{
    ProgramAssembler assembler(program, sink);
    // Any failure in the replay is reported as a single assembly status.
    return assembler.run() ? STATUS_OK : STATUS_ASSEMBLY_FAILED;
}

} // namespace vm3patching
