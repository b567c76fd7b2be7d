#pragma once

namespace vm3patching {
// Status numbers of patch application; also the results of the program,
// listing and reader steps it is built from.

enum PatchStatus {
    STATUS_OK = 1,
    STATUS_GENERAL_ERROR = 2,
    STATUS_PATCH_UNREADABLE = 3,
    STATUS_FILE_IO_FAILED = 4,
    STATUS_BAD_MAGIC = 5,
    STATUS_BAD_VERSION = 6,
    STATUS_BAD_HEADER = 7,
    STATUS_BAD_CHECKSUM = 8,
    STATUS_BAD_ELEMENT = 12,
    STATUS_STREAM_ERROR = 20,
    STATUS_STREAM_NOT_CONSUMED = 21,
    STATUS_PROGRAM_UNREADABLE = 23,
    STATUS_NOT_EXECUTABLE = 24,
    STATUS_DISASSEMBLY_FAILED = 25,
    STATUS_ASSEMBLY_FAILED = 26,
    STATUS_TRIM_FAILED = 28,
};

// One line saying what went wrong, for logs; never null (numbers outside the
// table give a generic text).
const char *patchStatusText(PatchStatus status);

} // namespace vm3patching
