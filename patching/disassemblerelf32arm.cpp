#include "disassemblerelf32arm.h"

#include "armbranch.h"
#include "assemblylisting.h"
#include "relocationtypes.h"

#include <algorithm>

namespace vm3patching {

bool DisassemblerElf32ARM::relocationToRva(uint32_t rOffset, uint32_t rInfo, uint32_t *rva) const
{
    if (rInfo != kElfRelocationArmRelative)
        return false;
    *rva = rOffset;
    return true;
}

// Entries before the one naming the first abs32 location go out as they
// are. From there the next n entries must name the abs32 locations in order
// to become a marker; on a mismatch at entry j the entries compared so far,
// j included, are left out and the patch's final difference restores them.
bool DisassemblerElf32ARM::parseRelocationSection(const ElfSectionHeader &section, AssemblyListing *listing)
{
    const uint64_t sectionEnd = section.offset + section.size;
    const size_t n = m_abs32Locations.size();
    if (n == 0)
        return emitBytesBetween(section.offset, sectionEnd, listing);

    const uint64_t m = relocationCount(section);
    uint64_t i = 0;
    for (; i < m; ++i) {
        uint32_t rOffset, rInfo;
        relocationEntry(section, i, &rOffset, &rInfo);
        if (rOffset == m_abs32Locations[0])
            break;
        const uint64_t entry = section.offset + i * 8;
        if (!emitBytesBetween(entry, entry + 8, listing))
            return false;
    }
    if (i == m)
        return true;
    if (n > m)
        return emitBytesBetween(section.offset + i * 8, sectionEnd, listing);

    for (uint64_t j = 0; j < n; ++j) {
        uint32_t rOffset = 0, rInfo = 0;
        // An entry past the table counts as a mismatch instead of being read.
        const bool inTable = i + j < m;
        if (inTable)
            relocationEntry(section, i + j, &rOffset, &rInfo);
        if (!inTable || rInfo != kElfRelocationArmRelative || rOffset != m_abs32Locations[j])
            return emitBytesBetween(std::min(section.offset + (i + j + 1) * 8, sectionEnd), sectionEnd, listing);
    }
    return listing->emitElfArmRelocs() && emitBytesBetween(section.offset + (i + n) * 8, sectionEnd, listing);
}

// Positions move in halfwords; the flag says whether a 32-bit ARM
// instruction may start here (it flips with every halfword passed over).
bool DisassemblerElf32ARM::findRel32InSection(const ElfSectionHeader &section)
{
    const uint8_t *base = m_start + section.offset;
    const uint64_t size = section.size;
    bool armMayStart = true;
    for (uint64_t p = 0; p < size;) {
        const uint64_t left = size - p;
        const uint8_t *at = base + p;
        int type = -1;
        if (left >= 3) {
            const uint16_t h = readUint16(at);
            if ((h & 0xF000) == 0xD000)
                type = ARM_BRANCH_THUMB_COND16;
            else if ((h & 0xF800) == 0xE000)
                type = ARM_BRANCH_THUMB16;
            else if (left >= 5) {
                const uint16_t second = readUint16(at + 2);
                const uint32_t w = (uint32_t(h) << 16) | second;
                if ((w & 0xF8008000) == 0xF0008000)
                    type = (second & 0x5000) != 0 ? ARM_BRANCH_THUMB32 : ARM_BRANCH_THUMB_COND32;
                else if (armMayStart && (readUint32(at) & 0x0E000000) == 0x0A000000)
                    type = ARM_BRANCH_ARM;
            }
        }
        if (type >= 0) {
            const uint32_t address = fileOffsetToRva(section, section.offset + p);
            uint16_t op;
            uint32_t relativeTarget;
            if (decodeArmBranch(type, address, readArmBranchBits(type, at), &op, &relativeTarget) &&
                isValidTargetRva(address + relativeTarget)) {
                TypedRVA location;
                location.address = address;
                location.relativeTarget = static_cast<int32_t>(relativeTarget);
                location.bytes = at;
                location.op = op;
                location.type = static_cast<uint8_t>(type);
                if (!m_rel32Locations.push(location))
                    return false;
                p += armBranchSize(type);
                armMayStart = true;
                continue;
            }
        }
        p += 2;
        armMayStart = !armMayStart;
    }
    return true;
}

bool DisassemblerElf32ARM::emitInstruction(const TypedRVA &location, AssemblyListing *listing, uint32_t target)
{
    return listing->emitRel32Arm(location.op, listing->findOrMakeRel32Label(target), location.bytes, opSize(location));
}

uint32_t DisassemblerElf32ARM::opSize(const TypedRVA &location) const
{
    return armBranchSize(location.type);
}

} // namespace vm3patching
