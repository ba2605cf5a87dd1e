#include "storage/table/frame_buffer_pool.h"

#include <array>
#include <mutex>

namespace velmor::storage {
namespace {

// A miss takes one buffer and the insert it leads to frees another, so a few
// serve a reader; the rest covers threads reading at once. Larger buffers
// (whole objects, rare huge blocks) go back to the heap.
constexpr std::size_t kPooledBuffers = 16;
constexpr std::size_t kMaxPooledCapacity = std::size_t{256} << 10;

struct Pool {
  std::mutex mutex;
  std::array<Bytes*, kPooledBuffers> buffers{};
  std::size_t count = 0;
};

// Never destroyed: a buffer may come back from a cache torn down at exit.
Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

bool fits(const Bytes& buffer, std::size_t length) {
  return buffer.capacity() >= length && buffer.capacity() - length <= buffer.capacity() / 8;
}

}  // namespace

void FrameBufferReturn::operator()(Bytes* buffer) const noexcept {
  if (buffer == nullptr) return;
  if (buffer->capacity() != 0 && buffer->capacity() <= kMaxPooledCapacity) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (p.count < kPooledBuffers) {
      p.buffers[p.count++] = buffer;
      return;
    }
    // Full: the oldest goes, so buffers of sizes no longer read do not
    // hold the pool.
    Bytes* oldest = p.buffers[0];
    for (std::size_t i = 1; i < p.count; ++i) p.buffers[i - 1] = p.buffers[i];
    p.buffers[p.count - 1] = buffer;
    buffer = oldest;
  }
  delete buffer;
}

FrameBuffer take_frame_buffer(std::size_t length) {
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    // Newest first: its memory is the likeliest to be in the CPU's caches.
    for (std::size_t i = p.count; i-- > 0;) {
      if (!fits(*p.buffers[i], length)) continue;
      Bytes* buffer = p.buffers[i];
      for (std::size_t j = i + 1; j < p.count; ++j) p.buffers[j - 1] = p.buffers[j];
      --p.count;
      return FrameBuffer(buffer);
    }
  }
  return FrameBuffer(new Bytes());
}

void release_frame_buffers() {
  std::array<Bytes*, kPooledBuffers> taken{};
  std::size_t count = 0;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    taken = p.buffers;
    count = p.count;
    p.count = 0;
  }
  for (std::size_t i = 0; i < count; ++i) delete taken[i];
}

std::size_t pooled_frame_buffers() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.count;
}

}  // namespace velmor::storage
