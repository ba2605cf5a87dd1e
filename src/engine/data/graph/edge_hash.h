#pragma once
// A 64-bit hash of an edge named by dense positions (source, type, target),
// for the open-addressing tables that find repeated edges: a bulk insert's
// own edges, and a kept snapshot's changed ones.

#include <cstdint>

namespace velmor::engine {

inline std::uint64_t mix_bits(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

inline std::uint64_t edge_hash(std::uint32_t src, std::uint32_t edge_type, std::uint32_t dst) {
  return mix_bits((static_cast<std::uint64_t>(src) << 32 | dst) ^ mix_bits(edge_type + 1ull));
}

}  // namespace velmor::engine
