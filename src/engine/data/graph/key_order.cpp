#include "engine/data/graph/key_order.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace velmor::engine {

namespace {

// The eight bytes from `at` as a big-endian number, zeros past the end: a
// key that ends inside them ties with one whose bytes there are zero, and
// the full comparison then decides.
std::uint64_t head_at(std::span<const std::uint8_t> key, std::size_t at) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    head <<= 8;
    if (at + i < key.size()) head |= key[at + i];
  }
  return head;
}

}  // namespace

std::vector<std::uint32_t> ordered_key_positions(std::span<const OrderedKey> keys) {
  // The prefix each group's keys share (groups are few: a linear search).
  struct Group {
    std::uint32_t id;
    std::uint32_t lead;  // its first key
    std::size_t shared;
  };
  std::vector<Group> groups;
  std::vector<std::uint32_t> group_of(keys.size());
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    const OrderedKey& k = keys[i];
    std::size_t g = 0;
    while (g < groups.size() && groups[g].id != k.group) ++g;
    group_of[i] = static_cast<std::uint32_t>(g);
    if (g == groups.size()) {
      groups.push_back({k.group, i, k.key.size()});
      continue;
    }
    const std::span<const std::uint8_t> lead = keys[groups[g].lead].key;
    const std::size_t most = std::min(groups[g].shared, k.key.size());
    std::size_t common = 0;
    while (common < most && lead[common] == k.key[common]) ++common;
    groups[g].shared = common;
  }
  struct Ranked {
    std::uint32_t group;
    std::uint32_t position;
    std::uint64_t head;
    std::size_t from;  // where the head starts, within the shared prefix's end
  };
  std::vector<Ranked> ranked(keys.size());
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    const std::size_t from = groups[group_of[i]].shared;
    ranked[i] = {keys[i].group, i, head_at(keys[i].key, from), from};
  }
  std::sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.head != b.head) return a.head < b.head;
    const std::span<const std::uint8_t> x = keys[a.position].key;
    const std::span<const std::uint8_t> y = keys[b.position].key;
    const std::size_t from = a.from + 8;
    const std::size_t rest_x = x.size() > from ? x.size() - from : 0;
    const std::size_t rest_y = y.size() > from ? y.size() - from : 0;
    const std::size_t common = std::min(rest_x, rest_y);
    const int order = common == 0 ? 0 : std::memcmp(x.data() + from, y.data() + from, common);
    if (order != 0) return order < 0;
    if (x.size() != y.size()) return x.size() < y.size();
    return a.position < b.position;
  });
  std::vector<std::uint32_t> order(keys.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) order[i] = ranked[i].position;
  return order;
}

}  // namespace velmor::engine
