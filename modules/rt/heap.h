// heap.h: the runtime's own heap.
//
// Every block of the runtime comes from here (through the checked calls of the
// OS layer, which turn a null result into the out-of-memory error). The heap
// takes chunks of pages from OSL_RawPageAlloc, carves them into blocks with
// boundary tags (free neighbours merge in constant time), keeps small free
// blocks in exact-size lists and large ones in an ordered index, and gives a
// chunk made for a large request back to the system once it is free again.
// docs/heap.md describes the layout.
//
// Block sizes: a request of n bytes gets a block whose size is at least
// max(n, 24) and of the form 16k + 8; the data is 16-byte aligned.
//
// Failure: the only one is the system refusing pages; the calls then return
// null / 0 and the old block stays valid. They never raise and never abort.
//
// Single-threaded by design, like the rest of the runtime: no lock.
#pragma once

#include <string>

#include "rt/rt_base.h"

namespace rt {

// A block of at least `size` bytes, or null when the system gives no memory
// (or the size is beyond any possible block).
void* MEM_HeapAlloc(size_t size);

// Returns a block from this heap; null does nothing.
void MEM_HeapFree(void* p);

// Makes *pp a block of at least `size` bytes with the old contents (up to the
// smaller size): 1 when done (*pp may have changed), 0 when there is no memory
// (*pp and its block stay as they were). A null *pp allocates.
int MEM_HeapResize(void** pp, size_t size);

// Null `p`: allocates. Size 0: frees `p` and returns null. Otherwise as
// MEM_HeapResize, returning the block's address, or null when there is no
// memory (the old block stays valid).
void* MEM_HeapRealloc(void* p, size_t size);

// Returns every chunk to the system and empties the heap; no block of the
// heap may be used afterwards. The heap can be used again from empty.
void MEM_HeapReleaseAll();

struct HeapStats {
  u64 chunkBytes;   // total bytes of all chunks
  u64 bytesInUse;   // sum of the sizes of allocated blocks
  u64 blocksInUse;  // allocated blocks
  u64 chunkCount;   // chunks held from the system
  u32 fillRatio;    // (bytes in use + 8 x blocks in use) x 10000 / chunk bytes,
                    // taken each time a chunk is added, before it counts
};

HeapStats MEM_HeapStatistics();

// Size of the block at `p` (for tests and diagnostics).
size_t MEM_HeapBlockSize(const void* p);

// Walks every chunk and verifies every size word, free bit, previous-free bit,
// footer and end mark, that free neighbours are merged, that every free block
// is in exactly its list or in the index and nothing else is, and the
// statistics. True when all hold; otherwise false with the first fault
// described in *fault (when given).
bool MEM_HeapCheck(std::string* fault = nullptr);

}  // namespace rt
