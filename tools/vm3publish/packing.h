#pragma once
// The forms in which a file travels to the updater: as it is, gzip-packed,
// in a compressed container, or as an ensemble patch against an older file.
#include "bytes.h"
#include "progress.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

enum class Packing {
    Plain,     // the file itself (only for files new to every older version)
    Gzip,      // text
    Container, // everything else; executables stored as programs
};

// Between Qt's byte arrays and the patching and signing code's Bytes.
Bytes toBytes(const QByteArray &data);
QByteArray toQByteArray(const Bytes &bytes);

// Suffix of the download name: the updater picks the unpacker by it.
QString packedSuffix(Packing packing);

// Text: non-empty or empty valid UTF-8 without NUL and other control bytes
// except tab, line feed, form feed and carriage return.
bool looksLikeText(const QByteArray &content);
// Starts like an executable the patching readers know (ELF, PE, Mach-O).
bool looksLikeExecutable(const QByteArray &content);

// Deterministic gzip (no name, time stamp 0, strongest level).
bool gzipPack(const QByteArray &content, QByteArray &packed);
// Executables are stored disassembled only where that form is the smaller.
bool containerPack(const QByteArray &content, QByteArray &packed, const vm3patching::ProgressCallback &progress);
// False for an empty old file: the updater cannot apply a patch to it.
bool makePatch(const QByteArray &oldContent, const QByteArray &newContent, QByteArray &patch,
               const vm3patching::ProgressCallback &progress);

// How the patching library runs a job: its parallel steps (the two forms of
// a container, the halves of a large compression) side by side, or, Lean,
// one after the other on the job's thread (vm3patching::BackgroundThreads),
// which holds less memory at once. The output is the same.
enum class Generation {
    Parallel,
    Lean,
};

// Estimated peak memory of making a packed file or a patch, the inputs read
// into memory and the output included (the model and its measurements are in
// packing.cpp). vm3publish plans its jobs by these against --memory.
uint64_t packingPeakEstimate(uint64_t size, bool executable, Generation generation = Generation::Parallel);
uint64_t patchPeakEstimate(uint64_t oldSize, uint64_t newSize, Generation generation = Generation::Parallel);
