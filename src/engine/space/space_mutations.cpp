/*
 * Works out the row mutations that add, remove or merge spaces, and carries out the purge of a
 * space's rows. Most functions here hand back a list for the caller to commit, so that index and
 * record change together. The purge commits by itself in bounded steps, and making a space listed
 * again runs it first when an old deletion was left unfinished. The branch record passed in
 * supplies the storage branch and the generation for these commits.
 */
#include "engine/space/space_mutations.h"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/codec/space_records_codec.h"
#include "engine/persistence/control_keys.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/row_key_decoding.h"
#include "engine/space/space_catalog.h"
#include "engine/validation/names.h"

namespace velmor::engine {
namespace {

// The order in which a space's rows are collected for deletion.
constexpr std::array<RowFamily, 16> kSpaceRowFamilies = {
    RowFamily::GraphMetadata,  RowFamily::VectorCollection,    RowFamily::KvPair,
    RowFamily::JsonDocument,   RowFamily::JsonIndexDefinition, RowFamily::JsonIndexEntry,
    RowFamily::VectorRecord,   RowFamily::Event,               RowFamily::EventLogMetadata,
    RowFamily::EventTypeIndex, RowFamily::GraphNode,           RowFamily::GraphOutEdge,
    RowFamily::GraphReverseEdge, RowFamily::GraphBinding,      RowFamily::GraphOntology,
    RowFamily::GraphTypeIndex,
};

// Sorting must come first because unique drops only neighbouring repeats: "b", "a", "b" becomes
// "a", "b", "b" and then "a", "b".
void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

std::expected<CommitPoint, EngineError> commit_space_rows(EngineStorage& storage, const BranchRecord& record,
                                                  std::vector<RowMutation> mutations) {
  RowCommitRequest request;
  request.expected_generation = record.generation;
  request.branch = record.storage_branch_id;
  request.mutations = std::move(mutations);
  return commit_rows(storage, request);
}

}  // namespace

// Collects deletions without committing them. Callers also use the length of the list as the
// number of visible rows in the space, so a row kind added here changes both what is deleted and
// when a space counts as empty.
std::expected<std::vector<RowMutation>, EngineError> scan_space_rows(EngineStorage& storage,
                                                                     const BranchRecord& record,
                                                                     std::string_view space) {
  std::vector<RowMutation> deletions;
  for (RowFamily family : kSpaceRowFamilies) {
    // Each family lives in a storage space of its own, and the deletion must name the same one the
    // row was read from.
    const EngineStorageSpace storage_space = family_storage_space(family);
    auto rows = scan_prefix_rows(storage, record.storage_branch_id, storage_space, build_row_key(family, space),
                                 AsOfPoint::latest(), std::nullopt, std::nullopt);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (EngineRow& row : *rows) {
      // A tombstone stands for a row already deleted. Keeping it would make an emptied space look
      // full, and a resumed purge would delete the same rows again.
      if (row.is_tombstone) continue;
      deletions.push_back(RowMutation::del(StorageRowKey{std::move(row.key), record.storage_branch_id, storage_space}));
    }
  }
  // Manifests sit among the branch's control rows under a prefix that does not include the space,
  // so this scan returns those of other spaces as well.
  auto manifests = scan_prefix_rows(storage, record.storage_branch_id, EngineStorageSpace::BranchControlRows,
                                    storage::bytes_of(kVectorIndexManifestKeyPrefix), AsOfPoint::latest(),
                                    std::nullopt, std::nullopt);
  if (!manifests) return std::unexpected(std::move(manifests.error()));
  for (EngineRow& row : *manifests) {
    if (row.is_tombstone) continue;
    auto parts = decode_vector_index_manifest_key(row.key);
    // The space is known only after decoding the key; a key that does not decode is left in place
    // and raises no error.
    if (!parts || parts->space != space) continue;
    deletions.push_back(RowMutation::del(
        StorageRowKey{std::move(row.key), record.storage_branch_id, EngineStorageSpace::BranchControlRows}));
  }
  return deletions;
}

// With mark_deleting false the space becomes absent, with true it becomes deleting; the index is
// rewritten either way. The list passed in must already lack the space, since nothing here removes
// it.
std::expected<std::vector<RowMutation>, EngineError> space_removal_mutations(
    const BranchRecord& record, std::string_view space, const std::vector<std::string>& remaining,
    bool mark_deleting) {
  auto index = encode_space_index(remaining);
  if (!index) return std::unexpected(std::move(index.error()));
  std::vector<RowMutation> mutations;
  mutations.push_back(RowMutation::put(space_index_row(record.storage_branch_id), std::move(*index)));
  StorageRowKey record_row = space_record_row(record.storage_branch_id, space);
  if (mark_deleting) {
    mutations.push_back(RowMutation::put(std::move(record_row), encode_deleting_space_record(space)));
  } else {
    mutations.push_back(RowMutation::del(std::move(record_row)));
  }
  return mutations;
}

// The returned mutations make the space listed only once the caller commits them, while a purge of
// leftovers is committed before this returns. An empty list means the space is already listed and
// intact.
std::expected<std::vector<RowMutation>, EngineError> ensure_space_in_catalog(EngineStorage& storage,
                                                                             const BranchRecord& record,
                                                                             std::string_view space) {
  auto names = load_space_index(storage, record);
  if (!names) return std::unexpected(std::move(names.error()));
  if (contains_name(*names, space)) {
    // Only this name's entry is checked, so damage in another space does not block the call,
    // unlike a full catalog scan.
    if (auto checked = check_space_index_entry(storage, record, space); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    return std::vector<RowMutation>{};
  }
  // The name is not listed at this point, so a flagged record can only stem from a deletion that
  // did not finish.
  auto deleting = space_deletion_pending(storage, record, space, AsOfPoint::latest());
  if (!deleting) return std::unexpected(std::move(deleting.error()));
  if (*deleting) {
    // An earlier deletion stopped half-way: its leftovers must not reappear
    // in the space written now.
    auto rows = scan_space_rows(storage, record, space);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // The purge must end before the new record is committed, because its last step deletes the
    // record under this very name.
    auto purged = purge_space_rows(storage, record, space, std::move(*rows));
    if (!purged) return std::unexpected(std::move(purged.error()));
  }
  // The list read at the top is still right after a purge, which deletes data rows, manifests and
  // the space record but leaves the index alone.
  names->emplace_back(space);
  sort_unique(*names);
  auto index = encode_space_index(*names);
  if (!index) return std::unexpected(std::move(index.error()));
  std::vector<RowMutation> mutations;
  mutations.push_back(RowMutation::put(space_index_row(record.storage_branch_id), std::move(*index)));
  mutations.push_back(
      RowMutation::put(space_record_row(record.storage_branch_id, space), encode_space_record(space)));
  return mutations;
}

// Were the chunk size 1000, 2500 deletions would go as 1000, 1000 and 500, followed by a fourth
// commit for the record. On failure the earlier chunks stay deleted, and the next attempt scans
// again and finds only the rest.
std::expected<SpacePurge, EngineError> purge_space_rows(EngineStorage& storage, const BranchRecord& record,
                                                        std::string_view space, std::vector<RowMutation> deletions) {
  const std::uint64_t total = deletions.size();
  for (std::size_t start = 0; start < deletions.size(); start += kSpacePurgeChunk) {
    const std::size_t end = std::min(deletions.size(), start + kSpacePurgeChunk);
    std::vector<RowMutation> chunk(std::make_move_iterator(deletions.begin() + static_cast<std::ptrdiff_t>(start)),
                                   std::make_move_iterator(deletions.begin() + static_cast<std::ptrdiff_t>(end)));
    auto committed = commit_space_rows(storage, record, std::move(chunk));
    if (!committed) return std::unexpected(std::move(committed.error()));
  }
  // The record goes last because its flag is the only sign of an unfinished deletion; without it,
  // leftover rows would not be noticed by later calls. This commit happens even with no rows to
  // delete, so there is always a commit point to return.
  std::vector<RowMutation> record_delete;
  record_delete.push_back(RowMutation::del(space_record_row(record.storage_branch_id, space)));
  auto last = commit_space_rows(storage, record, std::move(record_delete));
  if (!last) return std::unexpected(std::move(last.error()));
  return SpacePurge{*last, total};
}

// Suppose the target lists "a", "b" and "default", with "a" and "c" to bring in and "b" and "z" to
// take out. Then "c" is added and "b" removed, the index becomes "a", "c", "default", and three
// mutations come back. Only catalog rows are covered; the data rows of these spaces are not.
std::expected<std::vector<RowMutation>, EngineError> space_catalog_merge_mutations(
    EngineStorage& storage, const BranchRecord& target, const std::vector<std::string>& bring_in,
    const std::vector<std::string>& take_out) {
  auto names = load_space_index(storage, target);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<std::string> added;
  for (const std::string& name : bring_in) {
    // Additions must be missing from the target's index and removals present in it, so no name
    // ends up in both lists. A listed name given on both sides is removed, an unlisted one is
    // added.
    if (!contains_name(*names, name) && !contains_name(added, name)) added.push_back(name);
  }
  std::vector<std::string> removed;
  for (const std::string& name : take_out) {
    if (contains_name(*names, name) && !contains_name(removed, name)) removed.push_back(name);
  }
  // Must precede the early return and the encoding, so that no index without the default space is
  // ever produced by a removal here.
  if (contains_name(removed, kDefaultSpace)) {
    return std::unexpected(
        EngineError::new_error("data_loss.engine.space_catalog", "space deletion would remove the default space"));
  }
  // Returning no mutations spares the target a rewrite of an index that would not change.
  if (added.empty() && removed.empty()) return std::vector<RowMutation>{};

  std::vector<std::string> index = *names;
  index.insert(index.end(), added.begin(), added.end());
  std::erase_if(index, [&](const std::string& name) { return contains_name(removed, name); });
  sort_unique(index);
  auto encoded = encode_space_index(index);
  if (!encoded) return std::unexpected(std::move(encoded.error()));

  std::vector<RowMutation> mutations;
  mutations.push_back(RowMutation::put(space_index_row(target.storage_branch_id), std::move(*encoded)));
  for (const std::string& name : added) {
    mutations.push_back(RowMutation::put(space_record_row(target.storage_branch_id, name), encode_space_record(name)));
  }
  for (const std::string& name : removed) {
    mutations.push_back(RowMutation::del(space_record_row(target.storage_branch_id, name)));
  }
  return mutations;
}

}  // namespace velmor::engine
