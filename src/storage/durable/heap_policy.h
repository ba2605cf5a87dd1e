#pragma once
// The allocator settings a durable runtime asks of the process heap.
//
// Compaction, sweeps and table reads allocate transient buffers of hundreds
// of kilobytes to several megabytes on the maintenance threads. glibc raises
// its mmap threshold each time such a buffer is freed, so later ones come
// from the per-thread arenas instead and leave them fragmented: the resident
// set then holds several times the live heap, far past the memory budget.
// A fixed threshold keeps those buffers in their own mappings (returned to
// the system when freed). The arena count is left alone: capping it makes
// the committing thread wait for the maintenance threads' allocator locks.

namespace velmor::storage {

// Applies the settings once per process; does nothing when the user chose
// allocator settings through the environment (MALLOC_ARENA_MAX,
// MALLOC_MMAP_THRESHOLD_, or malloc tunables in GLIBC_TUNABLES). Safe to
// call from any thread, any number of times.
void apply_durable_heap_policy();

}  // namespace velmor::storage
