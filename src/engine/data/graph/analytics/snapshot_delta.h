#pragma once
// The changes later commits made to the rows a kept analytics snapshot was
// read from, held beside it until the snapshot is next asked for, so that a
// write does not throw away a snapshot whose graph it barely touched.
//
// Only the two row families a snapshot is read from count: node rows (of
// which only the id matters) and outgoing-edge rows (source, type, target and
// weight). Changes are recorded in commit order and a later change of one row
// replaces an earlier one, as storage does. Names are kept once each and
// edges as numbers into them, so a long load kept beside its snapshot costs a
// few dozen bytes per edge.
//
// apply() gives exactly the snapshot a fresh load would read after the
// recorded commits, or nothing when it cannot (an edge left without one of
// its nodes, which a fresh load refuses with its own error; a row the
// recorder could not read); the caller then loads afresh.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/data/graph/analytics/analytics_snapshot.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

class SnapshotDelta {
 public:
  // Records the changes among `mutations` to the node and outgoing-edge rows
  // of `graph` in `space`; the other rows are passed over.
  void record(std::string_view space, std::string_view graph, const std::vector<RowMutation>& mutations);
  // An outgoing-edge row put, as its writer knows it.
  struct EdgePut {
    std::string_view src;
    std::string_view edge_type;
    std::string_view dst;
    double weight;
  };
  // Records puts of these node rows and outgoing-edge rows of the graph, in
  // this order (a later put of one row replaces an earlier one), without
  // reading the rows themselves.
  void record_puts(std::span<const std::string_view> node_ids, std::span<const EdgePut> edges);

  bool empty() const { return node_changes_ == 0 && edges_.empty(); }
  // A recorded row could not be read: the delta can no longer be applied.
  bool broken() const { return broken_; }
  // Memory held, in bytes (an estimate).
  std::uint64_t charge() const;

  // Whether the recorded changes leave a node row for `id` (true), delete it
  // (false), or do not touch it (none).
  std::optional<bool> node_row(std::string_view id) const;
  // node_row of every id, in order, the lookups overlapping as edge_rows'.
  std::vector<std::optional<bool>> node_rows(std::span<const std::string_view> ids) const;
  // The same for the outgoing-edge row of (src, edge_type, dst).
  std::optional<bool> edge_row(std::string_view src, std::string_view edge_type, std::string_view dst) const;
  struct EdgeQuery {
    std::string_view src;
    std::string_view edge_type;
    std::string_view dst;
  };
  // edge_row of every query, in order: the lookups are made a batch at a
  // time, each step's memory asked for across the batch before any of it is
  // read, so that the waits of a long list overlap.
  std::vector<std::optional<bool>> edge_rows(std::span<const EdgeQuery> queries) const;

  enum class Outcome : std::uint8_t { Unchanged, Rebuilt, Failed };
  struct Applied {
    Outcome outcome = Outcome::Failed;
    std::shared_ptr<const AnalyticsSnapshot> snapshot;  // set when Rebuilt
  };
  // `base` with the changes applied. Unchanged when no change alters what
  // the snapshot holds (a node written again, an edge rewritten with its
  // weight, a deletion of a row that was not there).
  Applied apply(const AnalyticsSnapshot& base) const;

 private:
  enum class NodeState : std::uint8_t { Untouched, Present, Deleted };
  struct PendingEdge;
  // Makes the changes of `batch` in order, its lookups overlapped; empties it.
  void change_edges(std::vector<PendingEdge>& batch);
  struct EdgeChange {
    std::uint32_t src;
    std::uint32_t edge_type;
    std::uint32_t dst;
    bool deleted;
    double weight;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  std::uint32_t node_name(std::string_view id, std::uint64_t hash);
  // The position of a known name, or none.
  std::optional<std::uint32_t> find_name(std::string_view id) const;
  std::optional<std::uint32_t> find_name(std::string_view id, std::uint64_t hash) const;
  void grow_name_slots();
  // Asks for the name the slot of `hash` holds, ahead of a lookup.
  void prefetch_name(std::uint64_t hash) const;
  std::uint32_t type_name(std::string_view name);
  void change_edge(std::uint32_t src, std::uint32_t edge_type, std::uint32_t dst, std::uint64_t hash, bool deleted,
                   double weight);
  void grow_edge_slots();

  // Node ids (of node rows and of edge endpoints), each once, found through
  // open addressing: (hash >> 32) << 32 | (position + 1), 0 empty.
  std::vector<std::string> names_;
  std::vector<std::uint64_t> name_slots_;
  std::uint64_t name_bytes_ = 0;  // the names of both kinds, with their storage
  std::vector<NodeState> node_state_;  // one per name
  std::uint64_t node_changes_ = 0;
  // Edge types, each once (they are few; runs of one type skip the map).
  std::vector<std::string> types_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> type_index_;
  std::uint32_t last_type_ = 0;
  // One change per edge, the latest; found through open addressing on the
  // triple (slot = change position + 1, 0 empty).
  std::vector<EdgeChange> edges_;
  std::vector<std::uint32_t> edge_slots_;
  bool broken_ = false;
};

}  // namespace velmor::engine
