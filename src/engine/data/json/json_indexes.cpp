// Creating and dropping JSON indexes: the definition row with the entries of
// every existing document (back-fill), or the definition with every entry.
//
// Storage takes a bounded number of row changes per commit. When the rows do
// not fit one commit they go in chunks, ordered so that an interruption
// leaves only entries that no definition points to, which no read uses:
// create writes the entries first and the definition last; drop removes the
// definition first and the entries after it. The next create or drop of the
// name removes such orphan entries.

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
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

// Row changes per commit, below storage's limit of 4096 so that the rows
// registering a new space fit beside them.
constexpr std::size_t kIndexChunkRows = 4000;

// The live entry rows of the index name (orphans when no definition is live).
std::expected<std::vector<EngineRow>, EngineError> live_entries(const DataScope& scope, const BranchRecord& record,
                                                                std::string_view name) {
  auto rows = scan_prefix_rows(scope.database.storage(), record.storage_branch_id, EngineStorageSpace::JsonIndexRows,
                               json_index_entries_prefix(scope.space, name), AsOfPoint::latest(), std::nullopt,
                               std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::erase_if(*rows, [](const EngineRow& row) { return row.is_tombstone; });
  return rows;
}

StorageRowKey index_row(storage::Bytes key, const BranchRecord& record) {
  return StorageRowKey{std::move(key), record.storage_branch_id, EngineStorageSpace::JsonIndexRows};
}

// A failure once an earlier chunk committed: part of the change is stored.
EngineError interrupted(std::string_view what, std::size_t committed, const EngineError& cause) {
  std::string message(what);
  message.append(" stopped after ");
  message.append(std::to_string(committed));
  message.append(" committed chunk(s): ");
  message.append(cause.display());
  return EngineError::new_error("ambiguous_commit.engine.persistence", std::move(message));
}

// Commits the mutations in order, in chunks of at most kIndexChunkRows; the
// receipt of the last commit.
std::expected<CommitReceipt, EngineError> commit_in_chunks(const DataScope& scope, const BranchRecord& record,
                                                           std::vector<RowMutation> mutations, std::string_view what) {
  std::size_t committed = 0;
  std::optional<CommitReceipt> last;
  for (std::size_t start = 0; start < mutations.size(); start += kIndexChunkRows) {
    const std::size_t end = std::min(mutations.size(), start + kIndexChunkRows);
    std::vector<RowMutation> chunk(std::make_move_iterator(mutations.begin() + static_cast<std::ptrdiff_t>(start)),
                                   std::make_move_iterator(mutations.begin() + static_cast<std::ptrdiff_t>(end)));
    auto receipt = commit_json_mutations(scope, record, std::move(chunk));
    if (!receipt) {
      if (committed == 0) return std::unexpected(std::move(receipt.error()));
      return std::unexpected(interrupted(what, committed, receipt.error()));
    }
    ++committed;
    last = *receipt;
  }
  return *last;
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
  RowMutation definition_row =
      RowMutation::put(json_index_definition_row(scope.space, record->storage_branch_id, name), std::move(*encoded));
  std::vector<RowMutation> entries;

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
      entries.push_back(RowMutation::put(
          json_index_entry_row(scope.space, record->storage_branch_id, name, *entry, *id),
          storage::Bytes{kJsonIndexEntryMarker}));
    }
  }
  // Entries an interrupted create or drop of the name left behind go, unless
  // the back-fill writes the same row again.
  auto orphans = live_entries(scope, *record, name);
  if (!orphans) return std::unexpected(std::move(orphans.error()));
  std::set<storage::Bytes> rewritten;
  for (const RowMutation& entry : entries) rewritten.insert(entry.row.key);
  for (EngineRow& orphan : *orphans) {
    if (!rewritten.contains(orphan.key)) entries.push_back(RowMutation::del(index_row(std::move(orphan.key), *record)));
  }

  std::vector<RowMutation> mutations;
  mutations.reserve(entries.size() + 1);
  if (entries.size() + 1 <= kIndexChunkRows) {
    // One commit: the definition first, as a single commit always wrote it.
    mutations.push_back(std::move(definition_row));
    std::move(entries.begin(), entries.end(), std::back_inserter(mutations));
  } else {
    mutations = std::move(entries);
    mutations.push_back(std::move(definition_row));
  }
  auto receipt = commit_in_chunks(scope, *record, std::move(mutations), "JSON index creation");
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
  auto rows = live_entries(scope, *record, name);
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::vector<RowMutation> mutations;
  if (*live) {
    mutations.push_back(RowMutation::del(json_index_definition_row(scope.space, record->storage_branch_id, name)));
  }
  for (EngineRow& row : *rows) mutations.push_back(RowMutation::del(index_row(std::move(row.key), *record)));
  // Without a live definition only orphans of an interrupted create or drop
  // can be there; they go, and the answer stays "nothing was dropped".
  if (mutations.empty()) return false;
  auto receipt = commit_in_chunks(scope, *record, std::move(mutations), "JSON index drop");
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return *live;
}

}  // namespace velmor::engine
