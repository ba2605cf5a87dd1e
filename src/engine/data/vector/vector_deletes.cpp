// Vector deletes: by key, by a list of keys, by metadata filter and all at
// once. A delete by key is one commit or none; a bulk delete larger than one
// commit is split into several.

#include <set>
#include <utility>

#include "engine/control/database.h"
#include "engine/data/vector/collection_embeddings.h"
#include "engine/data/vector/vector_rows.h"
#include "engine/data/vector/vector_service.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {

namespace {

// Deletes the selected live rows of the collection, read in one scan at the
// head; `selects(metadata)` picks the rows to delete.
template <class Select>
std::expected<VectorBulkDeleteOutcome, EngineError> delete_selected(const VectorDataScope& scope,
                                                                    std::string_view collection, Select selects) {
  // The collection is required before the scan, so a missing collection is reported as an error
  // and not as a delete of zero rows.
  auto branch = resolve_vector_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto required = require_vector_collection(scope, *branch, collection, AsOfPoint::latest());
  if (!required) return std::unexpected(std::move(required.error()));
  auto rows = scan_collection_rows(scope, *branch, collection, AsOfPoint::latest());
  if (!rows) return std::unexpected(std::move(rows.error()));

  // Every live row is decoded first, so a damaged record stops the delete
  // before anything is written.
  std::vector<RowMutation> mutations;
  // Gathers the deleted vector keys alongside the mutations, so that the rows kept in memory can
  // be brought up to date after the commit.
  CommittedVectorRows committed;
  for (EngineRow& row : *rows) {
    if (row.is_tombstone) continue;
    auto entry = decode_vector_row(scope.space, collection, row);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!selects(entry->metadata)) continue;
    // The key is moved only after the metadata has been tested and the row selected. The decoded
    // key goes to the in-memory update, the raw row key to the storage delete.
    committed.deleted.push_back(std::move(entry->key));
    mutations.push_back(
        RowMutation::del(StorageRowKey{std::move(row.key), branch->storage_branch_id, EngineStorageSpace::VectorRows}));
  }
  VectorBulkDeleteOutcome outcome;
  // Nothing matched, so the outcome is returned without a commit.
  if (mutations.empty()) return outcome;
  // The count has to be taken before the mutations are moved into the commit.
  outcome.deleted_count = mutations.size();
  // The starting state is read before the commit, because the update afterwards is given both this
  // start and the committed version.
  auto start = read_vector_write_start(scope, *branch);
  if (!start) return std::unexpected(std::move(start.error()));
  // Also computed before the move. A list of exactly kVectorDeleteChunkRows still fits one commit;
  // one row more means a split, and then the single receipt version cannot stand for the whole
  // change.
  const bool one_commit = mutations.size() <= kVectorDeleteChunkRows;
  auto receipt = commit_vector_writes_in_chunks(scope, *branch, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  outcome.commit = *receipt;
  // A delete split over several commits leaves the store to be rebuilt.
  if (one_commit) apply_committed_vector_rows(scope, *branch, collection, *start, receipt->version, std::move(committed));
  return outcome;
}

}  // namespace

// Returns one flag per requested key, in request order, and puts all deletes into one commit. For
// keys a, b, a with only a live, the flags are true, false, false and one row is deleted.
std::expected<VectorBatchDeleteOutcome, EngineError> delete_vectors(const VectorDataScope& scope,
                                                                    std::string_view collection,
                                                                    std::vector<std::string> keys) {
  auto branch = resolve_vector_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto required = require_vector_collection(scope, *branch, collection, AsOfPoint::latest());
  if (!required) return std::unexpected(std::move(required.error()));

  VectorBatchDeleteOutcome outcome;
  outcome.deleted.reserve(keys.size());
  // The views point into the strings of keys, so that vector must not be changed or moved from
  // while the set is in use.
  std::set<std::string_view> seen;
  std::vector<RowMutation> mutations;
  for (const std::string& key : keys) {
    // A repeated key gets false because its first occurrence already accounts for the delete. Its
    // flag is still pushed, which keeps flags and keys aligned by index.
    if (!seen.insert(key).second) {
      outcome.deleted.push_back(false);
      continue;
    }
    StorageRowKey row = vector_storage_row(*branch, scope.space, collection, key);
    auto found = read_point_row(scope.database.storage(), row, AsOfPoint::latest());
    if (!found) return std::unexpected(std::move(found.error()));
    // A missing row and a tombstone both give false, and neither adds a mutation.
    const bool live = *found && !(*found)->is_tombstone;
    outcome.deleted.push_back(live);
    if (live) mutations.push_back(RowMutation::del(std::move(row)));
  }
  if (mutations.empty()) return outcome;
  CommittedVectorRows committed;
  // Relies on flags and keys having the same length. Duplicates carry false, so each deleted key
  // is passed on once.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (outcome.deleted[i]) committed.deleted.push_back(keys[i]);
  }
  auto start = read_vector_write_start(scope, *branch);
  if (!start) return std::unexpected(std::move(start.error()));
  auto receipt = commit_vector_writes(scope, *branch, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  outcome.commit = *receipt;
  apply_committed_vector_rows(scope, *branch, collection, *start, receipt->version, std::move(committed));
  return outcome;
}

// Runs the batch form with one key. The commit is unset when the vector did not exist.
std::expected<VectorDeleteOutcome, EngineError> delete_vector(const VectorDataScope& scope,
                                                              std::string_view collection, std::string key) {
  std::vector<std::string> keys;
  // The key is copied, as the original is moved into the outcome below.
  keys.push_back(key);
  auto batch = delete_vectors(scope, collection, std::move(keys));
  if (!batch) return std::unexpected(std::move(batch.error()));
  // One key always yields one flag, so front() is valid here.
  return VectorDeleteOutcome{std::move(key), batch->deleted.front(), batch->commit};
}

std::expected<VectorBulkDeleteOutcome, EngineError> delete_vectors_by_filter(const VectorDataScope& scope,
                                                                             std::string_view collection,
                                                                             const VectorMetadataFilter& filter) {
  // An empty filter is refused before anything is read, so removing every vector takes an explicit
  // delete_all_vectors call.
  if (filter.conditions.empty()) {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.vector_filter",
                                                  "vector metadata filter must not be empty for filtered delete"));
  }
  return delete_selected(scope, collection, [&](const std::optional<json::Value>& metadata) {
    return metadata_filter_matches(filter, metadata);
  });
}

// Rows are still decoded although each one is selected, so one undecodable live row fails the call
// before any write.
std::expected<VectorBulkDeleteOutcome, EngineError> delete_all_vectors(const VectorDataScope& scope,
                                                                       std::string_view collection) {
  return delete_selected(scope, collection, [](const std::optional<json::Value>&) { return true; });
}

}  // namespace velmor::engine
