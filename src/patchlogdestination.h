#pragma once
// Sends what the patching library reports (why a container or a patch could
// not be decoded) to the updater's log. The library itself stays quiet until
// a program attaches a destination.

// Attaches the destination once per process; warnings and errors only, so
// that the disassemblers' per-relocation notes do not flood the log.
void attachPatchLogToUpdateLog();
