// The chunked bulk insert: every check over the whole request first, then
// the nodes and then the edges, one commit per chunk.

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <numeric>
#include <span>
#include <utility>

#include "core/json/reader.h"
#include "core/panic.h"
#include "engine/control/database.h"
#include "engine/data/bulk_commit.h"
#include "engine/data/graph/analytics/snapshot_cache.h"
#include "engine/data/graph/analytics/snapshot_loader.h"
#include "engine/data/graph/edge_hash.h"
#include "engine/data/graph/edge_row_order.h"
#include "engine/data/graph/graph_ontology_checks.h"
#include "engine/data/graph/graph_rows.h"
#include "engine/data/graph/text_positions.h"
#include "engine/persistence/key_components.h"
#include "engine/persistence/row_key.h"

namespace velmor::engine {

namespace {

// The counts of the graph's metadata row at the head: none when the row
// carries none (the rows are then counted only when a count is updated).
std::expected<std::optional<StoredGraphCounts>, EngineError> stored_graph_counts(const DataScope& scope,
                                                                                const BranchRecord& branch,
                                                                                std::string_view graph) {
  auto row = read_graph_metadata_row(scope, branch, graph, AsOfPoint::latest());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(graph_missing_error());
  auto metadata = decode_graph_metadata_value(graph, **row);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return metadata->counts;
}

// Which of `rows` hold a live row at the head, probed in key order so that
// neighbouring probes walk neighbouring storage.
std::expected<std::vector<bool>, EngineError> probe_live_rows(const DataScope& scope, std::vector<StorageRowKey> rows) {
  std::vector<std::uint32_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return rows[a].key < rows[b].key; });
  std::vector<bool> live(rows.size(), false);
  for (std::uint32_t i : order) {
    auto found = head_has_live_row(scope.database.storage(), rows[i]);
    if (!found) return std::unexpected(std::move(found.error()));
    live[i] = *found;
  }
  return live;
}

// Node keys order ids as their text components do: by length, then bytewise
// (unsigned).
bool component_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // unsigned bytes, as char_traits<char> compares them
}

// Those of `ids` that name a live node of the graph at the head, found in
// one ordered pass over the node keys, the ids sorted in key order and
// walked beside the rows.
std::expected<std::vector<std::string_view>, EngineError> live_node_ids(const DataScope& scope,
                                                                      const BranchRecord& branch,
                                                                      std::string_view graph,
                                                                      std::vector<std::string_view> ids) {
  std::sort(ids.begin(), ids.end(), component_less);
  const RowKey prefix = graph_node_prefix(scope.space, graph);
  std::vector<std::string_view> live;
  std::size_t next = 0;
  auto scanned = scan_prefix_pages(
      scope, branch, EngineStorageSpace::GraphNodeRows, prefix, AsOfPoint::latest(),
      [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
        for (const EngineRow& row : rows) {
          if (next == ids.size()) return {};
          if (row.is_tombstone) continue;
          // The id follows the prefix and its two length bytes; a key of
          // another shape names no id the request could give.
          if (row.key.size() < prefix.size() + 2) continue;
          const std::size_t length = (std::size_t{row.key[prefix.size()]} << 8) | row.key[prefix.size() + 1];
          if (row.key.size() != prefix.size() + 2 + length) continue;
          const std::string_view id(reinterpret_cast<const char*>(row.key.data()) + prefix.size() + 2, length);
          while (next < ids.size() && component_less(ids[next], id)) ++next;
          if (next < ids.size() && ids[next] == id) live.push_back(ids[next++]);
        }
        return {};
      },
      8192);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return live;
}

// An edge row's key appended to `out`: its family's prefix for the graph
// (built once per command), then three names, exactly as the row key
// builders lay them out.
void append_edge_key(storage::Bytes& out, const RowKey& prefix, std::string_view first, std::string_view second,
                     std::string_view third) {
  const std::string_view names[3] = {first, second, third};
  std::size_t size = prefix.size();
  for (std::string_view name : names) {
    if (name.size() > kMaxTextComponentBytes) panic("graph edge row key: a name longer than its 16-bit length");
    size += 2 + name.size();
  }
  // The key's room made once and written in place: a big-endian length and
  // the bytes of each name after the prefix.
  const std::size_t start = out.size();
  out.resize(start + size);
  std::uint8_t* at = out.data() + start;
  std::memcpy(at, prefix.data(), prefix.size());
  at += prefix.size();
  for (std::string_view name : names) {
    *at++ = static_cast<std::uint8_t>(name.size() >> 8);
    *at++ = static_cast<std::uint8_t>(name.size());
    if (!name.empty()) std::memcpy(at, name.data(), name.size());
    at += name.size();
  }
}

StorageRowKey edge_row(const BranchRecord& branch, EngineStorageSpace space, const RowKey& prefix,
                       std::string_view first, std::string_view second, std::string_view third) {
  RowKey key;
  key.reserve(prefix.size() + 6 + first.size() + second.size() + third.size());
  append_edge_key(key, prefix, first, second, third);
  return graph_storage_row(branch, space, std::move(key));
}

// An edge as the positions of its source, type and target among the
// request's distinct texts: two edges are the same edge exactly when these
// are equal.
struct EdgeIdentity {
  std::uint32_t src;
  std::uint32_t edge_type;
  std::uint32_t dst;
  friend bool operator==(const EdgeIdentity&, const EdgeIdentity&) = default;
};

// The request's edges that are the first occurrence of their edge, in
// request order.
std::vector<std::uint32_t> first_occurrences(const std::vector<EdgeIdentity>& edges) {
  std::vector<std::uint32_t> firsts;
  firsts.reserve(edges.size());
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(64, edges.size() * 2));
  std::vector<std::uint32_t> slots(capacity, 0);  // position + 1; 0 is empty
  const std::uint64_t mask = capacity - 1;
  for (std::uint32_t i = 0; i < edges.size(); ++i) {
    const EdgeIdentity& edge = edges[i];
    const std::uint64_t hash = edge_hash(edge.src, edge.edge_type, edge.dst);
    for (std::uint64_t slot = hash & mask;; slot = (slot + 1) & mask) {
      if (slots[slot] == 0) {
        slots[slot] = i + 1;
        firsts.push_back(i);
        break;
      }
      if (edges[slots[slot] - 1] == edge) break;
    }
  }
  return firsts;
}

// The node's properties as a tree, read from the stored text it carries
// them as (text checked to be in stored form, so it reads back).
void read_properties_text(GraphBulkNode& node) {
  if (!node.properties_text) return;
  auto value = json::parse(*node.properties_text);
  if (!value) panic("graph bulk insert: node properties given as stored text do not read back");
  node.data.properties = std::move(*value);
  node.properties_text.reset();
}

// Rows a group of chunks may hold before storage is handed it: the group's
// rows stay in memory until then.
constexpr std::size_t kGroupBytes = 64u << 20;
// What a row costs beside its key and value bytes, kept with the group.
constexpr std::size_t kGroupRowCharge = 48;

// The rows of the chunks waiting in a group, in each chunk's commit order:
// keys one after another in one buffer, values in another (an edge's two
// rows share one value), so that a row costs no allocation of its own.
class GroupRows {
 public:
  // The key of the next row is appended here, then the row ended.
  storage::Bytes& key_bytes() { return keys_; }
  // A value appended; its place, for rows that carry it.
  std::pair<std::size_t, std::size_t> add_value(storage::BytesView value) {
    const std::size_t start = values_.size();
    values_.insert(values_.end(), value.begin(), value.end());
    return {start, value.size()};
  }
  std::pair<std::size_t, std::size_t> add_value(std::string_view value) {
    return add_value(storage::BytesView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  }
  void end_row(EngineStorageSpace space, std::pair<std::size_t, std::size_t> value) {
    key_ends_.push_back(keys_.size());
    spaces_.push_back(space);
    value_at_.push_back(value);
  }
  void add_row(EngineStorageSpace space, storage::BytesView key, storage::BytesView value) {
    keys_.insert(keys_.end(), key.begin(), key.end());
    end_row(space, add_value(value));
  }
  std::size_t rows() const { return key_ends_.size(); }
  std::size_t bytes() const { return keys_.size() + values_.size() + rows() * kGroupRowCharge; }

  storage::BytesView key(std::size_t row) const {
    const std::size_t start = row == 0 ? 0 : key_ends_[row - 1];
    return storage::BytesView(keys_.data() + start, key_ends_[row] - start);
  }
  storage::BytesView value(std::size_t row) const {
    return storage::BytesView(values_.data() + value_at_[row].first, value_at_[row].second);
  }
  EngineStorageSpace space(std::size_t row) const { return spaces_[row]; }

  void clear() {
    keys_.clear();
    values_.clear();
    key_ends_.clear();
    spaces_.clear();
    value_at_.clear();
  }

 private:
  storage::Bytes keys_;
  storage::Bytes values_;
  std::vector<std::size_t> key_ends_;
  std::vector<EngineStorageSpace> spaces_;
  std::vector<std::pair<std::size_t, std::size_t>> value_at_;
};

// Commits the command's chunks in order, each its own commit. The chunks
// that only put distinct rows wait in a group that storage may install at
// once (commit_batches_in_bulk); the group goes when it grows large, before
// a chunk that must go alone, and before the command's last chunk, which
// always goes alone so that the command reports that commit's own receipt.
// Analytics snapshots kept at the head follow the group as they follow one
// commit after another: every chunk's puts recorded beside them, then moved
// to the head the group leaves (or dropped when it fails).
class ChunkCommits {
 public:
  ChunkCommits(const DataScope& scope, const BranchRecord& branch, std::string_view graph,
               GraphBulkInsertResult& result)
      : scope_(scope), branch_(branch), graph_(graph), result_(result) {}

  // Whether a chunk whose rows are all puts, distinct when `distinct`, joins
  // the group (its rows then go to group() and end with end_chunk).
  static bool joins(bool distinct, bool last) { return distinct && !last; }
  GroupRows& group() { return group_; }

  // A chunk built in group(): `node_ids` and `edge_puts` name its node and
  // outgoing-edge rows (they view the request, which outlives the command).
  std::expected<void, EngineError> end_chunk(std::vector<std::string_view> node_ids,
                                             std::vector<SnapshotDelta::EdgePut> edge_puts) {
    chunks_.push_back({group_.rows(), std::move(node_ids), std::move(edge_puts)});
    if (group_.bytes() >= kGroupBytes) return flush();
    return {};
  }

  // A chunk of rows in commit order, named as for end_chunk; `distinct` when
  // no two of them write the same row.
  std::expected<void, EngineError> add(std::vector<RowMutation> rows, std::vector<std::string_view> node_ids,
                                       std::vector<SnapshotDelta::EdgePut> edge_puts, bool distinct, bool last) {
    const bool puts_only = std::ranges::all_of(rows, [](const RowMutation& row) { return row.kind == RowMutation::Kind::Put; });
    if (puts_only && joins(distinct, last)) {
      for (const RowMutation& row : rows) group_.add_row(row.row.space, row.row.key, row.value);
      return end_chunk(std::move(node_ids), std::move(edge_puts));
    }
    if (auto flushed = flush(); !flushed) return flushed;
    const GraphRowPuts puts{scope_.space, graph_, node_ids, edge_puts};
    auto receipt = commit_graph_writes(scope_, branch_, std::move(rows), 1, &puts);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    result_.commit = *receipt;
    ++result_.commits;
    return {};
  }

  // A chunk that could not be built stops the command there: the chunks
  // before it are committed first, as each was before the next was built.
  std::unexpected<EngineError> stop(EngineError error) {
    if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    return std::unexpected(std::move(error));
  }

 private:
  struct Chunk {
    std::size_t end = 0;  // rows of the group
    std::vector<std::string_view> node_ids;
    std::vector<SnapshotDelta::EdgePut> edge_puts;
  };

  std::expected<void, EngineError> flush() {
    if (chunks_.empty()) return {};
    const std::size_t count = group_.rows();
    std::vector<std::uint8_t> spaces(count);
    std::vector<storage::BytesView> keys(count);
    std::vector<storage::BytesView> values(count);
    std::vector<std::size_t> ends;
    ends.reserve(chunks_.size());
    for (std::size_t i = 0; i < count; ++i) {
      spaces[i] = storage_space_id(group_.space(i));
      keys[i] = group_.key(i);
      values[i] = group_.value(i);
    }
    for (const Chunk& chunk : chunks_) ends.push_back(chunk.end);

    const std::optional<std::uint64_t> head_before = kept_snapshot_head(scope_, branch_);
    if (head_before) {
      AnalyticsSnapshotCache& kept = scope_.database.analytics_snapshots();
      for (const Chunk& chunk : chunks_) {
        kept.record_commit(branch_.storage_branch_id, branch_.generation, *head_before,
                           GraphRowPuts{scope_.space, graph_, chunk.node_ids, chunk.edge_puts});
      }
    }
    auto committed = commit_batches_in_bulk(
        scope_, branch_, BulkBatchRows{spaces, {}, keys, values, ends},
        [&](std::size_t b) -> std::expected<void, EngineError> {
          // Storage declined the group, or this chunk goes alone: its rows
          // the ordinary way, the snapshots already told of them.
          std::vector<RowMutation> rows;
          const std::size_t start = b == 0 ? 0 : ends[b - 1];
          rows.reserve(ends[b] - start);
          for (std::size_t i = start; i < ends[b]; ++i) {
            rows.push_back(RowMutation::put(
                StorageRowKey{storage::Bytes(keys[i].begin(), keys[i].end()), branch_.storage_branch_id,
                              group_.space(i)},
                storage::Bytes(values[i].begin(), values[i].end())));
          }
          auto receipt = commit_graph_rows(scope_, branch_, std::move(rows), 1);
          if (!receipt) return std::unexpected(std::move(receipt.error()));
          return {};
        });
    finish_kept_snapshots(scope_, branch_, head_before, committed.has_value());
    if (committed) result_.commits += chunks_.size();
    chunks_.clear();
    group_.clear();
    return committed;
  }

  const DataScope& scope_;
  const BranchRecord& branch_;
  std::string_view graph_;
  GraphBulkInsertResult& result_;
  GroupRows group_;
  std::vector<Chunk> chunks_;
};

}  // namespace

std::uint64_t effective_bulk_chunk(std::optional<std::uint64_t> chunk_size) {
  return std::clamp<std::uint64_t>(chunk_size.value_or(kDefaultBulkChunk), 1, kMaxBulkChunk);
}

// What storage held before the command is read once: the metadata row's
// counts (a graph without nodes or edges needs no probe at all), then the
// endpoints and edges the command does not itself write, each probed once.
// From then on the command knows what every earlier chunk wrote, so each
// chunk sees the state its predecessors left without reading it back.
std::expected<GraphBulkInsertResult, EngineError> bulk_insert_graph(const DataScope& scope, std::string_view graph,
                                                                    std::vector<GraphBulkNode> nodes,
                                                                    std::vector<GraphBulkEdge> edges,
                                                                    std::optional<std::uint64_t> chunk_size) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto counts = stored_graph_counts(scope, *branch, graph);
  if (!counts) return std::unexpected(std::move(counts.error()));
  const bool no_stored_nodes = *counts && (*counts)->nodes == 0;
  const bool no_stored_edges = *counts && (*counts)->edges == 0;
  GraphBulkInsertResult result;
  result.graph = std::string(graph);
  result.nodes_inserted = nodes.size();
  result.edges_inserted = edges.size();
  if (nodes.empty() && edges.empty()) return result;
  const std::uint64_t chunk = effective_bulk_chunk(chunk_size);
  auto ontology = read_graph_ontology(scope, *branch, graph, AsOfPoint::latest());
  if (!ontology) return std::unexpected(std::move(ontology.error()));
  // An enforced ontology checks every node's properties.
  if (*ontology) {
    for (GraphBulkNode& node : nodes) read_properties_text(node);
  }
  // When the graph's analytics snapshot is kept at the head (carried there
  // through the graph's commits), it says which node and edge rows are live
  // without reading storage. It is asked only until this command's first
  // commit, which moves it on.
  const std::optional<KeptGraphRows> kept = kept_graph_rows_now(scope, *branch, graph);

  // Every check before any write. Each distinct node id of the request gets
  // a position; the ids of the nodes come first, then the endpoints that
  // only edges name. Each position resolves to the node data it stands for
  // (the request's last occurrence, or the stored node), or to nothing.
  TextPositions ids(nodes.size() + std::min<std::size_t>(2 * edges.size(), std::size_t{1} << 20));
  std::vector<const GraphNodeData*> resolved;
  std::vector<std::uint32_t> node_position(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const GraphBulkNode& node = nodes[i];
    if (node.data.binding) {
      if (auto same = check_binding_same_branch(scope.branch, node.data.binding->target); !same) {
        return std::unexpected(std::move(same.error()));
      }
    }
    if (*ontology) {
      if (auto valid = check_node_ontology(**ontology, node.data); !valid) return std::unexpected(std::move(valid.error()));
    }
    const auto [position, added] = ids.insert(node.node_id);
    if (added) {
      resolved.push_back(&node.data);
    } else {
      resolved[position] = &node.data;
    }
    node_position[i] = position;
  }
  const std::uint32_t requested = static_cast<std::uint32_t>(resolved.size());
  std::vector<EdgeIdentity> identities(edges.size());
  TextPositions types(edges.empty() ? 0 : 8);
  // The endpoints' hashes first, so that the slots of the edges a few
  // places on are fetched while this edge's are looked at.
  constexpr std::size_t kLookAhead = 8;
  std::vector<std::uint64_t> endpoint_hashes(2 * edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    endpoint_hashes[2 * i] = TextPositions::hash(edges[i].src);
    endpoint_hashes[2 * i + 1] = TextPositions::hash(edges[i].dst);
  }
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const GraphBulkEdge& edge = edges[i];
    EdgeIdentity& identity = identities[i];
    if (i + kLookAhead < edges.size()) {
      ids.prefetch(endpoint_hashes[2 * (i + kLookAhead)]);
      ids.prefetch(endpoint_hashes[2 * (i + kLookAhead) + 1]);
    }
    for (int side = 0; side < 2; ++side) {
      const auto [position, added] =
          ids.insert(side == 0 ? edge.src : edge.dst, endpoint_hashes[2 * i + static_cast<std::size_t>(side)]);
      if (added) resolved.push_back(nullptr);
      (side == 0 ? identity.src : identity.dst) = position;
    }
    identity.edge_type = types.insert(edge.edge_type).first;
  }
  // Endpoints the request does not hold (positions from `requested` on):
  // stored nodes, found once each, to their data (an empty record when only
  // their presence matters) or to nothing. Only an enforced ontology needs
  // the data; otherwise the kept snapshot, a probe or one pass over the node
  // keys says whether they are there.
  static const GraphNodeData kPresent;
  std::deque<StoredGraphNode> read_nodes;
  const std::size_t outside = resolved.size() - requested;
  if (outside > 0 && !no_stored_nodes) {
    if (*ontology) {
      for (std::uint32_t p = requested; p < resolved.size(); ++p) {
        auto read = read_graph_node_row(scope, *branch, graph, ids.text(p), AsOfPoint::latest());
        if (!read) return std::unexpected(std::move(read.error()));
        if (*read) resolved[p] = &read_nodes.emplace_back(std::move(**read)).data;
      }
    } else if (kept) {
      std::vector<std::string_view> asked(outside);
      for (std::size_t k = 0; k < outside; ++k) asked[k] = ids.text(static_cast<std::uint32_t>(requested + k));
      const std::vector<bool> live = kept->has_nodes(asked);
      for (std::size_t k = 0; k < outside; ++k) {
        if (live[k]) resolved[requested + k] = &kPresent;
      }
    } else if (*counts && outside >= (*counts)->nodes / 4) {
      // Endpoints among a good share of the graph's nodes: one pass over the
      // node keys costs less than a probe for each.
      std::vector<std::string_view> asked(outside);
      for (std::size_t k = 0; k < outside; ++k) asked[k] = ids.text(static_cast<std::uint32_t>(requested + k));
      auto live = live_node_ids(scope, *branch, graph, std::move(asked));
      if (!live) return std::unexpected(std::move(live.error()));
      for (std::string_view id : *live) resolved[*ids.find(id)] = &kPresent;
    } else {
      std::vector<StorageRowKey> rows;
      rows.reserve(outside);
      for (std::size_t k = 0; k < outside; ++k) {
        rows.push_back(node_storage_row(scope, *branch, graph, ids.text(static_cast<std::uint32_t>(requested + k))));
      }
      auto live = probe_live_rows(scope, std::move(rows));
      if (!live) return std::unexpected(std::move(live.error()));
      for (std::size_t k = 0; k < outside; ++k) {
        if ((*live)[k]) resolved[requested + k] = &kPresent;
      }
    }
  }
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const GraphNodeData* source = resolved[identities[i].src];
    const GraphNodeData* target = resolved[identities[i].dst];
    if (source == nullptr || target == nullptr) return std::unexpected(graph_edge_endpoint_error());
    if (*ontology) {
      if (auto valid = check_edge_ontology(**ontology, edges[i].edge_type, *source, *target); !valid) {
        return std::unexpected(std::move(valid.error()));
      }
    }
  }
  resolved = {};
  read_nodes = {};

  // Which of the request's node ids the head is known not to hold, so that
  // their chunks need not read them (asked before the first commit).
  std::vector<bool> stored_absent(requested, no_stored_nodes);
  if (!no_stored_nodes && kept && requested > 0) {
    std::vector<std::string_view> asked(requested);
    for (std::uint32_t p = 0; p < requested; ++p) asked[p] = ids.text(p);
    const std::vector<bool> live = kept->has_nodes(asked);
    for (std::uint32_t p = 0; p < requested; ++p) stored_absent[p] = !live[p];
  }

  // The first occurrence of an edge in the request creates it unless it was
  // stored before the command.
  std::vector<bool> creates(edges.size(), false);
  bool distinct_edges = true;
  if (!edges.empty()) {
    const std::vector<std::uint32_t> firsts = first_occurrences(identities);
    distinct_edges = firsts.size() == edges.size();
    if (no_stored_edges) {
      for (std::uint32_t i : firsts) creates[i] = true;
    } else if (kept) {
      std::vector<SnapshotDelta::EdgeQuery> queries;
      queries.reserve(firsts.size());
      for (std::uint32_t i : firsts) queries.push_back({edges[i].src, edges[i].edge_type, edges[i].dst});
      const std::vector<bool> live = kept->has_edges(queries);
      for (std::size_t k = 0; k < firsts.size(); ++k) creates[firsts[k]] = !live[k];
    } else {
      std::vector<StorageRowKey> rows;
      rows.reserve(firsts.size());
      for (std::uint32_t i : firsts) {
        rows.push_back(out_edge_storage_row(scope, *branch, graph, edges[i].src, edges[i].edge_type, edges[i].dst));
      }
      auto live = probe_live_rows(scope, std::move(rows));
      if (!live) return std::unexpected(std::move(live.error()));
      for (std::size_t k = 0; k < firsts.size(); ++k) creates[firsts[k]] = !(*live)[k];
    }
  }

  const auto chunks_of = [&](std::size_t count) { return (count + chunk - 1) / chunk; };
  const std::uint64_t planned = chunks_of(nodes.size()) + chunks_of(edges.size());
  // The metadata row as the head holds it before each chunk: read once, then
  // carried through every chunk's count change.
  std::optional<StoredGraphMetadata> metadata;
  std::uint64_t made = 0;
  // The metadata row of the next chunk, with these count changes.
  auto counted_row = [&](std::int64_t node_delta, std::int64_t edge_delta) -> std::expected<RowMutation, EngineError> {
    if (!metadata) {
      auto read = read_counted_graph_metadata(scope, *branch, graph);
      if (!read) return std::unexpected(std::move(read.error()));
      metadata = std::move(*read);
    }
    ++made;
    return move_graph_counts(scope, *branch, *metadata, node_delta, edge_delta, made != planned);
  };
  ChunkCommits commits(scope, *branch, graph, result);

  // Nodes written by earlier chunks of this command, as they were written,
  // by position; and the last occurrence of each position in the chunk at
  // hand (only that one is written, so no row of an earlier occurrence
  // survives it).
  std::vector<const GraphNodeData*> written(requested, nullptr);
  std::vector<std::uint32_t> last_of(requested, 0);
  const RowKey node_prefix = graph_node_prefix(scope.space, graph);
  std::vector<std::uint32_t> plain_order;
  GraphNodeValueWriter node_values(graph);
  for (std::size_t start = 0; start < nodes.size(); start += chunk) {
    const std::size_t end = std::min<std::size_t>(nodes.size(), start + chunk);
    for (std::size_t i = start; i < end; ++i) last_of[node_position[i]] = static_cast<std::uint32_t>(i);
    // A chunk of plain nodes (no binding or type, over none or over a plain
    // node this command wrote) owns only its node rows: they are written
    // straight into the group, in the order the mutation map would give
    // them (the metadata row, then the node keys in key order).
    const auto plain = [&](const GraphNodeData& data) { return !data.binding && !data.object_type; };
    if (ChunkCommits::joins(true, made + 1 == planned)) {
      plain_order.clear();
      std::int64_t created = 0;
      bool all_plain = true;
      for (std::size_t i = start; i < end && all_plain; ++i) {
        const std::uint32_t position = node_position[i];
        if (last_of[position] != i) continue;
        const GraphNodeData* previous = written[position];
        all_plain = plain(nodes[i].data) && (previous != nullptr ? plain(*previous) : stored_absent[position]);
        if (previous == nullptr) ++created;
        plain_order.push_back(static_cast<std::uint32_t>(i));
      }
      if (all_plain) {
        std::vector<std::string_view> put_ids;
        put_ids.reserve(plain_order.size());
        for (const std::uint32_t i : plain_order) put_ids.push_back(nodes[i].node_id);
        // Each id once, so the order is total: nodes that come in key order
        // (an exported graph's do) need one pass to tell, not a sort.
        const auto id_less = [&](std::uint32_t a, std::uint32_t b) {
          return component_less(nodes[a].node_id, nodes[b].node_id);
        };
        if (!std::is_sorted(plain_order.begin(), plain_order.end(), id_less)) {
          std::sort(plain_order.begin(), plain_order.end(), id_less);
        }
        auto counted = counted_row(created, 0);
        if (!counted) return commits.stop(std::move(counted.error()));
        GroupRows& group = commits.group();
        group.add_row(counted->row.space, counted->row.key, counted->value);
        for (const std::uint32_t i : plain_order) {
          const GraphBulkNode& node = nodes[i];
          storage::Bytes& key = group.key_bytes();
          key.insert(key.end(), node_prefix.begin(), node_prefix.end());
          append_text_component(key, node.node_id, "graph node row key: an id longer than its 16-bit length");
          group.end_row(EngineStorageSpace::GraphNodeRows,
                        group.add_value(node.properties_text
                                            ? node_values.write_text(node.node_id, *node.properties_text)
                                            : node_values.write(node.node_id, node.data.properties)));
          written[node_position[i]] = &node.data;
        }
        if (auto done = commits.end_chunk(std::move(put_ids), {}); !done) return std::unexpected(std::move(done.error()));
        continue;
      }
    }
    GraphMutationMap pending;
    std::int64_t created = 0;
    std::vector<std::string_view> put_ids;
    put_ids.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      GraphBulkNode& node = nodes[i];
      const std::uint32_t position = node_position[i];
      if (last_of[position] != i) continue;
      read_properties_text(node);
      put_ids.push_back(node.node_id);
      std::optional<StoredGraphNode> previous;
      if (written[position] != nullptr) {
        previous = StoredGraphNode{std::string(graph), node.node_id, *written[position]};
      } else if (!stored_absent[position]) {
        auto read = read_graph_node_row(scope, *branch, graph, node.node_id, AsOfPoint::latest());
        if (!read) return commits.stop(std::move(read.error()));
        previous = std::move(*read);
      }
      if (!previous) ++created;
      stage_node_write(pending, scope, *branch, graph, node.node_id, previous, node.data);
    }
    auto counted = counted_row(created, 0);
    if (!counted) return commits.stop(std::move(counted.error()));
    pending.put(std::move(counted->row), std::move(counted->value));
    if (auto done = commits.add(pending.take(), std::move(put_ids), {}, true, made == planned); !done) {
      return std::unexpected(std::move(done.error()));
    }
    for (std::size_t i = start; i < end; ++i) {
      if (last_of[node_position[i]] == i) written[node_position[i]] = &nodes[i].data;
    }
  }

  // Each chunk's rows are laid out in commit order as they are made: the
  // metadata row, the outgoing rows by (source, type, target), then the
  // reverse rows by (target, type, source). An edge's two rows carry the
  // same value, encoded once.
  GraphEdgeValueWriter values(graph);
  const RowKey out_prefix = graph_out_edge_prefix(scope.space, graph);
  const RowKey reverse_prefix = graph_reverse_edge_prefix(scope.space, graph);
  std::vector<storage::Bytes> chunk_values;
  std::vector<std::pair<std::size_t, std::size_t>> value_places;
  for (std::size_t start = 0; start < edges.size(); start += chunk) {
    const std::size_t end = std::min<std::size_t>(edges.size(), start + chunk);
    std::int64_t created = 0;
    for (std::size_t i = start; i < end; ++i) created += creates[i] ? 1 : 0;
    const std::span<const GraphBulkEdge> run(edges.data() + start, end - start);
    const std::vector<std::uint32_t> out_order = edge_row_order(run, false);
    const std::vector<std::uint32_t> reverse_order = edge_row_order(run, true);
    auto counted = counted_row(0, created);
    if (!counted) return commits.stop(std::move(counted.error()));
    std::vector<SnapshotDelta::EdgePut> edge_puts;
    edge_puts.reserve(out_order.size());
    // An edge's value: one without properties in the form the writer gives
    // it, written straight where it goes; one with properties in full.
    auto with_properties = [&](GraphBulkEdge& edge) {
      return encode_stored_graph_edge(StoredGraphEdge{std::string(graph), edge.src, edge.edge_type, edge.dst,
                                                      edge.data.weight, std::move(edge.data.properties)});
    };
    if (ChunkCommits::joins(distinct_edges, made == planned)) {
      GroupRows& group = commits.group();
      group.add_row(counted->row.space, counted->row.key, counted->value);
      value_places.assign(end - start, {});
      for (const std::uint32_t k : out_order) {
        GraphBulkEdge& edge = edges[start + k];
        edge_puts.push_back({edge.src, edge.edge_type, edge.dst, edge.data.weight});
        value_places[k] = edge.data.properties
                              ? group.add_value(storage::BytesView(with_properties(edge)))
                              : group.add_value(values.write(edge.src, edge.edge_type, edge.dst, edge.data.weight));
        append_edge_key(group.key_bytes(), out_prefix, edge.src, edge.edge_type, edge.dst);
        group.end_row(EngineStorageSpace::GraphOutEdgeRows, value_places[k]);
      }
      for (const std::uint32_t k : reverse_order) {
        const GraphBulkEdge& edge = edges[start + k];
        append_edge_key(group.key_bytes(), reverse_prefix, edge.dst, edge.edge_type, edge.src);
        group.end_row(EngineStorageSpace::GraphReverseEdgeRows, value_places[k]);
      }
      if (auto done = commits.end_chunk({}, std::move(edge_puts)); !done) return std::unexpected(std::move(done.error()));
      continue;
    }
    std::vector<RowMutation> rows;
    rows.reserve(2 * out_order.size() + 1);
    rows.push_back(std::move(*counted));
    chunk_values.assign(end - start, {});
    for (const std::uint32_t k : out_order) {
      GraphBulkEdge& edge = edges[start + k];
      edge_puts.push_back({edge.src, edge.edge_type, edge.dst, edge.data.weight});
      storage::Bytes& value = chunk_values[k];
      value = edge.data.properties ? with_properties(edge)
                                   : values.encode(edge.src, edge.edge_type, edge.dst, edge.data.weight);
      rows.push_back(RowMutation::put(
          edge_row(*branch, EngineStorageSpace::GraphOutEdgeRows, out_prefix, edge.src, edge.edge_type, edge.dst),
          value));
    }
    for (const std::uint32_t k : reverse_order) {
      const GraphBulkEdge& edge = edges[start + k];
      rows.push_back(RowMutation::put(edge_row(*branch, EngineStorageSpace::GraphReverseEdgeRows, reverse_prefix,
                                               edge.dst, edge.edge_type, edge.src),
                                      std::move(chunk_values[k])));
    }
    if (auto done = commits.add(std::move(rows), {}, std::move(edge_puts), distinct_edges, made == planned); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return result;
}

}  // namespace velmor::engine
