#pragma once
// Raising a shared high-water mark (a durable position, a sequence, the
// newest timestamp handed out): the cell ends at least at `value` and never
// moves down, whatever other threads raise it to meanwhile.

#include <atomic>
#include <cstdint>

namespace velmor {

inline void raise_to(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
  std::uint64_t current = cell.load(std::memory_order_acquire);
  while (current < value && !cell.compare_exchange_weak(current, value, std::memory_order_acq_rel)) {
  }
}

}  // namespace velmor
