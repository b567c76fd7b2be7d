#pragma once
// Finding the executables inside a file: the elements of an ensemble patch
// and the programs of a container.
#include "executabletype.h"
#include "growablearray.h"

#include <cstddef>
#include <cstdint>

namespace vm3patching {

struct ExecutableElement {
    size_t offset;
    size_t length;
    ExecutableType kind;
};

// Every executable the readers accept inside data[0..size), in file order
// and not overlapping, each with the length its reader detects; only ranges
// that the readers also disassemble on exactly that range are kept, since
// that is how a patch's applier will see them. False when memory runs out.
bool findExecutables(const uint8_t *data, size_t size, GrowableArray<ExecutableElement> *elements);

} // namespace vm3patching
