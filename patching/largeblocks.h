#pragma once
// How the tools ask the C library to handle their large blocks.

namespace vm3patching {

// Makes every block of 1 MiB or more a mapping of its own, so that freeing
// it returns its memory at once. Patch making allocates and frees blocks of
// tens to hundreds of MB one after the other (listings, the matching's
// index, programs); by default the C library raises that threshold to the
// largest block freed so far (up to 32 MiB) and keeps the smaller freed
// blocks in its heap, where on the 69 MB library 45 to 80 MB lay unused
// beside each later index. Call once, before the work starts; a no-op where
// the C library has no such setting.
void returnLargeBlocksPromptly();

} // namespace vm3patching
