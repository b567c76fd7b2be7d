#include "largeblocks.h"

#include <cstdlib> // defines __GLIBC__ where it is the C library
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vm3patching {

void returnLargeBlocksPromptly()
{
#if defined(__GLIBC__)
    // Setting the threshold also turns off its growth.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

} // namespace vm3patching
