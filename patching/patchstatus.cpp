/*
 * Gives one fixed text for each PatchStatus enumerator. The switch names every value of the enum,
 * so the fallback return after it is reached only by numbers cast into the type from outside its
 * list.
 */
#include "patchstatus.h"

namespace vm3patching {

const char *patchStatusText(PatchStatus status)
{
    switch (status) {
    case STATUS_OK:
        return "Patch applied";
    case STATUS_GENERAL_ERROR:
        return "Patch could not be applied (a difference or an element's encoding failed)";
    case STATUS_PATCH_UNREADABLE:
        return "Patch file missing, empty or unreadable";
    case STATUS_FILE_IO_FAILED:
        return "Old file missing, empty or unreadable, or new file not written completely";
    case STATUS_BAD_MAGIC:
        return "Not an ensemble patch";
    case STATUS_BAD_VERSION:
        return "Wrong version patch";
    case STATUS_BAD_HEADER:
        return "Corrupt patch";
    case STATUS_BAD_CHECKSUM:
        return "Checksum mismatch (the old file is not the patch's base, or the result is wrong)";
    case STATUS_BAD_ELEMENT:
        return "Patch names an element outside the old file";
    case STATUS_STREAM_ERROR:
        return "Stream error (likely out of memory or disk space)";
    case STATUS_STREAM_NOT_CONSUMED:
        return "Patch data left over after the last element";
    case STATUS_PROGRAM_UNREADABLE:
        return "Transformed element is not a readable encoded program";
    case STATUS_NOT_EXECUTABLE:
        return "Element is not an executable any reader knows";
    case STATUS_DISASSEMBLY_FAILED:
        return "Disassembly failed (could be because of memory issues)";
    case STATUS_ASSEMBLY_FAILED:
        return "Encoded program could not be assembled";
    case STATUS_TRIM_FAILED:
        return "Trimming an ARM element's labels failed";
    }
    // Covers numbers missing from the enum, such as 9 to 11, which have no case above.
    return "Unknown patch status";
}

} // namespace vm3patching
