#pragma once
// A listing as one line of text, for comparing a reader's output with what
// its rules demand: "origin 0x100; bytes 2; rel32 0x116; ...". Runs of byte
// instructions are merged (their split does not change the encoding).
#include "patchfixtures.h"

#include <string>

namespace vm3patching {
class AssemblyListing;
class ByteSinkSet;
} // namespace vm3patching

namespace patchtest {

std::string describeListing(const AssemblyListing &listing);
// Detection and disassembly of the bytes: the description, or "status N".
std::string describeExecutable(const Bytes &bytes);
// Reads a written program back, as an ensemble patch carries it, and
// assembles it; empty on failure.
Bytes readAndAssemble(ByteSinkSet &written);
// Encode, write, read and assemble the executable's listing; empty on failure.
Bytes assembleExecutable(const Bytes &bytes);
// The rejection reason of the reader at that detection place ("" when it accepts).
std::string rejection(int detectionIndex, const Bytes &bytes);

} // namespace patchtest
