// Point reads, existence, history and index definition listing of the JSON
// document service.

#include <memory>
#include <utility>

#include "engine/control/database.h"
#include "engine/data/branch_resolution.h"
#include "engine/data/json/json_document_rows.h"
#include "engine/data/json/json_index_rows.h"
#include "engine/data/json/json_service.h"

namespace velmor::engine {
namespace {

// Reads one document on a branch the caller has already resolved, which lets a batch resolve it
// once. A failed read is an error; an absent document is an empty optional. The path is applied
// only after a live row has been found.
std::expected<std::optional<VersionedJsonValue>, EngineError> read_one(const DataScope& scope,
                                                                       const BranchRecord& record,
                                                                       std::string_view id, const JsonPath& path,
                                                                       AsOfPoint at) {
  auto row = read_point_row(scope.database.storage(), json_document_row_key(scope, record, id), at);
  if (!row) return std::unexpected(std::move(row.error()));
  // The row test has to come first, as the tombstone flag can only be read from a row that exists.
  // A deleted document thus reads the same as one never written.
  if (!*row || (*row)->is_tombstone) return std::optional<VersionedJsonValue>{};
  return read_json_document_value(id, path, **row);
}

// Shared by the latest and the timed single reads, which differ only in the point they pass.
std::expected<std::optional<VersionedJsonValue>, EngineError> read_document_at(const DataScope& scope,
                                                                               std::string_view id,
                                                                               const JsonPath& path, AsOfPoint at) {
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  return read_one(scope, *record, id, path, at);
}

// Decides from the row and its tombstone flag alone, without decoding the document or looking at a
// path. A document whose value is JSON null therefore exists.
std::expected<bool, EngineError> exists_at_head(const DataScope& scope, const BranchRecord& record,
                                                std::string_view id) {
  auto row = read_point_row(scope.database.storage(), json_document_row_key(scope, record, id), AsOfPoint::latest());
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && !(*row)->is_tombstone;
}

}  // namespace

std::expected<std::optional<VersionedJsonValue>, EngineError> read_json_document(const DataScope& scope,
                                                                                 std::string_view id,
                                                                                 const JsonPath& path) {
  return read_document_at(scope, id, path, AsOfPoint::latest());
}

std::expected<std::optional<VersionedJsonValue>, EngineError> json_get(const DataScope& scope, std::string_view id,
                                                                       const JsonPath& path) {
  return read_json_document(scope, id, path);
}

// resolve_branch is given no time, so `as_of` bounds only the row read and not the choice of
// branch.
std::expected<std::optional<VersionedJsonValue>, EngineError> json_get_as_of(const DataScope& scope,
                                                                             std::string_view id,
                                                                             const JsonPath& path,
                                                                             std::uint64_t as_of) {
  return read_document_at(scope, id, path, AsOfPoint::at_timestamp(as_of));
}

// Gives one result per entry, in the order of the entries, so callers can match them by position.
// If the second of three documents is deleted, the results are a value, an empty optional and a
// value. The first failing read ends the batch and drops the results gathered so far. An empty
// batch still resolves the branch and can fail there.
std::expected<std::vector<std::optional<VersionedJsonValue>>, EngineError> json_batch_get_rows(
    const DataScope& scope, std::span<const JsonGetEntry> entries, AsOfPoint at) {
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  std::vector<std::optional<VersionedJsonValue>> results;
  results.reserve(entries.size());
  for (const JsonGetEntry& entry : entries) {
    auto result = read_one(scope, *record, entry.id, entry.path, at);
    if (!result) return std::unexpected(std::move(result.error()));
    results.push_back(std::move(*result));
  }
  return results;
}

std::expected<std::vector<std::optional<VersionedJsonValue>>, EngineError> json_batch_get(
    const DataScope& scope, std::span<const JsonGetEntry> entries) {
  return json_batch_get_rows(scope, entries, AsOfPoint::latest());
}

std::expected<std::vector<std::optional<VersionedJsonValue>>, EngineError> json_batch_get_as_of(
    const DataScope& scope, std::span<const JsonGetEntry> entries, std::uint64_t as_of) {
  return json_batch_get_rows(scope, entries, AsOfPoint::at_timestamp(as_of));
}

std::expected<bool, EngineError> json_exists(const DataScope& scope, std::string_view id) {
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  return exists_at_head(scope, *record, id);
}

// Answers by position, repeated ids included: for a, b, a with only a present, the result is true,
// false, true. One failed lookup fails the whole call.
std::expected<std::vector<bool>, EngineError> json_batch_exists(const DataScope& scope,
                                                                std::span<const std::string> ids) {
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  std::vector<bool> found;
  found.reserve(ids.size());
  for (const std::string& id : ids) {
    auto exists = exists_at_head(scope, *record, id);
    if (!exists) return std::unexpected(std::move(exists.error()));
    found.push_back(*exists);
  }
  return found;
}

// Builds the history in two passes: the rows become entries first, then the commit times of their
// versions are fetched in one call and filled in.
std::expected<std::optional<std::vector<JsonHistoryEntry>>, EngineError> json_history(const DataScope& scope,
                                                                                      std::string_view id) {
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  EngineStorage& storage = scope.database.storage();
  // Tombstones are asked for so that deletions reach collect_json_history along with the written
  // versions.
  auto rows = read_history_rows(storage, json_document_row_key(scope, *record, id), /*include_tombstones=*/true);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto entries = collect_json_history(std::move(*rows), id);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // An id without entries gives an empty optional, so callers never receive an empty vector, and
  // the timestamp lookup is skipped.
  if (entries->empty()) return std::optional<std::vector<JsonHistoryEntry>>{};

  std::vector<std::uint64_t> versions;
  versions.reserve(entries->size());
  // Versions are gathered in entry order because the times are matched back to the entries by
  // position.
  for (const JsonHistoryEntry& entry : *entries) versions.push_back(entry.version);
  auto instants = read_commit_timestamps(storage, record->storage_branch_id, versions);
  if (!instants) return std::unexpected(std::move(instants.error()));
  // Bounded by both sizes, so neither vector is read past its end.
  for (std::size_t i = 0; i < entries->size() && i < instants->size(); ++i) {
    (*entries)[i].committed_at = (*instants)[i];
  }
  return std::optional<std::vector<JsonHistoryEntry>>{std::move(*entries)};
}

std::expected<JsonSetResult, EngineError> json_set(const DataScope& scope, std::string_view id, const JsonPath& path,
                                                   json::Value value) {
  return json_set_document(scope, id, path, std::move(value));
}

// Reads the definition rows of one space straight from storage at the latest point. The branch
// record comes from the caller, so a write can use the one it has already resolved.
std::expected<std::vector<StoredIndexDefinition>, EngineError> list_json_index_definitions(
    const DataScope& scope, const BranchRecord& record) {
  auto rows = scan_prefix_rows(scope.database.storage(), record.storage_branch_id, EngineStorageSpace::JsonIndexRows,
                               json_index_definitions_prefix(scope.space), AsOfPoint::latest(), std::nullopt,
                               std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return collect_json_index_definitions(std::move(*rows), scope.space);
}

// Gives writes the definitions of the scope's space without a scan when the cache holds them. The
// result is a shared pointer to a const vector, so the cache and several writes can hold one list
// and none can alter it through that pointer.
std::expected<SharedIndexDefinitions, EngineError> json_index_definitions_for_write(const DataScope& scope,
                                                                                   const BranchRecord& record) {
  const RowFamilyEpochs& epochs = scope.database.storage().family_epochs();
  JsonIndexDefinitionCache& cache = scope.database.json_index_definitions();
  // Must be taken before the rows are read. If it is 7 here and a definition change makes it 8
  // during the scan, the comparison below sees the difference and the list is not cached; taken
  // after the scan, it could label an old list as current.
  const std::uint64_t epoch = epochs.of(RowFamily::JsonIndexDefinition);
  // The branch generation and the space go into the lookup beside the epoch, and remember below
  // must be given the same four values for a later call to find the list.
  if (SharedIndexDefinitions kept = cache.find(epoch, record.storage_branch_id, record.generation, scope.space)) {
    return kept;
  }
  auto definitions = list_json_index_definitions(scope, record);
  if (!definitions) return std::unexpected(std::move(definitions.error()));
  auto shared = std::make_shared<const std::vector<StoredIndexDefinition>>(std::move(*definitions));
  // Kept only when no definition row can have changed during the read.
  if (epochs.of(RowFamily::JsonIndexDefinition) == epoch) {
    cache.remember(epoch, record.storage_branch_id, record.generation, scope.space, shared);
  }
  // Returned even when it was not cached: a changed epoch prevents reuse by later calls but does
  // not fail this one or repeat the scan.
  return shared;
}

// Goes past the definition cache and scans the rows on each call, and it neither fills nor clears
// that cache.
std::expected<std::vector<StoredIndexDefinition>, EngineError> json_list_indexes(const DataScope& scope) {
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  return list_json_index_definitions(scope, *record);
}

}  // namespace velmor::engine
