/*
 * Compares the collection configurations of the branch point, the source and the target, and turns
 * the differences into puts, deletes and conflicts for the target. merge_vector_collections picks
 * the spaces, merge_space loads the versions of one space, and merge_key chooses a case by which
 * versions exist and which are equal. Harder cases go on to apply, target_change_check or
 * modify_delete, which may scan vector rows. Results gather in one shared outcome; the first
 * storage or decoding error drops it and is returned instead.
 */
#include "engine/branch/vector_collection_merge.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <utility>

#include "engine/branch/branch_point.h"
#include "engine/codec/vector_records.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/row_key_decoding.h"
#include "engine/space/space_catalog.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/names.h"
#include "engine/validation/payload_limits.h"

namespace velmor::engine {
namespace {

using ConfigRows = std::map<storage::Bytes, storage::Bytes>;
using Stored = std::optional<storage::Bytes>;

EngineError collection_error(std::string_view message) {
  return EngineError::new_error("data_loss.engine.vector_collection", std::string(message));
}

// Maps row key to stored configuration for the live rows under the prefix. Tombstones are left
// out, so a deleted collection looks just like one that never existed.
std::expected<ConfigRows, EngineError> read_collection_config_rows(EngineStorage& storage, const BranchId& branch,
                                                                   const RowKey& prefix, AsOfPoint at) {
  auto rows = scan_prefix_rows(storage, branch, EngineStorageSpace::VectorCollectionRows, prefix, at, std::nullopt,
                               std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  ConfigRows configs;
  for (EngineRow& row : *rows) {
    if (row.is_tombstone) continue;
    if (!row.value) return std::unexpected(collection_error("stored vector collection row is present but carries no value"));
    configs.insert_or_assign(std::move(row.key), std::move(*row.value));
  }
  return configs;
}

Stored lookup(const ConfigRows& rows, const storage::Bytes& key) {
  auto found = rows.find(key);
  return found == rows.end() ? Stored() : Stored(found->second);
}

// Everything one merge of collection rows needs to hand around.
struct CollectionMerge {
  EngineStorage& storage;
  const BranchRecord& source;
  const BranchRecord& target;
  const BranchPoint& point;
  MergeStrategy strategy;
  CollectionMergeOutcome outcome;

  // The reported identity is the row key without its space prefix: a 12-byte key under a 9-byte
  // prefix gives the last 3 bytes. The key must start with the prefix, which holds because the
  // keys come from scans under it.
  void conflict(const std::string& space, const storage::Bytes& key, const RowKey& prefix, const Stored& s,
                const Stored& t, ConflictKind kind, StrategyResult result) {
    storage::Bytes identity(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end());
    outcome.conflicts.push_back(MergeConflict{space, std::move(identity), s, t, result, kind, BranchCapability::Vector});
  }

  void put(const storage::Bytes& key, const storage::Bytes& value) {
    outcome.mutations.push_back(RowMutation::put(
        StorageRowKey{key, target.storage_branch_id, EngineStorageSpace::VectorCollectionRows}, value));
  }

  void del(const storage::Bytes& key) {
    outcome.mutations.push_back(
        RowMutation::del(StorageRowKey{key, target.storage_branch_id, EngineStorageSpace::VectorCollectionRows}));
  }

  // Leads from a configuration row to its vectors: the collection is decoded from the
  // configuration's key and used to build the prefix of its rows in the VectorRows space.
  std::expected<RowKey, EngineError> vector_prefix(const std::string& space, const storage::Bytes& key) {
    auto collection = decode_vector_collection_row_key(space, key);
    if (!collection) return std::unexpected(std::move(collection.error()));
    return vector_rows_prefix(space, *collection);
  }

  // Whether the target keeps vectors of the collection that the merge must
  // not orphan: vectors it added after the base, or vectors the source still
  // holds. Target vectors the source deleted do not count.
  std::expected<bool, EngineError> surviving(const std::string& space, const storage::Bytes& key) {
    auto prefix = vector_prefix(space, key);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    auto in_target = collect_vector_row_keys(storage, target.storage_branch_id, *prefix, AsOfPoint::latest());
    if (!in_target) return std::unexpected(std::move(in_target.error()));
    if (in_target->empty()) return false;
    auto in_base = collect_vector_row_keys(storage, point.storage_branch, *prefix, point.at);
    if (!in_base) return std::unexpected(std::move(in_base.error()));
    auto in_source = collect_vector_row_keys(storage, source.storage_branch_id, *prefix, AsOfPoint::latest());
    if (!in_source) return std::unexpected(std::move(in_source.error()));
    return std::any_of(in_target->begin(), in_target->end(), [&](const storage::Bytes& vector_key) {
      // With v1 and v2 in the base, v2 in the source and v1, v2, v3 in the target, v1 does not
      // count, while v2 (still in the source) and v3 (not in the base) do. One such vector is
      // enough for true.
      return !in_base->contains(vector_key) || in_source->contains(vector_key);
    });
  }

  // Brings the source's side to the target; an empty s means a deletion. If vectors survive in the
  // target, a new configuration must be compatible with t or it is refused, and a deletion is
  // skipped without a conflict so that the vectors keep their configuration. An empty t never
  // counts as compatible.
  std::expected<void, EngineError> apply(const std::string& space, const RowKey& prefix, const storage::Bytes& key,
                                         const Stored& s, const Stored& t) {
    auto keeps = surviving(space, key);
    if (!keeps) return std::unexpected(std::move(keeps.error()));
    if (s) {
      if (*keeps) {
        auto compatible = collection_configs_compatible(space, key, t, s);
        if (!compatible) return std::unexpected(std::move(compatible.error()));
        if (!*compatible) {
          conflict(space, key, prefix, s, t, ConflictKind::IncompatibleCollection, StrategyResult::Refused);
          return {};
        }
      }
      put(key, *s);
    } else if (!*keeps) {
      del(key);
    }
    return {};
  }

  // The source kept the base's configuration; the target changed or removed
  // it. Conflicts only when the new configuration cannot hold what the source
  // changed among the collection's vectors since the base.
  std::expected<void, EngineError> target_change_check(const std::string& space, const RowKey& prefix,
                                                       const storage::Bytes& key, const Stored& current,
                                                       const Stored& incoming, const Stored& s, const Stored& t) {
    // Asks whether vectors held under `current` could live with the target's `incoming`. If either
    // is missing the answer is no, and the vector scans below decide.
    auto compatible = collection_configs_compatible(space, key, current, incoming);
    if (!compatible) return std::unexpected(std::move(compatible.error()));
    if (*compatible) return {};
    auto vprefix = vector_prefix(space, key);
    if (!vprefix) return std::unexpected(std::move(vprefix.error()));
    auto base_rows =
        scan_prefix_rows(storage, point.storage_branch, EngineStorageSpace::VectorRows, *vprefix, point.at,
                         std::nullopt, std::nullopt);
    if (!base_rows) return std::unexpected(std::move(base_rows.error()));
    std::map<storage::Bytes, storage::Bytes> base_values;
    for (EngineRow& row : *base_rows) {
      if (!row.is_tombstone && row.value) base_values.insert_or_assign(std::move(row.key), std::move(*row.value));
    }
    auto source_rows = scan_prefix_rows(storage, source.storage_branch_id, EngineStorageSpace::VectorRows, *vprefix,
                                        AsOfPoint::latest(), std::nullopt, std::nullopt);
    if (!source_rows) return std::unexpected(std::move(source_rows.error()));
    for (const EngineRow& row : *source_rows) {
      // A vector the source deleted needs no place in the target's configuration, so it raises no
      // conflict.
      if (row.is_tombstone || !row.value) continue;
      auto base = base_values.find(row.key);
      // With v1=A in the base, a source holding only v1=A passes, while v1=B or an added v2 is a
      // conflict.
      if (base == base_values.end() || base->second != *row.value) {
        conflict(space, key, prefix, s, t, ConflictKind::IncompatibleCollection, StrategyResult::Refused);
        break;
      }
    }
    return {};
  }

  std::expected<void, EngineError> modify_delete(const std::string& space, const RowKey& prefix,
                                                 const storage::Bytes& key, const Stored& s, const Stored& t) {
    // The conflict is recorded under every strategy. Strict stops there with no mutation; any
    // other strategy goes on to apply, where the source's side is taken unless surviving vectors
    // prevent it.
    conflict(space, key, prefix, s, t, ConflictKind::ModifyDeleteDivergence, strategy_result_of(strategy));
    if (strategy == MergeStrategy::Strict) return {};
    return apply(space, prefix, key, s, t);
  }

  // a, s and t are the stored bytes at the branch point, in the source and in the target, empty
  // where the row is absent. The order of the tests matters, because later ones rely on cases
  // already ruled out: once a missing s and a have returned together, a missing s means that `*a`
  // can be read.
  std::expected<void, EngineError> merge_key(const std::string& space, const RowKey& prefix,
                                             const storage::Bytes& key, const Stored& a, const Stored& s,
                                             const Stored& t) {
    if (s && a && *s == *a) {
      if (t && *t == *a) return {};                                       // unchanged on both sides
      return target_change_check(space, prefix, key, a, t, s, t);         // only the target changed it
    }
    // Only the target has the configuration. With no base to compare, target_change_check goes
    // straight to the vectors and conflicts only if the source has some that the base lacks or
    // holds differently.
    if (!s && !a) return target_change_check(space, prefix, key, std::nullopt, t, s, t);
    if (!s) {
      if (!t) return {};                                                   // both deleted it
      if (*t == *a) return apply(space, prefix, key, s, t);                // the source deleted it
      return modify_delete(space, prefix, key, s, t);                      // deleted here, changed there
    }
    // The source added or changed it.
    if (t && *t == *s) return {};
    if (t && a && *t == *a) return apply(space, prefix, key, s, t);
    if (t) {
      // Either three different values or two additions that differ. This is refused under every
      // strategy, and with no mutation the target keeps its own configuration.
      conflict(space, key, prefix, s, t, ConflictKind::IncompatibleCollection, StrategyResult::Refused);
      return {};
    }
    if (!a) {
      put(key, *s);
      return {};
    }
    return modify_delete(space, prefix, key, s, t);
  }

  std::expected<void, EngineError> merge_space(const std::string& space, bool deleted_space) {
    const RowKey prefix = build_row_key(RowFamily::VectorCollection, space);
    auto in_target = read_collection_config_rows(storage, target.storage_branch_id, prefix, AsOfPoint::latest());
    if (!in_target) return std::unexpected(std::move(in_target.error()));
    // For a deleted space only the target's rows matter: each is deleted without reading the other
    // two versions, looking at vectors or reporting a conflict.
    if (deleted_space) {
      for (const auto& [key, value] : *in_target) del(key);
      return {};
    }
    auto in_base = read_collection_config_rows(storage, point.storage_branch, prefix, point.at);
    if (!in_base) return std::unexpected(std::move(in_base.error()));
    auto in_source = read_collection_config_rows(storage, source.storage_branch_id, prefix, AsOfPoint::latest());
    if (!in_source) return std::unexpected(std::move(in_source.error()));
    // The union of all three versions lets merge_key see rows that exist on one side only. The set
    // yields a key once, in key order, so the output order is stable.
    std::set<storage::Bytes> keys;
    for (const ConfigRows* rows : {&*in_base, &*in_source, &*in_target}) {
      for (const auto& [key, value] : *rows) keys.insert(key);
    }
    for (const storage::Bytes& key : keys) {
      auto merged = merge_key(space, prefix, key, lookup(*in_base, key), lookup(*in_source, key),
                              lookup(*in_target, key));
      if (!merged) return merged;
    }
    return {};
  }
};

}  // namespace

std::expected<std::set<storage::Bytes>, EngineError> collect_vector_row_keys(EngineStorage& storage,
                                                                             const BranchId& branch,
                                                                             const storage::Bytes& prefix,
                                                                             AsOfPoint at) {
  auto rows = scan_prefix_rows(storage, branch, EngineStorageSpace::VectorRows, prefix, at, std::nullopt,
                               std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::set<storage::Bytes> keys;
  for (EngineRow& row : *rows) {
    if (!row.is_tombstone) keys.insert(std::move(row.key));
  }
  return keys;
}

std::expected<bool, EngineError> collection_configs_compatible(std::string_view space,
                                                               storage::BytesView collection_row_key,
                                                               const std::optional<storage::Bytes>& current,
                                                               const std::optional<storage::Bytes>& incoming) {
  // Missing configurations are settled before decoding, so they give false, not an error.
  if (!current || !incoming) return false;
  auto collection = decode_vector_collection_row_key(space, collection_row_key);
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto first = decode_stored_collection_config(*collection, *current);
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = decode_stored_collection_config(*collection, *incoming);
  if (!second) return std::unexpected(std::move(second.error()));
  if (first->metric != second->metric || first->dimension != second->dimension) return false;
  // The model test works one way. A collection without a model accepts any incoming one, but one
  // with model m refuses both a different model and no model at all.
  if (!first->embedding_model) return true;
  return second->embedding_model && *second->embedding_model == *first->embedding_model;
}

std::expected<CollectionMergeOutcome, EngineError> merge_vector_collections(
    EngineStorage& storage, const BranchRecord& source, const BranchRecord& target,
    const std::vector<std::string>& spaces, const std::vector<std::string>& deleted_spaces, MergeStrategy strategy) {
  auto point = find_branch_point(source, target);
  if (!point) return std::unexpected(std::move(point.error()));
  // Spaces listed only at the branch point are visited too: spaces {a} with {a, b} in the base
  // visits a, then b. deleted_spaces adds nothing to the visit; it only selects how a visited
  // space is handled.
  std::vector<std::string> visited = spaces;
  auto base_spaces = read_space_index(storage, point->storage_branch, point->at);
  if (!base_spaces) return std::unexpected(std::move(base_spaces.error()));
  for (std::string& name : *base_spaces) {
    if (!contains_name(visited, name)) visited.push_back(std::move(name));
  }
  CollectionMerge merge{storage, source, target, *point, strategy, {}};
  for (const std::string& space : visited) {
    if (auto merged = merge.merge_space(space, contains_name(deleted_spaces, space)); !merged) {
      return std::unexpected(std::move(merged.error()));
    }
  }
  return std::move(merge.outcome);
}

}  // namespace velmor::engine
