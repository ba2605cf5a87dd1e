#pragma once
// The analytics snapshots a database keeps between commands.
//
// A snapshot is kept per (storage branch, space, graph) together with the
// commit version of the graph's metadata row it was read under. Every write
// that changes a node or edge row of a graph commits the metadata row with it
// (the counts and the update point), so two read points that see the same
// metadata version see the same node and edge rows: a snapshot answers every
// later read, at the head or as of a version, whose metadata row carries the
// same version. A write gives the head a new metadata version and the kept
// snapshot simply stops matching it; it stays useful for reads as of the
// versions it reflects until it is evicted.
//
// Each entry is charged an estimate of its memory (node ids, the id table and
// both adjacency layouts). The charges stay within the capacity: an insert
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
#include <string>
#include <tuple>

#include "core/branch_id.h"
#include "engine/data/graph/analytics/analytics_snapshot.h"

namespace velmor::engine {

using SharedAnalyticsSnapshot = std::shared_ptr<const AnalyticsSnapshot>;

// What the cache holds by default when the database names no memory budget.
inline constexpr std::uint64_t kDefaultSnapshotCacheCapacityBytes = 1ull << 30;

// The memory estimate of one snapshot, in bytes (saturating).
std::uint64_t analytics_snapshot_charge(const AnalyticsSnapshot& snapshot);

class AnalyticsSnapshotCache {
 public:
  struct Key {
    BranchId branch;
    std::string space;
    std::string graph;
    std::uint64_t metadata_version = 0;

    friend auto operator<=>(const Key& a, const Key& b) {
      return std::tie(a.branch, a.space, a.graph, a.metadata_version) <=>
             std::tie(b.branch, b.space, b.graph, b.metadata_version);
    }
    friend bool operator==(const Key&, const Key&) = default;
  };

  explicit AnalyticsSnapshotCache(std::uint64_t capacity = kDefaultSnapshotCacheCapacityBytes)
      : capacity_(capacity) {}

  // The kept snapshot for `key`, now the most recently used; none when absent.
  SharedAnalyticsSnapshot lookup(const Key& key);
  // Keeps `snapshot` under `key` (replacing an entry of the same key) and
  // evicts least recently used entries beyond the capacity.
  void insert(Key key, SharedAnalyticsSnapshot snapshot);
  // Drops every entry.
  void clear();

  std::uint64_t used() const { return used_; }
  std::uint64_t capacity() const { return capacity_; }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    SharedAnalyticsSnapshot snapshot;
    std::uint64_t charge = 0;
    std::list<Key>::iterator place;  // in recency_
  };
  void remove(std::map<Key, Entry>::iterator entry);

  std::map<Key, Entry> entries_;
  std::list<Key> recency_;  // least recently used first
  std::uint64_t used_ = 0;
  std::uint64_t capacity_;
};

}  // namespace velmor::engine
