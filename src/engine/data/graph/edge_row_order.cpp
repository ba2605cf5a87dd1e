#include "engine/data/graph/edge_row_order.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace velmor::engine {

namespace {

// Two names in key order (length first, then bytes as unsigned): -1, 0, 1.
int name_compare(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int bytes = a.empty() ? 0 : std::memcmp(a.data(), b.data(), a.size());
  return (bytes > 0) - (bytes < 0);
}

// A name's place in key order as far as its length and first fourteen
// bytes tell it, as two words compared in turn: its length and first six
// bytes, then the next eight. Ids of one load often share a long head
// ("n-0000..."), so six bytes alone seldom part them.
struct NameHead {
  std::uint64_t first;
  std::uint64_t second;
  friend bool operator==(const NameHead&, const NameHead&) = default;
  bool operator<(const NameHead& other) const {
    return first != other.first ? first < other.first : second < other.second;
  }
};

NameHead name_head(std::string_view name) {
  NameHead head{std::uint64_t{name.size()} << 48, 0};
  const std::size_t take = std::min<std::size_t>(14, name.size());
  for (std::size_t i = 0; i < std::min<std::size_t>(6, take); ++i) {
    head.first |= std::uint64_t{static_cast<unsigned char>(name[i])} << (40 - 8 * i);
  }
  for (std::size_t i = 6; i < take; ++i) {
    head.second |= std::uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * (i - 6));
  }
  return head;
}

}  // namespace

std::vector<std::uint32_t> edge_row_order(std::span<const GraphBulkEdge> edges, bool reverse) {
  auto first = [reverse](const GraphBulkEdge& e) -> std::string_view { return reverse ? e.dst : e.src; };
  auto last = [reverse](const GraphBulkEdge& e) -> std::string_view { return reverse ? e.src : e.dst; };
  auto compare = [&](const GraphBulkEdge& x, const GraphBulkEdge& y) {
    int order = name_compare(first(x), first(y));
    if (order == 0) order = name_compare(x.edge_type, y.edge_type);
    if (order == 0) order = name_compare(last(x), last(y));
    return order;
  };
  struct Ranked {
    NameHead head;
    std::uint32_t position;
  };
  std::vector<Ranked> ranked(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) ranked[i] = {name_head(first(edges[i])), static_cast<std::uint32_t>(i)};
  // Edges of one key stay in their given order, so the last of a run is the
  // last given.
  auto before = [&](const Ranked& a, const Ranked& b) {
    if (a.head != b.head) return a.head < b.head;
    const int order = compare(edges[a.position], edges[b.position]);
    return order != 0 ? order < 0 : a.position < b.position;
  };
  // Edges often come in key order already (an exported graph's edges do):
  // one pass finds that out, where sorting them would compare each edge
  // many times. The order is total, so the sorted sequence is the same.
  if (!std::is_sorted(ranked.begin(), ranked.end(), before)) std::sort(ranked.begin(), ranked.end(), before);
  std::vector<std::uint32_t> order;
  order.reserve(ranked.size());
  for (const Ranked& r : ranked) {
    if (!order.empty() && compare(edges[order.back()], edges[r.position]) == 0) {
      order.back() = r.position;
    } else {
      order.push_back(r.position);
    }
  }
  return order;
}

}  // namespace velmor::engine
