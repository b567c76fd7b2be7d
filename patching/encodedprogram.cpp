#include "encodedprogram.h"

#include "armbranch.h"
#include "patchstatus.h"

namespace {

const uint32_t kUnassigned = 0xFFFFFFFFu;

bool defineEntry(GrowableArray<uint32_t> *table, uint32_t index, uint32_t address)
{
    if (!table->growTo(static_cast<size_t>(index) + 1, kUnassigned))
        return false;
    (*table)[index] = address;
    return true;
}

void fillGaps(GrowableArray<uint32_t> *table)
{
    for (size_t i = 0; i < table->size(); ++i) {
        if ((*table)[i] == kUnassigned)
            (*table)[i] = i ? (*table)[i - 1] : 0;
    }
}

// Appends an op with its operand, both or neither.
bool pushWithOperand(GrowableArray<uint32_t> *ops, uint32_t op, GrowableArray<uint32_t> *operands, uint32_t operand)
{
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
    if (!m_copyBytes.append(bytes, count))
        return false;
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
    return pushWithOperand(&m_ops, op, &m_rel32Ix, index);
}
