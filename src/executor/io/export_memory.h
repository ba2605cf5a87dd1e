#pragma once
// The memory pool of the exporters' column builders and of the readers of
// imported files.
//
// An export does not know how many rows it will read, so its builders grow
// as the rows arrive: with an ordinary pool every growth of a large buffer
// takes fresh pages, copies the old bytes across and drops the old pages,
// and a first export of a large table spends most of its time having the
// kernel clear pages it touches only to copy them once. This pool keeps
// large buffers in their own mappings and grows them by remapping, so the
// bytes already written stay where they are and only the new tail is touched.
// A freed large buffer is unmapped at once.

#include <arrow/memory_pool.h>

namespace velmor::executor::io {

// Shared by every export, never destroyed: buffers of exported batches may
// outlive the export that built them.
arrow::MemoryPool* export_memory_pool();

// A pool of the same kind, for the buffers a file reader decodes an import into: they
// grow as the reader goes (it cannot size them from the file in advance),
// and live until the import ends.
arrow::MemoryPool* reader_memory_pool();

}  // namespace velmor::executor::io
