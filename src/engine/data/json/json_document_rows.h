#pragma once
// The row side of JSON documents, shared by the reads, writes, listings,
// index back-fill and batches of the service, and the hooks through which
// branch diff and merge walk document rows.
//
// A document is the 'j' row of (space, id): 0x01 'j' | u16 space length |
// space | the id's UTF-8 bytes (no length), in the JSON document storage
// space of the branch's storage branch. Rows therefore sort by id bytes and
// an id prefix is a key prefix.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/json/json_records.h"
#include "engine/codec/branch_record.h"
#include "engine/error/engine_error.h"
#include "engine/control/scopes.h"
#include "engine/data/json/json_path.h"
#include "engine/data/json/json_results.h"
#include "engine/persistence/storage_access.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

// The document row of (scope's space, id) on the record's storage branch.
StorageRowKey json_document_row_key(const DataScope& scope, const BranchRecord& record, std::string_view id);
StorageRowKey json_document_row_key(std::string_view space, const BranchId& storage_branch, std::string_view id);

// The 'j' key of (space, id bytes); with an empty id, the family prefix of
// the space.
storage::Bytes json_document_key(std::string_view space, std::string_view id);

// A live row's stored document, checked against `id` (the id the row was
// addressed by or decoded from). A row without value is
// "data_loss.engine.json_document" "stored JSON document row is missing a
// value".
std::expected<StoredJsonDocument, EngineError> decode_json_document_value(std::string_view id, const EngineRow& row);

// The value at `path` of a live row's document with the row's version and
// timestamp; nothing when the path leads nowhere.
std::expected<std::optional<VersionedJsonValue>, EngineError> read_json_document_value(std::string_view id,
                                                                                       const JsonPath& path,
                                                                                       const EngineRow& row);

// A scanned live 'j' row of the scope's space as a listing entry: the id from
// the key ("data_loss.engine.json_key" when it does not decode), the whole
// document, the row's version and timestamp.
std::expected<JsonDocumentEntry, EngineError> decode_json_document_row(const DataScope& scope, const EngineRow& row);

// Row lists, in order, the first failure ending the list.
// History: tombstones become deletion entries (committed_at left empty).
std::expected<std::vector<JsonHistoryEntry>, EngineError> collect_json_history(std::vector<EngineRow> rows,
                                                                               std::string_view id);
// Live documents of scanned 'j' rows; tombstones skipped.
std::expected<std::vector<JsonDocumentEntry>, EngineError> collect_json_documents(std::vector<EngineRow> rows,
                                                                                  const DataScope& scope);
// Index definitions of scanned 'm' rows of `space`; tombstones skipped.
std::expected<std::vector<StoredIndexDefinition>, EngineError> collect_json_index_definitions(
    std::vector<EngineRow> rows, std::string_view space);

// Branch diff and merge hooks of the JSON document row family.
struct JsonDiffRow {
  std::string id;
  std::optional<storage::Bytes> value;  // absent for a deletion
  std::uint64_t commit_version = 0;

  friend bool operator==(const JsonDiffRow&, const JsonDiffRow&) = default;
};

// The prefix of every document row of the space.
storage::Bytes json_diff_prefix(std::string_view space);
// A scanned row: id, stored bytes (absent for a tombstone) and version. A
// live row without value is "stored JSON document row is present but carries
// no value".
std::expected<JsonDiffRow, EngineError> decode_json_diff_row(std::string_view space, const EngineRow& row);
// The document's value as compact JSON text (no id or limit checks).
std::expected<std::string, EngineError> decode_json_diff_value(storage::BytesView value);
// A put of `value` into the document row of (space, id), or its delete.
RowMutation json_diff_mutation(const BranchId& storage_branch, std::string_view space, std::string_view id,
                               std::optional<storage::Bytes> value);

}  // namespace velmor::engine
