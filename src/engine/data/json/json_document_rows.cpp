/*
 * Maps JSON documents to storage rows and back. Reads, listings and history all pass through
 * decode_json_document_value, which turns a row's bytes into a document for a known id; listings
 * first take that id from the row key. The diff functions stay apart from this path: they carry
 * the stored bytes undecoded from a scanned row to a new mutation. The first row that fails to
 * decode is returned as an error.
 */
#include "engine/data/json/json_document_rows.h"

#include <utility>

#include "engine/data/json/json_path_ops.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/row_key_decoding.h"
#include "engine/persistence/row_list_decoding.h"

namespace velmor::engine {
namespace {

constexpr std::string_view kDocumentCode = "data_loss.engine.json_document";

}  // namespace

storage::Bytes json_document_key(std::string_view space, std::string_view id) {
  return build_row_key(RowFamily::JsonDocument, space, id);
}

// Serves callers that hold only a storage branch, such as json_diff_mutation. The DataScope form
// forwards here with the record's storage_branch_id, so both address the same row.
StorageRowKey json_document_row_key(std::string_view space, const BranchId& storage_branch, std::string_view id) {
  return StorageRowKey{json_document_key(space, id), storage_branch, EngineStorageSpace::JsonDocumentRows};
}

StorageRowKey json_document_row_key(const DataScope& scope, const BranchRecord& record, std::string_view id) {
  return json_document_row_key(scope.space, record.storage_branch_id, id);
}

// Callers deal with tombstones first: a row without a value is an error here, not an absent
// document.
std::expected<StoredJsonDocument, EngineError> decode_json_document_value(std::string_view id, const EngineRow& row) {
  if (!row.value) {
    return std::unexpected(EngineError::new_error(kDocumentCode, "stored JSON document row is missing a value"));
  }
  return decode_stored_json_document_row(id, *row.value);
}

std::expected<std::optional<VersionedJsonValue>, EngineError> read_json_document_value(std::string_view id,
                                                                                       const JsonPath& path,
                                                                                       const EngineRow& row) {
  auto document = decode_json_document_value(id, row);
  if (!document) return std::unexpected(std::move(document.error()));
  const json::Value* found = find_at_path(document->value, path);
  // An empty optional, not an error, so the caller can tell a missing path from a document that
  // fails to decode.
  if (found == nullptr) return std::optional<VersionedJsonValue>{};
  return std::optional<VersionedJsonValue>{
      VersionedJsonValue{*found, row.commit_version, row.timestamp, document->document_version}};
}

std::expected<JsonDocumentEntry, EngineError> decode_json_document_row(const DataScope& scope, const EngineRow& row) {
  // The key is decoded first because the document is then checked against the id it yields.
  auto id = decode_json_row_key(scope.space, row.key);
  if (!id) return std::unexpected(std::move(id.error()));
  auto document = decode_json_document_value(*id, row);
  if (!document) return std::unexpected(std::move(document.error()));
  return JsonDocumentEntry{std::move(*id), std::move(document->value), row.commit_version, row.timestamp,
                           document->document_version};
}

std::expected<std::vector<JsonHistoryEntry>, EngineError> collect_json_history(std::vector<EngineRow> rows,
                                                                               std::string_view id) {
  return decode_history_rows(std::move(rows), [&](EngineRow& row) -> std::expected<JsonHistoryEntry, EngineError> {
    JsonHistoryEntry entry;
    entry.version = row.commit_version;
    entry.timestamp = row.timestamp;
    // A tombstone returns before any decoding, since decode_json_document_value rejects a row
    // without a value. Its value and document_version keep their initial state.
    if (row.is_tombstone) {
      entry.tombstone = true;
      return entry;
    }
    auto document = decode_json_document_value(id, row);
    if (!document) return std::unexpected(std::move(document.error()));
    entry.document_version = document->document_version;
    entry.value = std::move(document->value);
    return entry;
  });
}

std::expected<std::vector<JsonDocumentEntry>, EngineError> collect_json_documents(std::vector<EngineRow> rows,
                                                                                  const DataScope& scope) {
  return decode_live_rows(std::move(rows), [&](EngineRow& row) { return decode_json_document_row(scope, row); });
}

std::expected<std::vector<StoredIndexDefinition>, EngineError> collect_json_index_definitions(
    std::vector<EngineRow> rows, std::string_view space) {
  return decode_json_index_definition_row(
      space, std::move(rows), [](const EngineRow& row) -> std::expected<StoredIndexDefinition, EngineError> {
        auto definition = decode_stored_index_definition(storage::BytesView(*row.value));
        if (!definition) return definition;
        // The definition row is written once, by the commit that creates the
        // index, and stores 0 for both facts (the commit's version is not
        // known while its rows are built): the row's own commit gives them.
        if (definition->created_version == 0) {
          definition->created_version = row.commit_version;
          definition->created_timestamp = row.timestamp;
        }
        return definition;
      });
}

// The id comes last in the key and has no length, so an empty id leaves just the bytes that the
// space's document keys share.
storage::Bytes json_diff_prefix(std::string_view space) { return json_document_key(space, {}); }

// Keeps the stored bytes as they are, so decode_json_diff_value is needed only where the JSON text
// is wanted.
std::expected<JsonDiffRow, EngineError> decode_json_diff_row(std::string_view space, const EngineRow& row) {
  auto id = decode_json_row_key(space, row.key);
  if (!id) return std::unexpected(std::move(id.error()));
  // An absent value in JsonDiffRow stands for a deletion, so a live row without one must fail here
  // or it would read as deleted. For the same reason a tombstone's value is left out below even if
  // the row has one.
  if (!row.is_tombstone && !row.value) {
    return std::unexpected(
        EngineError::new_error(kDocumentCode, "stored JSON document row is present but carries no value"));
  }
  return JsonDiffRow{std::move(*id), row.is_tombstone ? std::nullopt : row.value, row.commit_version};
}

std::expected<std::string, EngineError> decode_json_diff_value(storage::BytesView value) {
  return decode_stored_json_document(value);
}

// Expects bytes already in stored form and writes them unchanged. The value of a JsonDiffRow can
// therefore be passed on directly, its absence becoming a delete.
RowMutation json_diff_mutation(const BranchId& storage_branch, std::string_view space, std::string_view id,
                               std::optional<storage::Bytes> value) {
  StorageRowKey row = json_document_row_key(space, storage_branch, id);
  if (value) return RowMutation::put(std::move(row), std::move(*value));
  return RowMutation::del(std::move(row));
}

}  // namespace velmor::engine
