/*
 * Logs row changes of one graph in compact tables and later replays them over a base snapshot.
 * record and record_puts turn node ids and edge types into small indexes, queue edges in batches,
 * and let change_edges write them into one entry per edge. The row lookups read those same tables
 * without changing them. apply translates the recorded indexes into the base's, marks what is
 * dropped or added, and builds a new snapshot only if something differs. Once a row cannot be
 * read, broken_ stays set, and from then on recording does nothing and apply reports failure.
 */
#include "engine/data/graph/analytics/snapshot_delta.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "engine/codec/graph_records.h"
#include "engine/data/graph/analytics/edge_row_parts.h"
#include "engine/data/graph/edge_hash.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {

namespace {

// Stands for a node or type that has no index in the snapshot at hand. It must be tested before it
// is used as a subscript.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kNoPosition = std::numeric_limits<std::uint64_t>::max();

bool has_prefix(const storage::Bytes& key, const RowKey& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}


// Insertion, lookup and regrowth of the name table must all use this one hash. A name stored under
// another hash would not be found again.
std::uint64_t delta_text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Where the edge (source, type rank, target) is among the base snapshot's
// outgoing entries, or kNoPosition. A row is sorted by (type rank, target).
std::uint64_t find_base_edge(const AnalyticsSnapshot& base, std::uint32_t src, std::uint32_t rank, std::uint32_t dst) {
  // A node or type the base does not know has no edge there, and kNone would index far outside the
  // offsets.
  if (src == kNone || dst == kNone || rank == kNone) return kNoPosition;
  const AdjacencyRows& rows = base.out_rows();
  std::uint64_t low = rows.offsets[src];
  std::uint64_t high = rows.offsets[src + 1];
  // Lower-bound search over the half-open range [low, high). For a row (0,5), (1,2), (1,7) and the
  // edge (1,7), the first middle is 1 and 2 < 7 moves low to 2. The next middle is 2, which is not
  // before the target, so high becomes 2 and the search ends on the match.
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    const bool before = rows.edge_types[middle] != rank ? rows.edge_types[middle] < rank : rows.neighbors[middle] < dst;
    if (before) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // low can equal the end of the row when every entry sorts before the target. Without the first
  // test the entry read would belong to the next row, or lie past the last one.
  if (low < rows.offsets[src + 1] && rows.edge_types[low] == rank && rows.neighbors[low] == dst) return low;
  return kNoPosition;
}

// A name in its string object, and beside it when too long to live inside.
std::uint64_t name_charge(std::string_view name) {
  // Counts up to 15 bytes as held inside the string object. A 16-byte name is charged
  // sizeof(std::string) + 17, the extra byte being its terminator.
  return sizeof(std::string) + (name.size() > 15 ? name.size() + 1 : 0);
}

// A type name is held twice, in the list and as a map key in a map node.
constexpr std::uint64_t kTypeMapEntry = 64;

}  // namespace

// Returns the position of id in names_, adding it if it is new. hash must be delta_text_hash(id).
// Positions never change afterwards, so edges_ and node_state_ can rely on them.
std::uint32_t SnapshotDelta::node_name(std::string_view id, std::uint64_t hash) {
  // Growing first keeps the table at most half full, so each probe loop meets an empty slot and
  // ends. With 64 slots the 32nd name still fits, and the 33rd (66 > 64) doubles the table. It has
  // to come before the mask is taken, because growth changes the mask.
  if ((names_.size() + 1) * 2 > name_slots_.size()) grow_name_slots();
  const std::uint64_t mask = name_slots_.size() - 1;
  // The upper half of a slot keeps the upper half of the hash, and the lower half keeps position +
  // 1. The + 1 keeps a used slot from being zero even when the tag is zero.
  const std::uint64_t tag = hash & ~std::uint64_t{0xffffffffu};
  for (std::uint64_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint64_t held = name_slots_[slot];
    if (held == 0) {
      const auto index = static_cast<std::uint32_t>(names_.size());
      names_.emplace_back(id);
      name_bytes_ += name_charge(id);
      // Grows in step with names_, so one index serves both. A name starts Untouched because it
      // may be here only as an edge endpoint, which says nothing about its node row.
      node_state_.push_back(NodeState::Untouched);
      name_slots_[slot] = tag | (index + 1);
      return index;
    }
    // The tag settles most mismatches without touching the string. Equal tags can still belong to
    // different names, so the text decides.
    if ((held & ~std::uint64_t{0xffffffffu}) == tag && names_[(held & 0xffffffffu) - 1] == id) {
      return static_cast<std::uint32_t>((held & 0xffffffffu) - 1);
    }
  }
}

std::optional<std::uint32_t> SnapshotDelta::find_name(std::string_view id) const {
  if (name_slots_.empty()) return std::nullopt;
  return find_name(id, delta_text_hash(id));
}

std::optional<std::uint32_t> SnapshotDelta::find_name(std::string_view id, std::uint64_t hash) const {
  // With no slots the mask would wrap to all ones and the first read would fall outside the
  // vector.
  if (name_slots_.empty()) return std::nullopt;
  const std::uint64_t mask = name_slots_.size() - 1;
  const std::uint64_t tag = hash & ~std::uint64_t{0xffffffffu};
  for (std::uint64_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint64_t held = name_slots_[slot];
    if (held == 0) return std::nullopt;
    if ((held & ~std::uint64_t{0xffffffffu}) == tag && names_[(held & 0xffffffffu) - 1] == id) {
      return static_cast<std::uint32_t>((held & 0xffffffffu) - 1);
    }
  }
}

std::optional<bool> SnapshotDelta::node_row(std::string_view id) const {
  const std::optional<std::uint32_t> name = find_name(id);
  // A name known only as an edge endpoint is Untouched and gives none, just as an unknown name
  // does.
  if (!name || node_state_[*name] == NodeState::Untouched) return std::nullopt;
  return node_state_[*name] == NodeState::Present;
}

std::optional<bool> SnapshotDelta::edge_row(std::string_view src, std::string_view edge_type,
                                            std::string_view dst) const {
  if (edge_slots_.empty()) return std::nullopt;
  const std::optional<std::uint32_t> from = find_name(src);
  const std::optional<std::uint32_t> to = find_name(dst);
  const auto type = type_index_.find(edge_type);
  // An edge is recorded only after both its names and its type have been, so a missing one proves
  // that the edge was not touched.
  if (!from || !to || type == type_index_.end()) return std::nullopt;
  const std::uint64_t mask = edge_slots_.size() - 1;
  // The probe must start from the same hash of the triple that change_edge used. Edge slots carry
  // no tag, so each occupied slot is checked against the change itself.
  for (std::uint64_t slot = edge_hash(*from, type->second, *to) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t held = edge_slots_[slot];
    if (held == 0) return std::nullopt;
    const EdgeChange& change = edges_[held - 1];
    if (change.src == *from && change.edge_type == type->second && change.dst == *to) return !change.deleted;
  }
}

std::vector<std::optional<bool>> SnapshotDelta::node_rows(std::span<const std::string_view> ids) const {
  std::vector<std::optional<bool>> out(ids.size());
  // With no node row recorded each state is still Untouched, so the answers are all none and no
  // hashing is needed.
  if (name_slots_.empty() || node_changes_ == 0) return out;
  constexpr std::size_t kBatch = 256;
  std::vector<std::uint64_t> hashes(std::min(kBatch, ids.size()));
  const std::uint64_t mask = name_slots_.size() - 1;
  for (std::size_t start = 0; start < ids.size(); start += kBatch) {
    const std::size_t count = std::min(kBatch, ids.size() - start);
    for (std::size_t i = 0; i < count; ++i) {
      hashes[i] = delta_text_hash(ids[start + i]);
      __builtin_prefetch(&name_slots_[hashes[i] & mask]);
    }
    // This pass reads the slots the first pass asked for and requests the names behind them. Only
    // the first slot of a probe is looked at, so a name displaced by a collision is still found,
    // just without the head start.
    for (std::size_t i = 0; i < count; ++i) prefetch_name(hashes[i]);
    for (std::size_t i = 0; i < count; ++i) {
      const std::optional<std::uint32_t> name = find_name(ids[start + i], hashes[i]);
      if (name && node_state_[*name] != NodeState::Untouched) out[start + i] = node_state_[*name] == NodeState::Present;
    }
  }
  return out;
}

std::vector<std::optional<bool>> SnapshotDelta::edge_rows(std::span<const EdgeQuery> queries) const {
  std::vector<std::optional<bool>> out(queries.size());
  if (edge_slots_.empty()) return out;
  constexpr std::size_t kBatch = 256;
  struct Pending {
    std::uint64_t src_hash;
    std::uint64_t dst_hash;
    std::uint64_t slot;  // of the edge, when its names and type are known
    std::uint32_t src;
    std::uint32_t dst;
    std::uint32_t edge_type;
    bool known;
  };
  std::vector<Pending> batch(std::min(kBatch, queries.size()));
  // name_slots_ cannot be empty here: edge_slots_ is not, and change_edges enters both endpoint
  // names before it records an edge.
  const std::uint64_t name_mask = name_slots_.size() - 1;
  const std::uint64_t edge_mask = edge_slots_.size() - 1;
  for (std::size_t start = 0; start < queries.size(); start += kBatch) {
    const std::size_t count = std::min(kBatch, queries.size() - start);
    for (std::size_t i = 0; i < count; ++i) {
      Pending& p = batch[i];
      p.src_hash = delta_text_hash(queries[start + i].src);
      p.dst_hash = delta_text_hash(queries[start + i].dst);
      __builtin_prefetch(&name_slots_[p.src_hash & name_mask]);
      __builtin_prefetch(&name_slots_[p.dst_hash & name_mask]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      prefetch_name(batch[i].src_hash);
      prefetch_name(batch[i].dst_hash);
    }
    for (std::size_t i = 0; i < count; ++i) {
      Pending& p = batch[i];
      const EdgeQuery& q = queries[start + i];
      const std::optional<std::uint32_t> from = find_name(q.src, p.src_hash);
      const std::optional<std::uint32_t> to = find_name(q.dst, p.dst_hash);
      std::optional<std::uint32_t> type;
      // Compares with the type recorded last before trying the map. The empty test is needed
      // because last_type_ is 0 even before a type exists.
      if (!types_.empty() && types_[last_type_] == q.edge_type) {
        type = last_type_;
      } else if (auto found = type_index_.find(q.edge_type); found != type_index_.end()) {
        type = found->second;
      }
      p.known = from && to && type;
      // The answer stays none, and src, dst, edge_type and slot keep stale values from an earlier
      // batch, so the later passes must test known first.
      if (!p.known) continue;
      p.src = *from;
      p.dst = *to;
      p.edge_type = *type;
      p.slot = edge_hash(p.src, p.edge_type, p.dst) & edge_mask;
      __builtin_prefetch(&edge_slots_[p.slot]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Pending& p = batch[i];
      // Only a guess at the change wanted: after a collision it lies in a later slot, which the
      // probe below reaches anyway.
      if (p.known && edge_slots_[p.slot] != 0) __builtin_prefetch(&edges_[edge_slots_[p.slot] - 1]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Pending& p = batch[i];
      if (!p.known) continue;
      for (std::uint64_t slot = p.slot;; slot = (slot + 1) & edge_mask) {
        const std::uint32_t held = edge_slots_[slot];
        if (held == 0) break;
        const EdgeChange& change = edges_[held - 1];
        if (change.src == p.src && change.edge_type == p.edge_type && change.dst == p.dst) {
          out[start + i] = !change.deleted;
          break;
        }
      }
    }
  }
  return out;
}

// Doubles the table, keeping its size a power of two so that hash & mask stays a valid slot.
// Hashes are taken again from the text, since a slot keeps only the upper half. Names are already
// unique, so the first empty slot will do and no text is compared.
void SnapshotDelta::grow_name_slots() {
  const std::size_t capacity = name_slots_.empty() ? 64 : name_slots_.size() * 2;
  name_slots_.assign(capacity, 0);
  const std::uint64_t mask = capacity - 1;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const std::uint64_t hash = delta_text_hash(names_[i]);
    std::uint64_t slot = hash & mask;
    while (name_slots_[slot] != 0) slot = (slot + 1) & mask;
    name_slots_[slot] = (hash & ~std::uint64_t{0xffffffffu}) | (i + 1);
  }
}

void SnapshotDelta::prefetch_name(std::uint64_t hash) const {
  // record calls change_edges before any name exists, when there is no slot to read.
  if (name_slots_.empty()) return;
  const std::uint64_t held = name_slots_[hash & (name_slots_.size() - 1)];
  if (held != 0) __builtin_prefetch(&names_[(held & 0xffffffffu) - 1]);
}

std::uint32_t SnapshotDelta::type_name(std::string_view name) {
  // Edges of one type tend to come in runs, so the last type is compared before the map is asked.
  if (!types_.empty() && types_[last_type_] == name) return last_type_;
  if (auto found = type_index_.find(name); found != type_index_.end()) return last_type_ = found->second;
  const auto index = static_cast<std::uint32_t>(types_.size());
  types_.emplace_back(name);
  // The name is charged twice because types_ and type_index_ each own a copy.
  name_bytes_ += 2 * name_charge(name) + kTypeMapEntry;
  type_index_.emplace(types_.back(), index);
  return last_type_ = index;
}

void SnapshotDelta::grow_edge_slots() {
  const std::size_t capacity = edge_slots_.empty() ? 64 : edge_slots_.size() * 2;
  edge_slots_.assign(capacity, 0);
  const std::uint64_t mask = capacity - 1;
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    std::uint64_t slot = edge_hash(edges_[i].src, edges_[i].edge_type, edges_[i].dst) & mask;
    while (edge_slots_[slot] != 0) slot = (slot + 1) & mask;
    edge_slots_[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

// Inserts or overwrites the single entry for the triple. hash must be edge_hash(src, edge_type,
// dst), whole rather than masked, because the table may grow here.
void SnapshotDelta::change_edge(std::uint32_t src, std::uint32_t edge_type, std::uint32_t dst, std::uint64_t hash,
                                bool deleted, double weight) {
  if ((edges_.size() + 1) * 2 > edge_slots_.size()) grow_edge_slots();
  const std::uint64_t mask = edge_slots_.size() - 1;
  for (std::uint64_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t held = edge_slots_[slot];
    if (held == 0) {
      edges_.push_back({src, edge_type, dst, deleted, weight});
      // The size after the push is the new position + 1, the form the slots hold, with 0 left to
      // mean empty.
      edge_slots_[slot] = static_cast<std::uint32_t>(edges_.size());
      return;
    }
    EdgeChange& change = edges_[held - 1];
    if (change.src == src && change.edge_type == edge_type && change.dst == dst) {
      // The latest change wins in place. A put with weight 2 followed by a delete leaves one
      // entry, deleted with weight 0, and edges_ keeps the order in which edges were first seen.
      change.deleted = deleted;
      change.weight = weight;
      return;
    }
  }
}

// A commit of edges names thousands of nodes in no useful order, each a
// lookup that would wait on memory twice or three times (the name's slot,
// the name, then the edge's slot). The edges are taken in batches: every
// lookup of a batch is hashed and its memory asked for before any of them
// is made, so the waits overlap; the changes are then made in order.
struct SnapshotDelta::PendingEdge {
  EdgeKeyParts key;
  std::uint64_t src_hash;
  std::uint64_t dst_hash;
  // Set by change_edges, as are dst, edge_type and edge_hash below; until then they hold nothing
  // usable.
  std::uint32_t src;
  std::uint32_t dst;
  std::uint32_t edge_type;
  std::uint64_t edge_hash;
  bool deleted;
  double weight;
};

namespace {

// A full batch is flushed at once, so 600 edges go through as 256, 256 and 88.
constexpr std::size_t kEdgeBatch = 256;

}  // namespace

void SnapshotDelta::change_edges(std::vector<PendingEdge>& batch) {
  for (const PendingEdge& edge : batch) {
    prefetch_name(edge.src_hash);
    prefetch_name(edge.dst_hash);
  }
  // Entering names may grow the name table, which makes some earlier prefetches useless but
  // changes no result, since node_name takes its mask afresh.
  for (PendingEdge& edge : batch) {
    edge.src = node_name(edge.key.src, edge.src_hash);
    edge.dst = node_name(edge.key.dst, edge.dst_hash);
    edge.edge_type = type_name(edge.key.edge_type);
    edge.edge_hash = edge_hash(edge.src, edge.edge_type, edge.dst);
    // Only a hint: change_edge may grow the edge table before this edge's turn, and then works out
    // the slot again from the full hash.
    if (!edge_slots_.empty()) __builtin_prefetch(&edge_slots_[edge.edge_hash & (edge_slots_.size() - 1)]);
  }
  for (const PendingEdge& edge : batch) {
    change_edge(edge.src, edge.edge_type, edge.dst, edge.edge_hash, edge.deleted, edge.weight);
  }
  batch.clear();
}

void SnapshotDelta::record(std::string_view space, std::string_view graph, const std::vector<RowMutation>& mutations) {
  // Nothing recorded after a failure could make the delta usable again, so the work is spared.
  if (broken_) return;
  const RowKey node_prefix = graph_node_prefix(space, graph);
  const RowKey edge_prefix = graph_out_edge_prefix(space, graph);
  std::vector<PendingEdge> batch;
  batch.reserve(std::min(kEdgeBatch, mutations.size()));
  for (const RowMutation& mutation : mutations) {
    const bool put = mutation.kind == RowMutation::Kind::Put;
    if (mutation.row.space == EngineStorageSpace::GraphNodeRows) {
      if (!has_prefix(mutation.row.key, node_prefix)) continue;
      auto parts = decode_graph_node_row_key(space, mutation.row.key);
      // A key under the prefix that does not decode to this graph breaks the delta. Passing over
      // it would silently leave a change out of what apply builds.
      if (!parts || parts->graph != graph) {
        broken_ = true;
        return;
      }
      // node_name may append to node_state_, but the subscript is applied only after it returns
      // and so sees the grown vector. Node states are set at once while edges wait in the batch;
      // that does no harm, as the two are kept in separate tables.
      node_state_[node_name(parts->node_id, delta_text_hash(parts->node_id))] = put ? NodeState::Present : NodeState::Deleted;
      // Counts recorded rows, not distinct nodes: putting one id twice adds 2. Elsewhere it is
      // only compared with zero.
      ++node_changes_;
    } else if (mutation.row.space == EngineStorageSpace::GraphOutEdgeRows) {
      if (!has_prefix(mutation.row.key, edge_prefix)) continue;
      const std::optional<EdgeKeyParts> key = split_edge_key(mutation.row.key, edge_prefix.size());
      if (!key) {
        broken_ = true;
        return;
      }
      // Stays 0 for a deletion, whose weight apply never reads.
      double weight = 0;
      if (put) {
        if (auto quick = encoded_edge_weight(mutation.value, graph, *key)) {
          weight = *quick;
        } else {
          // A value in another form: what the full decoder makes of it, as a
          // fresh load would. One that names other nodes than its key is
          // not followed.
          auto edge = decode_stored_graph_edge(graph, key->src, key->edge_type, key->dst, mutation.value);
          if (!edge || edge->src != key->src || edge->edge_type != key->edge_type || edge->dst != key->dst) {
            broken_ = true;
            return;
          }
          weight = edge->weight;
        }
      }
      PendingEdge& edge = batch.emplace_back();
      edge.key = *key;
      edge.src_hash = delta_text_hash(key->src);
      edge.dst_hash = delta_text_hash(key->dst);
      edge.deleted = !put;
      edge.weight = weight;
      // The first edges of an empty delta find no table to prefetch from.
      if (!name_slots_.empty()) {
        __builtin_prefetch(&name_slots_[edge.src_hash & (name_slots_.size() - 1)]);
        __builtin_prefetch(&name_slots_[edge.dst_hash & (name_slots_.size() - 1)]);
      }
      if (batch.size() == kEdgeBatch) change_edges(batch);
    }
  }
  // Makes the changes of the last, partly filled batch, which would otherwise be lost. An empty
  // batch is fine.
  change_edges(batch);
}

// Fills the same tables as record, but the caller supplies ids and weights directly. No row is
// decoded, so this path never sets broken_.
void SnapshotDelta::record_puts(std::span<const std::string_view> node_ids, std::span<const EdgePut> edges) {
  if (broken_) return;
  for (std::string_view id : node_ids) {
    node_state_[node_name(id, delta_text_hash(id))] = NodeState::Present;
    ++node_changes_;
  }
  std::vector<PendingEdge> batch;
  batch.reserve(std::min(kEdgeBatch, edges.size()));
  for (const EdgePut& put : edges) {
    PendingEdge& edge = batch.emplace_back();
    edge.key = {put.src, put.edge_type, put.dst};
    edge.src_hash = delta_text_hash(put.src);
    edge.dst_hash = delta_text_hash(put.dst);
    edge.deleted = false;
    edge.weight = put.weight;
    if (!name_slots_.empty()) {
      __builtin_prefetch(&name_slots_[edge.src_hash & (name_slots_.size() - 1)]);
      __builtin_prefetch(&name_slots_[edge.dst_hash & (name_slots_.size() - 1)]);
    }
    if (batch.size() == kEdgeBatch) change_edges(batch);
  }
  change_edges(batch);
}

// Counts capacity rather than size, since spare room in the vectors is held memory too. A node
// state takes one byte, so its capacity is already in bytes.
std::uint64_t SnapshotDelta::charge() const {
  return name_bytes_ + node_state_.capacity() + edges_.capacity() * sizeof(EdgeChange) +
         edge_slots_.capacity() * sizeof(std::uint32_t) + name_slots_.capacity() * sizeof(std::uint64_t);
}

// Leaves both the delta and base as they were. A plain return {} carries Outcome::Failed, the
// default of Applied.
SnapshotDelta::Applied SnapshotDelta::apply(const AnalyticsSnapshot& base) const {
  if (broken_) return {};
  const std::size_t n = base.node_count();

  // Where each name and type stands in the base snapshot.
  std::vector<std::uint32_t> base_of(names_.size(), kNone);
  for (std::size_t name = 0; name < names_.size(); ++name) {
    if (auto index = base.node_index(names_[name])) base_of[name] = *index;
  }
  std::vector<std::uint32_t> rank_of(types_.size(), kNone);
  for (std::size_t type = 0; type < types_.size(); ++type) {
    const NamePosition found = base.find_edge_type_index(types_[type]);
    // The rank is the base's own numbering, by which its rows are sorted. A type new to the base
    // keeps kNone, so find_base_edge reports its edges as absent.
    if (found.found) rank_of[type] = static_cast<std::uint32_t>(found.position);
  }

  // Nodes that come and go.
  std::vector<bool> removed;
  std::vector<std::uint32_t> added;  // names
  for (std::size_t name = 0; name < names_.size(); ++name) {
    const NodeState state = node_state_[name];
    // Only a difference from the base counts: a put of a node it already has, or a deletion of one
    // it lacks, falls through both tests.
    if (state == NodeState::Present && base_of[name] == kNone) added.push_back(static_cast<std::uint32_t>(name));
    if (state == NodeState::Deleted && base_of[name] != kNone) {
      // Allocated at the first removal, so an empty vector means that none are removed and must be
      // tested for before indexing. dropped works the same way.
      if (removed.empty()) removed.assign(n, false);
      removed[base_of[name]] = true;
    }
  }

  // Edges that come, go or change weight. Every base entry a change replaces
  // or deletes is dropped; every change that leaves an edge behind is added,
  // unless the base already holds that edge with the same weight.
  std::vector<bool> dropped;
  std::vector<bool> adds(edges_.size(), false);
  bool edges_changed = false;
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    const EdgeChange& change = edges_[i];
    const std::uint64_t position =
        find_base_edge(base, base_of[change.src], rank_of[change.edge_type], base_of[change.dst]);
    if (position != kNoPosition) {
      // The same bits: -0.0 and 0.0 are written differently.
      if (!change.deleted && std::bit_cast<std::uint64_t>(base.out_rows().weights[position]) ==
                                 std::bit_cast<std::uint64_t>(change.weight)) {
        continue;
      }
      if (dropped.empty()) dropped.assign(base.out_rows().neighbors.size(), false);
      // A changed weight sets both marks. If the base holds 2.0 and the change says 3.0, the old
      // entry is dropped and the new one added, so the edge appears once.
      dropped[position] = true;
      edges_changed = true;
    }
    // Deleting an edge the base lacks reaches this point with no position, sets neither mark, and
    // so counts as no change.
    if (!change.deleted) {
      adds[i] = true;
      edges_changed = true;
    }
  }
  if (!edges_changed && added.empty() && removed.empty()) return {Outcome::Unchanged, nullptr};

  // The ids of the new snapshot: the base's survivors and the added ids,
  // merged in byte order.
  std::sort(added.begin(), added.end(), [&](std::uint32_t a, std::uint32_t b) { return names_[a] < names_[b]; });
  const GraphAnalyticsBudget unbounded{std::numeric_limits<std::uint64_t>::max(),
                                       std::numeric_limits<std::uint64_t>::max()};
  AnalyticsSnapshotBuilder builder{base.graph(), unbounded};
  std::vector<std::uint32_t> new_of_base(n, kNone);
  std::vector<std::uint32_t> new_of_name(names_.size(), kNone);
  std::uint32_t next = 0;
  std::size_t take = 0;
  const std::vector<std::string>& ids = base.node_ids();
  // Runs one step past the last base id so that added ids sorting after it are placed too. With
  // base ids a, c and added ids b, d the new order is a, b, c, d, which makes new_of_base {0, 2}.
  // The merge relies on both lists having the same order.
  for (std::size_t old = 0; old <= n; ++old) {
    // Added ids that sort before this base id (all that are left, at the end).
    while (take < added.size() && (old == n || names_[added[take]] < ids[old])) {
      if (!builder.add_node(names_[added[take]])) return {};
      new_of_name[added[take]] = next++;
      ++take;
    }
    if (old == n) break;
    // A removed node keeps kNone in new_of_base, which is how an edge still pointing at it is
    // noticed below.
    if (!removed.empty() && removed[old]) continue;
    if (!builder.add_node(ids[old])) return {};
    new_of_base[old] = next++;
  }
  // All nodes are in place by now; the edges that follow refer to them by their new indexes.
  builder.seal_nodes();
  for (std::size_t name = 0; name < names_.size(); ++name) {
    // Names the base knows take the index of the surviving node, or kNone if it was removed. Added
    // names got theirs in the merge and are not overwritten, because their base_of is kNone.
    if (base_of[name] != kNone) new_of_name[name] = new_of_base[base_of[name]];
  }

  const AdjacencyRows& rows = base.out_rows();
  const std::vector<std::string>& types = base.edge_types();
  for (std::size_t source = 0; source < n; ++source) {
    for (std::uint64_t at = rows.offsets[source]; at < rows.offsets[source + 1]; ++at) {
      // Dropped entries are skipped before their endpoints are checked. A node deleted together
      // with all its edges therefore passes, while one deleted with an edge left over fails.
      if (!dropped.empty() && dropped[at]) continue;
      const std::uint32_t src = new_of_base[source];
      const std::uint32_t dst = new_of_base[rows.neighbors[at]];
      // An edge left without one of its nodes: a fresh load refuses it.
      if (src == kNone || dst == kNone) return {};
      // The type goes in by name, since the base and types_ number their types separately.
      builder.add_edge_between(src, types[rows.edge_types[at]], dst, rows.weights[at]);
    }
  }
  // These edges follow all survivors, in the order they were first recorded rather than in row
  // order.
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    if (!adds[i]) continue;
    const EdgeChange& change = edges_[i];
    const std::uint32_t src = new_of_name[change.src];
    const std::uint32_t dst = new_of_name[change.dst];
    // An endpoint is missing when its node row was deleted, or when neither the base nor a
    // recorded put supplies it.
    if (src == kNone || dst == kNone) return {};
    builder.add_edge_between(src, types_[change.edge_type], dst, change.weight);
  }
  return {Outcome::Rebuilt, std::make_shared<const AnalyticsSnapshot>(std::move(builder).finish())};
}

}  // namespace velmor::engine
