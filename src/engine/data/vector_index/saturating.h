#pragma once
// Counters and sizes of vector search and the index caches stop at the u64
// maximum instead of wrapping.

#include <cstdint>
#include <limits>

namespace velmor::engine {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

constexpr std::uint64_t multiply_saturating(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kU64Max / a ? kU64Max : a * b;
}

}  // namespace velmor::engine
