// Ordering many row keys: the quick order must be exactly a stable sort by
// (group, key bytes), whatever the keys share and wherever they end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "engine/data/graph/key_order.h"

namespace velmor::engine {
namespace {

std::vector<std::uint32_t> stable_order(const std::vector<std::vector<std::uint8_t>>& bytes,
                                        const std::vector<std::uint32_t>& groups) {
  std::vector<std::uint32_t> order(bytes.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return groups[a] != groups[b] ? groups[a] < groups[b] : bytes[a] < bytes[b];
  });
  return order;
}

TEST(GraphKeyOrder, MatchesAStableSortByGroupThenBytes) {
  std::mt19937 random(11);
  // Keys of a long shared prefix per group, then a few bytes from a small
  // alphabet holding zero and 0xff, of lengths that end before, inside and
  // after the eight bytes ranked first, with many repeats and many keys
  // that are prefixes of others.
  for (int round = 0; round < 300; ++round) {
    const std::size_t count = random() % 60;
    const std::uint32_t group_count = 1 + random() % 3;
    const std::size_t prefix = random() % 24;
    std::vector<std::vector<std::uint8_t>> bytes(count);
    std::vector<std::uint32_t> groups(count);
    for (std::size_t i = 0; i < count; ++i) {
      groups[i] = static_cast<std::uint32_t>(random() % group_count) * 7;
      bytes[i].assign(prefix, static_cast<std::uint8_t>(0x40 + groups[i]));
      const std::size_t tail = random() % 14;
      for (std::size_t j = 0; j < tail; ++j) {
        static constexpr std::uint8_t kAlphabet[] = {0x00, 0x01, 0x61, 0xff};
        bytes[i].push_back(kAlphabet[random() % 4]);
      }
    }
    std::vector<OrderedKey> keys(count);
    for (std::size_t i = 0; i < count; ++i) keys[i] = {bytes[i], groups[i]};
    ASSERT_EQ(ordered_key_positions(keys), stable_order(bytes, groups)) << "round " << round;
  }
}

}  // namespace
}  // namespace velmor::engine
