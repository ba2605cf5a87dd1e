#pragma once
// The analytics snapshots a database keeps between commands.
//
// A snapshot is kept under the state it was read from, named so that one
// name can never stand for two different sets of rows: the storage branch
// and its generation (a branch deleted and created again under the same name
// has the same storage identity but a new generation), the space, the graph,
// and the read point:
//   - a read at the head is named by the branch's head commit version, which
//     every commit on the branch raises, whichever rows it writes (a merge
//     may bring node and edge rows without the graph's metadata row, so that
//     row's version does not name the state);
//   - a read as of a commit timestamp below the database's timestamp floor
//     is named by that timestamp: every later commit is stamped at or above
//     the floor, so the rows visible then can no longer change;
//   - a read as of a timestamp at or above the floor sees every commit the
//     branch holds, which is the head, and is named as the head read.
// A write moves the head. A graph commit reports its rows here: the
// snapshots kept at the head it started from then move with it to the new
// head, carrying the commit's node and edge row changes beside them
// (SnapshotDelta), and the next read applies the changes once. Any other
// commit leaves a head snapshot behind the head; follow_head() brings it to
// the new head when the database's count of commits that wrote a graph row
// (graph metadata, node or outgoing-edge rows, on any branch) and of branch
// operations has not moved since the snapshot was known to stand at its head
// (graph_rows_epoch): a kv, JSON, event or vector commit then keeps it, and
// a stale snapshot is never answered. Snapshots kept for past timestamps stay
// valid until they are evicted.
//
// Each entry is charged an estimate of its memory (node ids, the id table and
// both adjacency layouts, and the changes carried beside it). The charges stay within the capacity: an insert
// evicts least recently used entries while they add up to more than it, and a
// snapshot larger than the whole capacity is not kept at all (the command
// that built it still uses it).
//
// The cache takes no lock: the executor serialises the commands of one
// database. Snapshots are shared and immutable, so one evicted while a
// command still holds it stays valid until the command lets go.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/branch_id.h"
#include "engine/data/graph/analytics/analytics_snapshot.h"
#include "engine/data/graph/analytics/snapshot_delta.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

using SharedAnalyticsSnapshot = std::shared_ptr<const AnalyticsSnapshot>;

// What the cache holds by default when the database names no memory budget.
inline constexpr std::uint64_t kDefaultSnapshotCacheCapacityBytes = 1ull << 30;

// The database's count of commits that wrote a row a snapshot is read from
// (or that decides whether its graph is there) and of storage branch
// operations. Read before the rows or the head it vouches for.
std::uint64_t graph_rows_epoch(EngineStorage& storage);

// The memory estimate of one snapshot, in bytes (saturating).
std::uint64_t analytics_snapshot_charge(const AnalyticsSnapshot& snapshot);

// The node and outgoing-edge rows of one graph as a kept snapshot and the
// changes carried beside it say they stand: which rows are live, without
// reading storage. Valid only until the cache next changes (a lookup, an
// insert, or any commit that reports to it).
class KeptGraphRows {
 public:
  KeptGraphRows(const AnalyticsSnapshot& snapshot, const SnapshotDelta* delta)
      : snapshot_(&snapshot), delta_(delta) {}
  bool has_node(std::string_view id) const;
  // has_node of every id, in order, for a long list at once.
  std::vector<bool> has_nodes(std::span<const std::string_view> ids) const;
  bool has_edge(std::string_view src, std::string_view edge_type, std::string_view dst) const;
  // has_edge of every query, in order, for a long list at once.
  std::vector<bool> has_edges(std::span<const SnapshotDelta::EdgeQuery> queries) const;

 private:
  // The outgoing-edge row as the snapshot itself holds it.
  bool in_snapshot(std::string_view src, std::string_view edge_type, std::string_view dst) const;

  const AnalyticsSnapshot* snapshot_;
  const SnapshotDelta* delta_;  // none when nothing is carried
};

// The node and outgoing-edge rows one commit puts in one graph, as the
// writer that built them knows them.
struct GraphRowPuts {
  std::string_view space;
  std::string_view graph;
  std::span<const std::string_view> node_ids;
  std::span<const SnapshotDelta::EdgePut> edges;
};

class AnalyticsSnapshotCache {
 public:
  struct Key {
    BranchId branch;
    std::uint64_t generation = 0;
    std::string space;
    std::string graph;
    // The head commit version, or the read timestamp when `as_of` is set.
    bool as_of = false;
    std::uint64_t point = 0;

    friend auto operator<=>(const Key& a, const Key& b) {
      return std::tie(a.branch, a.generation, a.space, a.graph, a.as_of, a.point) <=>
             std::tie(b.branch, b.generation, b.space, b.graph, b.as_of, b.point);
    }
    friend bool operator==(const Key&, const Key&) = default;
  };

  explicit AnalyticsSnapshotCache(std::uint64_t capacity = kDefaultSnapshotCacheCapacityBytes)
      : capacity_(capacity) {}

  // The kept snapshot for `key`, now the most recently used, with the changes
  // carried beside it applied; none when absent or when the changes cannot be
  // applied (the entry is then dropped and the caller loads afresh).
  SharedAnalyticsSnapshot lookup(const Key& key);
  // Keeps `snapshot` under `key` (replacing an entry of the same key) and
  // evicts least recently used entries beyond the capacity. `rows_epoch` is
  // graph_rows_epoch() read before the rows were; with none, the entry is
  // used only at its own head.
  void insert(Key key, SharedAnalyticsSnapshot snapshot, std::optional<std::uint64_t> rows_epoch = std::nullopt);
  // Drops every entry.
  void clear();

  // The rows of the entry kept under `key`, as they stand with its carried
  // changes, without applying them and without counting as a use; none
  // when nothing is kept there.
  std::optional<KeptGraphRows> rows_at(const Key& key) const;

  // Brings the head entries of one branch generation to `head`, read after
  // `rows_epoch` (graph_rows_epoch): an entry at `head` now stands at that
  // epoch; one behind it whose epoch is `rows_epoch` moves to `head` (no
  // graph row changed since), unless an entry of its graph is kept there
  // already; every other one is dropped (it can never be current again).
  void follow_head(const BranchId& branch, std::uint64_t generation, std::uint64_t head, std::uint64_t rows_epoch);

  // A commit on a branch, in two steps around it. Only a graph commit calls
  // these, with nothing else committed on the branch between the head it
  // read and the commit.
  //
  // Whether any snapshot is kept at the head of this branch generation (when
  // none is, the commit need not read the head).
  bool keeps_head_of(const BranchId& branch, std::uint64_t generation) const;
  // Before the commit, whose branch stands at `head`: records its row
  // changes beside every snapshot kept at that head.
  void record_commit(const BranchId& branch, std::uint64_t generation, std::uint64_t head,
                     const std::vector<RowMutation>& mutations);
  // The same for a commit whose writer names the node and outgoing-edge
  // rows it puts in one graph (`puts`), and which writes no row of another
  // graph and deletes no node or outgoing-edge row: its rows need not be
  // read back.
  void record_commit(const BranchId& branch, std::uint64_t generation, std::uint64_t head,
                     const GraphRowPuts& puts);
  // After it: those snapshots now stand at `new_head`, read after
  // `rows_epoch` (none: they are used only at that head); with no new head
  // (the commit failed, or the head could not be read), they are dropped.
  void finish_commit(const BranchId& branch, std::uint64_t generation, std::uint64_t head,
                     std::optional<std::uint64_t> new_head, std::optional<std::uint64_t> rows_epoch = std::nullopt);

  std::uint64_t used() const { return used_; }
  std::uint64_t capacity() const { return capacity_; }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    SharedAnalyticsSnapshot snapshot;
    std::uint64_t snapshot_charge = 0;
    std::unique_ptr<SnapshotDelta> delta;  // changes of later commits, when any
    std::uint64_t charge = 0;              // the snapshot's and the delta's
    std::list<Key>::iterator place;        // in recency_
    // graph_rows_epoch() when the entry was last known to stand at its head.
    std::optional<std::uint64_t> rows_epoch;
  };
  void remove(std::map<Key, Entry>::iterator entry);
  // Moves an entry to the head `head` of its branch, in place of any entry
  // of the same graph kept there.
  void move_to_head(std::map<Key, Entry>::iterator entry, std::uint64_t head);
  // Sets the entry's charge again; drops it when it no longer fits at all,
  // else evicts least recently used entries beyond the capacity.
  void recharge(std::map<Key, Entry>::iterator entry);
  // The entries kept at the head `head` of one branch generation.
  std::vector<Key> head_keys(const BranchId& branch, std::uint64_t generation, std::uint64_t head) const;

  std::map<Key, Entry> entries_;
  std::list<Key> recency_;  // least recently used first
  std::uint64_t used_ = 0;
  std::uint64_t capacity_;
};

}  // namespace velmor::engine
