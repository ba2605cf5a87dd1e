#pragma once
// Buffers for table block frames read from a backend. A point read that
// misses the block cache reads a whole frame (tens of KiB) and the cache
// then lets go of another one: taken from the heap each time, every read paid
// a large allocation in a heap the cache's churn keeps fragmented, and the
// zeroing of pages the last trim had returned. A frame buffer goes back to a
// small pool when its last holder lets go, and the next read of about its size
// takes it as it is.

#include <cstddef>
#include <memory>

#include "storage/base/bytes.h"

namespace velmor::storage {

// Hands a buffer back to the pool (or frees it when the pool is full or the
// buffer too large to keep). Safe from any thread.
struct FrameBufferReturn {
  void operator()(Bytes* buffer) const noexcept;
};
using FrameBuffer = std::unique_ptr<Bytes, FrameBufferReturn>;

// A buffer whose memory holds `length` bytes without wasting more than an
// eighth of it, from the pool when one fits, else a new empty one. Its size
// and contents are whatever its last use left: the reader sets both.
FrameBuffer take_frame_buffer(std::size_t length);

// Frees every buffer the pool holds.
void release_frame_buffers();

// Buffers the pool holds now (for tests).
std::size_t pooled_frame_buffers();

}  // namespace velmor::storage
