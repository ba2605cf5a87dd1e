#include "engine/data/graph/analytics/snapshot_cache.h"

#include <limits>
#include <utility>

namespace velmor::engine {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t rows_charge(const AdjacencyRows& rows) {
  return rows.offsets.capacity() * sizeof(std::uint64_t) + rows.neighbors.capacity() * sizeof(NodeIndex) +
         rows.edge_types.capacity() * sizeof(TypeRank) + rows.weights.capacity() * sizeof(double);
}

std::uint64_t names_charge(const std::vector<std::string>& names) {
  std::uint64_t total = names.capacity() * sizeof(std::string);
  for (const std::string& name : names) {
    // Short ids live inside the string object itself.
    if (name.capacity() > 15) total = saturating_add(total, name.capacity() + 1);
  }
  return total;
}

}  // namespace

std::uint64_t analytics_snapshot_charge(const AnalyticsSnapshot& snapshot) {
  std::uint64_t total = sizeof(AnalyticsSnapshot);
  total = saturating_add(total, names_charge(snapshot.node_ids()));
  // The id table keeps two slots per id, rounded up to a power of two.
  total = saturating_add(total, snapshot.node_count() * 4 * sizeof(std::uint64_t));
  total = saturating_add(total, names_charge(snapshot.edge_types()));
  total = saturating_add(total, rows_charge(snapshot.out_rows()));
  total = saturating_add(total, rows_charge(snapshot.in_rows()));
  return total;
}

SharedAnalyticsSnapshot AnalyticsSnapshotCache::lookup(const Key& key) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  recency_.splice(recency_.end(), recency_, found->second.place);
  return found->second.snapshot;
}

void AnalyticsSnapshotCache::insert(Key key, SharedAnalyticsSnapshot snapshot) {
  if (auto existing = entries_.find(key); existing != entries_.end()) remove(existing);
  const std::uint64_t charge = analytics_snapshot_charge(*snapshot);
  if (charge > capacity_) return;
  while (capacity_ - used_ < charge) remove(entries_.find(recency_.front()));
  auto place = recency_.insert(recency_.end(), key);
  entries_.emplace(std::move(key), Entry{std::move(snapshot), charge, place});
  used_ += charge;
}

void AnalyticsSnapshotCache::clear() {
  entries_.clear();
  recency_.clear();
  used_ = 0;
}

void AnalyticsSnapshotCache::remove(std::map<Key, Entry>::iterator entry) {
  used_ -= entry->second.charge;
  recency_.erase(entry->second.place);
  entries_.erase(entry);
}

}  // namespace velmor::engine
