#pragma once
// A 64-bit finalizer that spreads every input bit over the whole word: the
// last step of the hashes behind open-addressing tables and filters, where
// the low bits pick a slot and must not repeat the input's patterns.

#include <cstdint>

namespace velmor {

// 64-bit FNV-1a: start from the offset basis; per byte, xor it in, then
// multiply by the prime.
inline constexpr std::uint64_t kFnv64Offset = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnv64Prime = 0x100000001b3ull;

inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace velmor
