#pragma once
// The data blocks of handles and pointers: shareable memory below 4 GiB. Blocks come from segments that
// the Mach layer maps from memory files, so that a memory entry can be made for the segment that holds
// any block and a peer can map it; a 32-bit field can name a block. Small blocks share segments by
// size class; a large block has a segment of its own, which goes back to the system when it is freed.

#include <cstddef>

namespace carbon {

// A block of at least size bytes (its capacity through *capacity), or null when no memory can be had.
// The bytes are not cleared.
void* AllocateBlock(size_t size, size_t* capacity);
// Returns a block; null is ignored.
void FreeBlock(void* block);
// The usable bytes of a block.
size_t BlockCapacity(const void* block);

}   // namespace carbon
