// Creating and dropping JSON indexes: the definition row with the entries of
// every existing document (back-fill), or the definition with every entry,
// in one commit.

#include <utility>

#include "engine/control/database.h"
#include "engine/data/branch_resolution.h"
#include "engine/data/json/json_document_rows.h"
#include "engine/data/json/json_index_rows.h"
#include "engine/data/json/json_service.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {
namespace {

std::expected<bool, EngineError> definition_is_live(const DataScope& scope, const BranchRecord& record,
                                                    std::string_view name) {
  auto row = read_point_row(scope.database.storage(),
                            json_index_definition_row(scope.space, record.storage_branch_id, name), AsOfPoint::latest());
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && !(*row)->is_tombstone;
}

}  // namespace

std::expected<StoredIndexDefinition, EngineError> json_create_index(const DataScope& scope, std::string_view name,
                                                                    const JsonPath& field_path,
                                                                    JsonIndexType index_type) {
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  auto live = definition_is_live(scope, *record, name);
  if (!live) return std::unexpected(std::move(live.error()));
  if (*live) return std::unexpected(EngineError::new_error("already_exists.engine.json_index", "JSON index already exists"));

  // The stored definition keeps 0 for the creation version and timestamp;
  // only the answer carries the commit's.
  StoredIndexDefinition definition{std::string(name), scope.space, field_path, index_type, 0, 0};
  auto encoded = encode_stored_index_definition(definition);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  std::vector<RowMutation> mutations;
  mutations.push_back(RowMutation::put(json_index_definition_row(scope.space, record->storage_branch_id, name),
                                       std::move(*encoded)));

  auto rows = scan_prefix_rows(scope.database.storage(), record->storage_branch_id,
                               EngineStorageSpace::JsonDocumentRows, json_document_key(scope.space, {}),
                               AsOfPoint::latest(), std::nullopt, std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const EngineRow& row : *rows) {
    if (row.is_tombstone) continue;
    auto id = decode_json_row_key(scope.space, row.key);
    if (!id) return std::unexpected(std::move(id.error()));
    auto document = decode_json_document_value(*id, row);
    if (!document) return std::unexpected(std::move(document.error()));
    if (auto entry = encode_json_index_value(document->value, definition)) {
      mutations.push_back(RowMutation::put(
          json_index_entry_row(scope.space, record->storage_branch_id, name, *entry, *id),
          storage::Bytes{kJsonIndexEntryMarker}));
    }
  }

  auto receipt = commit_json_mutations(scope, *record, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  definition.created_version = receipt->version;
  definition.created_timestamp = receipt->timestamp;
  return definition;
}

std::expected<bool, EngineError> json_drop_index(const DataScope& scope, std::string_view name) {
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  auto live = definition_is_live(scope, *record, name);
  if (!live) return std::unexpected(std::move(live.error()));
  if (!*live) return false;

  std::vector<RowMutation> mutations;
  mutations.push_back(RowMutation::del(json_index_definition_row(scope.space, record->storage_branch_id, name)));
  auto rows = scan_prefix_rows(scope.database.storage(), record->storage_branch_id, EngineStorageSpace::JsonIndexRows,
                               json_index_entries_prefix(scope.space, name), AsOfPoint::latest(), std::nullopt,
                               std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (EngineRow& row : *rows) {
    if (row.is_tombstone) continue;
    mutations.push_back(RowMutation::del(
        StorageRowKey{std::move(row.key), record->storage_branch_id, EngineStorageSpace::JsonIndexRows}));
  }
  auto receipt = commit_json_mutations(scope, *record, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return true;
}

}  // namespace velmor::engine
