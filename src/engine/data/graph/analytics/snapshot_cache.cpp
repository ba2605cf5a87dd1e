/*
 * Keeps snapshots in a map ordered by key, with a list for recency and a running total of charges;
 * the three must change together, which is why entries leave through remove() except in clear().
 * Around a graph commit, record_commit() puts the changes beside the snapshots at the old head and
 * finish_commit() then renames those entries to the new head. The changes wait there, and can be
 * queried through KeptGraphRows, until lookup() folds them into the snapshot. Charges are
 * recomputed whenever a delta grows or is folded in, and that can evict entries.
 */
#include "engine/data/graph/analytics/snapshot_cache.h"

#include <limits>
#include <utility>

#include "core/saturating.h"

namespace velmor::engine {

namespace {

std::uint64_t rows_charge(const AdjacencyRows& rows) {
  // Capacity rather than size, because reserved but unused slots occupy memory too.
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

std::uint64_t graph_rows_epoch(EngineStorage& storage) {
  // Each count moves with every commit of its family; the sum moves when any
  // does. Reverse-edge, binding, ontology and type-index rows are not read.
  const RowFamilyEpochs& epochs = storage.family_epochs();
  return epochs.of(RowFamily::GraphMetadata) + epochs.of(RowFamily::GraphNode) + epochs.of(RowFamily::GraphOutEdge);
}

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

std::vector<bool> KeptGraphRows::has_nodes(std::span<const std::string_view> ids) const {
  std::vector<bool> live(ids.size(), false);
  std::vector<std::optional<bool>> changed;
  if (delta_) changed = delta_->node_rows(ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // An answer from the delta, live or not, overrides the snapshot; no answer means the row is
    // unchanged. Without a delta `changed` is empty, so delta_ has to be tested before indexing
    // it.
    live[i] = delta_ && changed[i] ? *changed[i] : snapshot_->node_index(ids[i]).has_value();
  }
  return live;
}

bool KeptGraphRows::has_node(std::string_view id) const {
  if (delta_) {
    if (auto changed = delta_->node_row(id)) return *changed;
  }
  return snapshot_->node_index(id).has_value();
}

std::vector<bool> KeptGraphRows::has_edges(std::span<const SnapshotDelta::EdgeQuery> queries) const {
  std::vector<bool> live(queries.size(), false);
  std::vector<std::optional<bool>> changed;
  if (delta_) changed = delta_->edge_rows(queries);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    live[i] = delta_ && changed[i] ? *changed[i] : in_snapshot(queries[i].src, queries[i].edge_type, queries[i].dst);
  }
  return live;
}

bool KeptGraphRows::has_edge(std::string_view src, std::string_view edge_type, std::string_view dst) const {
  if (delta_) {
    if (auto changed = delta_->edge_row(src, edge_type, dst)) return *changed;
  }
  return in_snapshot(src, edge_type, dst);
}

bool KeptGraphRows::in_snapshot(std::string_view src, std::string_view edge_type, std::string_view dst) const {
  const std::optional<NodeIndex> from = snapshot_->node_index(src);
  const std::optional<NodeIndex> to = snapshot_->node_index(dst);
  const NamePosition type = snapshot_->find_edge_type_index(edge_type);
  if (!from || !to || !type.found) return false;
  const AdjacencyRow row = snapshot_->out_edges(*from);
  // A row is sorted by (type rank, neighbour).
  std::size_t low = 0;
  std::size_t high = row.size();
  while (low < high) {
    // Looks for the first entry not before the target. For (1, 7) in the row (0, 5), (1, 2), (1,
    // 7): middle 1 is before it, so low becomes 2; middle 2 is not, so high becomes 2 and the
    // search ends on the match.
    const std::size_t middle = low + (high - low) / 2;
    const bool before = row.edge_types[middle] != type.position ? row.edge_types[middle] < type.position
                                                                 : row.neighbors[middle] < *to;
    if (before) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // For an absent edge, low is where it would stand, which may be past the end of the row, so the
  // bound is tested first.
  return low < row.size() && row.edge_types[low] == type.position && row.neighbors[low] == *to;
}

std::optional<KeptGraphRows> AnalyticsSnapshotCache::rows_at(const Key& key) const {
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return KeptGraphRows(*found->second.snapshot, found->second.delta.get());
}

SharedAnalyticsSnapshot AnalyticsSnapshotCache::lookup(const Key& key) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  // Splicing relinks the list node without invalidating `place`, so the entry needs no update.
  recency_.splice(recency_.end(), recency_, found->second.place);
  Entry& entry = found->second;
  if (!entry.delta) return entry.snapshot;
  SnapshotDelta::Applied applied = entry.delta->apply(*entry.snapshot);
  if (applied.outcome == SnapshotDelta::Outcome::Failed) {
    remove(found);
    return nullptr;
  }
  if (applied.outcome == SnapshotDelta::Outcome::Rebuilt) {
    entry.snapshot = std::move(applied.snapshot);
    entry.snapshot_charge = analytics_snapshot_charge(*entry.snapshot);
  }
  // Dropped whether or not the snapshot was rebuilt, so the same changes are not applied again by
  // the next lookup.
  entry.delta.reset();
  // Held in a local because recharge() may erase the entry, when the rebuilt snapshot no longer
  // fits; the caller still gets its result.
  SharedAnalyticsSnapshot snapshot = entry.snapshot;
  recharge(found);
  return snapshot;
}

void AnalyticsSnapshotCache::insert(Key key, SharedAnalyticsSnapshot snapshot,
                                    std::optional<std::uint64_t> rows_epoch) {
  // The old entry goes first: its charge is released before room is sought, and emplace would not
  // overwrite it. It is gone even if the new snapshot turns out too large to keep.
  if (auto existing = entries_.find(key); existing != entries_.end()) remove(existing);
  const std::uint64_t charge = analytics_snapshot_charge(*snapshot);
  // Also guarantees that the eviction loop ends, since a charge within the capacity fits at the
  // latest when the cache is empty.
  if (charge > capacity_) return;
  while (capacity_ - used_ < charge) remove(entries_.find(recency_.front()));
  // The list takes its copy of the key before the map entry moves the key away.
  auto place = recency_.insert(recency_.end(), key);
  entries_.emplace(std::move(key), Entry{std::move(snapshot), charge, nullptr, charge, place, rows_epoch});
  used_ += charge;
}

// May erase the very entry it is given, so callers do not touch the iterator afterwards.
void AnalyticsSnapshotCache::recharge(std::map<Key, Entry>::iterator entry) {
  used_ -= entry->second.charge;
  const std::uint64_t charge =
      saturating_add(entry->second.snapshot_charge, entry->second.delta ? entry->second.delta->charge() : 0);
  entry->second.charge = charge;
  used_ += charge;
  // Without this test, an entry that can never fit would push out others before going itself.
  if (charge > capacity_) {
    remove(entry);
    return;
  }
  // The entry itself is the most recently used, so it is evicted last.
  while (used_ > capacity_) remove(entries_.find(recency_.front()));
}

std::vector<AnalyticsSnapshotCache::Key> AnalyticsSnapshotCache::head_keys(const BranchId& branch,
                                                                          std::uint64_t generation,
                                                                          std::uint64_t head) const {
  // Returns copies of the keys, not iterators, because the callers erase and rename entries while
  // they work through the list.
  std::vector<Key> found;
  Key first{branch, generation, {}, {}, false, 0};
  for (auto it = entries_.lower_bound(first);
       it != entries_.end() && it->first.branch == branch && it->first.generation == generation; ++it) {
    // Space and graph sort before the read point, so entries at one head are scattered through the
    // generation's range and each has to be tested.
    if (!it->first.as_of && it->first.point == head) found.push_back(it->first);
  }
  return found;
}

bool AnalyticsSnapshotCache::keeps_head_of(const BranchId& branch, std::uint64_t generation) const {
  Key first{branch, generation, {}, {}, false, 0};
  for (auto it = entries_.lower_bound(first);
       it != entries_.end() && it->first.branch == branch && it->first.generation == generation; ++it) {
    // The point is not compared, so an entry left behind the head counts as well; true does not
    // promise that head_keys() finds anything.
    if (!it->first.as_of) return true;
  }
  return false;
}

void AnalyticsSnapshotCache::record_commit(const BranchId& branch, std::uint64_t generation, std::uint64_t head,
                                           const std::vector<RowMutation>& mutations) {
  for (const Key& key : head_keys(branch, generation, head)) {
    // Entries recharged before this one may have evicted it.
    auto entry = entries_.find(key);
    if (entry == entries_.end()) continue;
    // Continues the delta of earlier commits if there is one, so several commits between two reads
    // pile up in a single delta.
    auto delta = entry->second.delta ? std::move(entry->second.delta) : std::make_unique<SnapshotDelta>();
    delta->record(entry->first.space, entry->first.graph, mutations);
    if (delta->broken()) {
      remove(entry);
      continue;
    }
    // An empty delta is not stored, which lets the next lookup return the snapshot directly.
    if (!delta->empty()) entry->second.delta = std::move(delta);
    recharge(entry);
  }
}

void AnalyticsSnapshotCache::record_commit(const BranchId& branch, std::uint64_t generation, std::uint64_t head,
                                           const GraphRowPuts& puts) {
  for (const Key& key : head_keys(branch, generation, head)) {
    // Snapshots of other graphs see no change.
    if (key.space != puts.space || key.graph != puts.graph) continue;
    auto entry = entries_.find(key);
    if (entry == entries_.end()) continue;
    auto delta = entry->second.delta ? std::move(entry->second.delta) : std::make_unique<SnapshotDelta>();
    // record_puts() is not told the space or graph, so the test above is what keeps one graph's
    // rows out of another graph's delta. Skipped entries still move to the new head in
    // finish_commit().
    delta->record_puts(puts.node_ids, puts.edges);
    if (delta->broken()) {
      remove(entry);
      continue;
    }
    if (!delta->empty()) entry->second.delta = std::move(delta);
    recharge(entry);
  }
}

void AnalyticsSnapshotCache::finish_commit(const BranchId& branch, std::uint64_t generation, std::uint64_t head,
                                           std::optional<std::uint64_t> new_head,
                                           std::optional<std::uint64_t> rows_epoch) {
  for (const Key& key : head_keys(branch, generation, head)) {
    auto entry = entries_.find(key);
    // The commit's rows may already be recorded beside these entries, so without a head that has
    // moved on they cannot stay under the old name.
    if (!new_head || *new_head == head) {
      remove(entry);
      continue;
    }
    entry->second.rows_epoch = rows_epoch;
    // Replaces at most an entry at the new head, never one at `head`, so the remaining keys of
    // this loop stay findable.
    move_to_head(entry, *new_head);
  }
}

void AnalyticsSnapshotCache::follow_head(const BranchId& branch, std::uint64_t generation, std::uint64_t head,
                                         std::uint64_t rows_epoch) {
  // Collected first and moved afterwards, since renaming an entry during the scan would change the
  // map being walked.
  std::vector<Key> behind;
  Key first{branch, generation, {}, {}, false, 0};
  for (auto it = entries_.lower_bound(first);
       it != entries_.end() && it->first.branch == branch && it->first.generation == generation; ++it) {
    if (it->first.as_of) continue;
    if (it->first.point == head) {
      it->second.rows_epoch = rows_epoch;
    } else {
      behind.push_back(it->first);
    }
  }
  for (const Key& key : behind) {
    // Keys come in order of their point. With the head at 12 and two entries of one graph at 9 and
    // 10, both at the current epoch, 9 moves to 12 and 10 is then dropped as a duplicate. An entry
    // without an epoch never equals `rows_epoch` and is dropped too.
    auto entry = entries_.find(key);
    Key at_head = key;
    at_head.point = head;
    // An entry already at the head stands there; one whose graph rows may
    // have changed since it was current can never stand anywhere again.
    if (entry->second.rows_epoch != rows_epoch || entries_.contains(at_head)) {
      remove(entry);
      continue;
    }
    move_to_head(entry, head);
  }
}

void AnalyticsSnapshotCache::move_to_head(std::map<Key, Entry>::iterator entry, std::uint64_t head) {
  // A map key can be changed only while its node is outside the map; extracting it also keeps the
  // entry, its charge and its place in the recency order.
  auto node = entries_.extract(entry);
  node.key().point = head;
  *node.mapped().place = node.key();
  // The insert below would refuse a key already present, and the moved entry would be lost while
  // its charge and list node remained. The recency copy of the key is renamed as well, because
  // eviction finds entries through it.
  if (auto existing = entries_.find(node.key()); existing != entries_.end()) remove(existing);
  entries_.insert(std::move(node));
}

void AnalyticsSnapshotCache::clear() {
  entries_.clear();
  recency_.clear();
  used_ = 0;
}

// The iterator must point at a live entry; end() is not tested.
void AnalyticsSnapshotCache::remove(std::map<Key, Entry>::iterator entry) {
  used_ -= entry->second.charge;
  // `place` is stored inside the entry, so the list node has to go before the entry does.
  recency_.erase(entry->second.place);
  entries_.erase(entry);
}

}  // namespace velmor::engine
