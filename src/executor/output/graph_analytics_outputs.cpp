#include "executor/output/graph_analytics_outputs.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace velmor::executor {

namespace {

// `text` between quotes, for a text known to hold nothing to escape: what
// json::write_string writes for it, without looking at its bytes.
// Node ids are mostly a few bytes long, too short for a call to memcpy to
// pay: up to 16 bytes are copied as two overlapping fixed-size moves.
inline void copy_name(char* to, const char* from, std::size_t size) {
  if (size >= 8 && size <= 16) {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + size - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + size - 8, &tail, 8);
  } else if (size >= 4 && size < 8) {
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + size - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + size - 4, &tail, 4);
  } else if (size < 4) {
    for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, size);
  }
}

void append_plain_quoted(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  const std::size_t total = at + text.size() + 2;
  // The length comes from `total`: libstdc++ 12 hands over the grown
  // capacity to the callback when it reallocates.
  out.resize_and_overwrite(total, [&](char* p, std::size_t) {
    p[at] = '"';
    copy_name(p + at + 1, text.data(), text.size());
    p[total - 1] = '"';
    return total;
  });
}

// Room a value takes at most: a u64 in decimal, a float in its shortest
// form with sign, point and exponent (or null), a text between quotes.
std::size_t value_room(std::uint64_t) { return 20; }
std::size_t value_room(double) { return 32; }
std::size_t value_room(const std::string& text) { return text.size() + 2; }

void write_plain_value(std::string& out, std::uint64_t value) { json::write_u64(out, value); }
void write_plain_value(std::string& out, double value) { json::write_f64(out, value); }
void write_plain_value(std::string& out, const std::string& text) { append_plain_quoted(out, text); }

// One tree edge beside its three names: {"src":,"dst":,"edge_type":,
// "weight":}, their quotes, a comma and the weight.
constexpr std::size_t kBfsEdgeRoom = 38 + 6 + 1 + 32;

// An object of id keys and values, sized once, with nothing to sort or
// escape: a large answer is one allocation and a copy per name.
template <class Key, class T>
void write_plain_map(std::string& out, const std::vector<std::pair<Key, T>>& entries) {
  std::size_t room = 2;
  for (const auto& [key, value] : entries) room += key.size() + 4 + value_room(value);
  out.reserve(out.size() + room);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out.push_back(',');
    first = false;
    append_plain_quoted(out, key);
    out.push_back(':');
    write_plain_value(out, value);
  }
  out.push_back('}');
}

}  // namespace

template <class T, class Key>
WriterResult NodeIdMap<T, Key>::write(std::string& out) const {
  if (plain_in_order) {
    write_plain_map(out, entries);
    return {};
  }
  auto by_key = [&](std::size_t a, std::size_t b) { return entries[a].first < entries[b].first; };
  std::vector<std::size_t> order;
  const bool sorted = std::is_sorted(entries.begin(), entries.end(),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!sorted) {
    order.resize(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), by_key);
  }
  json::ObjectWriter object(out);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, value] = entries[sorted ? i : order[i]];
    if (auto written = write_json(object.key(key), value); !written) return written;
  }
  object.finish();
  return {};
}

template struct NodeIdMap<std::uint64_t>;
template struct NodeIdMap<double>;
template struct NodeIdMap<std::string>;
template struct NodeIdMap<std::uint64_t, std::string_view>;

// A traversal lists one edge per visited node, so each is written straight
// into the output, its keys as fixed text.
WriterResult GraphBfsEdge::write(std::string& out) const {
  out.append(R"({"src":)");
  json::write_string(out, src);
  out.append(R"(,"dst":)");
  json::write_string(out, dst);
  out.append(R"(,"edge_type":)");
  json::write_string(out, edge_type);
  out.append(R"(,"weight":)");
  json::write_f64(out, weight);
  out.push_back('}');
  return {};
}

WriterResult GraphBfsResult::write(std::string& out) const {
  if (!names_plain) {
    return RecordFields(out)
        .field("graph", graph)
        .field("start", start)
        .field("visited", visited)
        .field("depths", depths)
        .field("edges", edges)
        .field("truncated", truncated)
        .finish();
  }
  // Names that need no escaping: the answer is sized once (its three lists
  // are nearly all of it) and the names copied between quotes as they are.
  std::size_t room = 256 + graph.size() + start.size();
  for (const std::string_view id : visited) room += id.size() + 3;
  for (const auto& [id, depth] : depths.entries) room += id.size() + 4 + value_room(depth);
  for (const GraphBfsEdge& edge : edges) room += kBfsEdgeRoom + edge.src.size() + edge.dst.size() + edge.edge_type.size();
  out.reserve(out.size() + room);
  return RecordFields(out)
      .field("graph", graph)
      .field("start", start)
      .custom("visited",
              [&](std::string& o) {
                o.push_back('[');
                for (std::size_t i = 0; i < visited.size(); ++i) {
                  if (i != 0) o.push_back(',');
                  append_plain_quoted(o, visited[i]);
                }
                o.push_back(']');
              })
      .field("depths", depths)
      .custom("edges",
              [&](std::string& o) {
                o.push_back('[');
                for (std::size_t i = 0; i < edges.size(); ++i) {
                  if (i != 0) o.push_back(',');
                  const GraphBfsEdge& edge = edges[i];
                  o.append(R"({"src":)");
                  append_plain_quoted(o, edge.src);
                  o.append(R"(,"dst":)");
                  append_plain_quoted(o, edge.dst);
                  o.append(R"(,"edge_type":)");
                  append_plain_quoted(o, edge.edge_type);
                  o.append(R"(,"weight":)");
                  json::write_f64(o, edge.weight);
                  o.push_back('}');
                }
                o.push_back(']');
              })
      .field("truncated", truncated)
      .finish();
}

WriterResult GraphWccResult::write(std::string& out) const {
  return RecordFields(out)
      .field("graph", graph)
      .field("components", components)
      .field("component_count", component_count)
      .finish();
}

WriterResult GraphLccResult::write(std::string& out) const {
  return RecordFields(out).field("graph", graph).field("coefficients", coefficients).finish();
}

WriterResult GraphSsspResult::write(std::string& out) const {
  return RecordFields(out)
      .field("graph", graph)
      .field("source", source)
      .custom("direction", [&](std::string& o) { json::write_string(o, enum_word(direction)); })
      .field("distances", distances)
      .field("predecessors", predecessors)
      .finish();
}

WriterResult GraphPagerankResult::write(std::string& out) const {
  return RecordFields(out)
      .field("graph", graph)
      .field("ranks", ranks)
      .field("iterations", iterations)
      .field("personalized", personalized)
      .finish();
}

WriterResult GraphCdlpResult::write(std::string& out) const {
  return RecordFields(out).field("graph", graph).field("labels", labels).finish();
}

namespace {

// The id at a node number, or an empty text beyond the node list.
std::string id_at(const engine::AnalyticsSnapshot& snapshot, std::uint64_t index) {
  return index < snapshot.node_count() ? snapshot.node_ids()[index] : std::string();
}

// The same as views into the snapshot.
std::string_view id_view(const engine::AnalyticsSnapshot& snapshot, std::uint64_t index) {
  return index < snapshot.node_count() ? std::string_view(snapshot.node_ids()[index]) : std::string_view();
}

std::string_view type_view(const engine::AnalyticsSnapshot& snapshot, std::uint64_t rank) {
  return rank < snapshot.edge_types().size() ? std::string_view(snapshot.edge_types()[rank]) : std::string_view();
}

// Pairs the node ids, in index order, with one value each; pairing stops at
// the shorter of the two lists.
template <class T, class V, class Convert>
NodeIdMap<T> pair_with_ids(const engine::AnalyticsSnapshot& snapshot, const std::vector<V>& values,
                           Convert convert) {
  NodeIdMap<T> map;
  map.plain_in_order = snapshot.names_plain();
  const std::size_t count = std::min(snapshot.node_count(), values.size());
  map.entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) map.entries.emplace_back(snapshot.node_ids()[i], convert(i, values[i]));
  return map;
}

// A representative (of a component or a community) named by its id; one
// beyond the node list names the node itself.
NodeIdMap<std::string> representatives(const engine::AnalyticsSnapshot& snapshot,
                                       const std::vector<engine::NodeIndex>& values) {
  return pair_with_ids<std::string>(snapshot, values, [&](std::size_t i, engine::NodeIndex value) {
    return snapshot.node_ids()[value < snapshot.node_count() ? value : i];
  });
}

}  // namespace

GraphBfsResult graph_bfs_output(std::shared_ptr<const engine::AnalyticsSnapshot> names, std::string start,
                                const engine::BfsOutcome& outcome) {
  const engine::AnalyticsSnapshot& snapshot = *names;
  GraphBfsResult result;
  result.graph = snapshot.graph();
  result.start = std::move(start);
  result.visited.reserve(outcome.visited.size());
  for (const engine::NodeIndex node : outcome.visited) result.visited.push_back(id_view(snapshot, node));
  // Node numbers follow the byte order of the ids: walking the numbers of the
  // visited nodes in ascending order gives the depths already sorted.
  const std::size_t n = std::min(snapshot.node_count(), outcome.depths.size());
  std::vector<bool> visited(n, false);
  for (const engine::NodeIndex node : outcome.visited) {
    if (node < n) visited[node] = true;
  }
  result.depths.plain_in_order = snapshot.names_plain();
  result.names_plain = snapshot.names_plain();
  result.depths.entries.reserve(outcome.visited.size());
  for (std::size_t node = 0; node < n; ++node) {
    if (visited[node] && outcome.depths[node] != engine::kNoDepth) {
      result.depths.entries.emplace_back(std::string_view(snapshot.node_ids()[node]), outcome.depths[node]);
    }
  }
  result.edges.reserve(outcome.edges.size());
  for (const auto& edge : outcome.edges) {
    result.edges.push_back(
        {id_view(snapshot, edge.src), id_view(snapshot, edge.dst), type_view(snapshot, edge.edge_type), edge.weight});
  }
  result.truncated = outcome.truncated;
  result.names = std::move(names);
  return result;
}

GraphWccResult graph_wcc_output(const engine::AnalyticsSnapshot& snapshot,
                                const engine::ComponentAssignment& assignment) {
  return {snapshot.graph(), representatives(snapshot, assignment.components), assignment.component_count};
}

GraphLccResult graph_lcc_output(const engine::AnalyticsSnapshot& snapshot, const std::vector<double>& coefficients) {
  return {snapshot.graph(), pair_with_ids<double>(snapshot, coefficients, [](std::size_t, double c) { return c; })};
}

GraphCdlpResult graph_cdlp_output(const engine::AnalyticsSnapshot& snapshot,
                                  const std::vector<engine::NodeIndex>& labels) {
  return {snapshot.graph(), representatives(snapshot, labels)};
}

GraphPagerankResult graph_pagerank_output(const engine::AnalyticsSnapshot& snapshot,
                                          const engine::PageRankScores& scores, bool personalized) {
  return {snapshot.graph(), pair_with_ids<double>(snapshot, scores.ranks, [](std::size_t, double r) { return r; }),
          scores.iterations, personalized};
}

GraphSsspResult graph_sssp_output(const engine::AnalyticsSnapshot& snapshot, GraphDirection direction,
                                  const engine::ShortestPathTree& tree) {
  GraphSsspResult result;
  result.graph = snapshot.graph();
  result.source = id_at(snapshot, tree.source);
  result.direction = direction;
  const std::size_t n = snapshot.node_count();
  result.distances.plain_in_order = snapshot.names_plain();
  result.predecessors.plain_in_order = snapshot.names_plain();
  for (std::size_t i = 0; i < std::min(n, tree.distances.size()); ++i) {
    if (tree.distances[i]) result.distances.entries.emplace_back(snapshot.node_ids()[i], *tree.distances[i]);
  }
  for (std::size_t i = 0; i < std::min(n, tree.predecessors.size()); ++i) {
    const engine::NodeIndex predecessor = tree.predecessors[i];
    if (predecessor < n) result.predecessors.entries.emplace_back(snapshot.node_ids()[i], snapshot.node_ids()[predecessor]);
  }
  return result;
}

}  // namespace velmor::executor
