#pragma once
// The order of many row keys, found quickly: the keys of one graph family
// share a long prefix (family, space, graph), so a plain byte comparison
// spends most of its time on bytes that never differ.

#include <cstdint>
#include <span>
#include <vector>

namespace velmor::engine {

struct OrderedKey {
  std::span<const std::uint8_t> key;
  std::uint32_t group = 0;  // keys sort by group first (a storage space)
};

// Positions 0..n-1 of `keys`, ascending by (group, key bytes), equal pairs in
// their given order: what a stable sort by those two gives. Keys are ranked
// first by the eight bytes after the prefix their group shares, so most
// comparisons are of two integers.
std::vector<std::uint32_t> ordered_key_positions(std::span<const OrderedKey> keys);

}  // namespace velmor::engine
