#pragma once
// A 64-bit hash of an edge named by dense positions (source, type, target),
// for the open-addressing tables that find repeated edges: a bulk insert's
// own edges, and a kept snapshot's changed ones.

#include <cstdint>

#include "core/hash_mix.h"

namespace velmor::engine {

inline std::uint64_t edge_hash(std::uint32_t src, std::uint32_t edge_type, std::uint32_t dst) {
  return mix64((static_cast<std::uint64_t>(src) << 32 | dst) ^ mix64(edge_type + 1ull));
}

}  // namespace velmor::engine
