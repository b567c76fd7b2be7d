#pragma once
// Seed corpora, made at run time by the publishing side's own writers (no
// binary file lives in the repository): with VM3_FUZZ_WRITE_SEEDS=DIR set, a
// target writes its seeds into DIR as seed0, seed1, ... and exits.
#include "bytes.h"
#include "streams.h"

#include <string>
#include <vector>

// The target's seed corpus, defined by each target. Its LLVMFuzzerInitialize
// (fuzzseeds.cpp) writes the seeds and exits when they are asked for.
std::vector<Bytes> fuzzSeeds();

namespace fuzzseeds {

Bytes operator+(Bytes a, const Bytes &b);
Bytes bytesOf(const vm3patching::ByteSink &sink);
Bytes bytesOf(const std::string &text);

// Small executables of every kind the readers handle: 32-bit x86, x64 and
// ARM ELF libraries, PE and Mach-O files of both widths.
std::vector<Bytes> executables();

// A 32-bit x86 ELF library (a call, an absolute reference, a pointer and
// its relocation table); version selects another call target.
Bytes x86Library(int version);

// The serialised encoded program of an executable; empty when the readers
// do not take it.
Bytes programOf(const Bytes &executable);

} // namespace fuzzseeds
