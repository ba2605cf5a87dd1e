#pragma once
// The JSON document service: documents addressed by id inside one space of
// one branch, read and written by path, with history, listing, counts,
// samples, secondary indexes and batches.
//
// Every operation takes the command's DataScope, looks its branch up again
// (resolve_branch), reads what it needs at the branch head (or, for the
// _as_of forms, at a commit timestamp), computes every row change in memory
// and commits all of them as one commit through commit_json_mutations — or
// commits nothing when nothing changes. A failure before the commit leaves
// storage untouched. The executor validates ids, prefixes, names and paths
// before it calls in; the service does not check them again.
//
// Rows: a document is the 'j' row of (space, id) in the JSON document
// storage space; index definitions ('m') and entries ('i') live in the JSON
// index storage space. Deleted documents leave tombstones, which only the
// history shows. Nothing is kept between calls but the index definitions
// writes maintain (json_index_definition_cache.h); the executor serialises
// the commands of a database.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "engine/data/json/json_records.h"
#include "engine/codec/branch_record.h"
#include "engine/codec/function_ref.h"
#include "engine/error/engine_error.h"
#include "engine/control/scopes.h"
#include "engine/data/commit_receipt.h"
#include "engine/data/json/json_index_definition_cache.h"
#include "engine/data/json/json_path.h"
#include "engine/data/json/json_results.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// ---- Point reads and history ------------------------------------------------

// The value at `path` of the document at the branch head; nothing when the
// document is missing or deleted, or the path leads nowhere inside it.
std::expected<std::optional<VersionedJsonValue>, EngineError> read_json_document(const DataScope& scope,
                                                                                 std::string_view id,
                                                                                 const JsonPath& path);
// The same as read_json_document (the json_get command's entry).
std::expected<std::optional<VersionedJsonValue>, EngineError> json_get(const DataScope& scope, std::string_view id,
                                                                       const JsonPath& path);
// As of a commit timestamp: the newest commit of the branch at or before it.
std::expected<std::optional<VersionedJsonValue>, EngineError> json_get_as_of(const DataScope& scope,
                                                                             std::string_view id,
                                                                             const JsonPath& path,
                                                                             std::uint64_t as_of);

// One result per entry, in order (the same document may be read twice); the
// first failure fails the whole batch.
std::expected<std::vector<std::optional<VersionedJsonValue>>, EngineError> json_batch_get_rows(
    const DataScope& scope, std::span<const JsonGetEntry> entries, AsOfPoint at);
std::expected<std::vector<std::optional<VersionedJsonValue>>, EngineError> json_batch_get(
    const DataScope& scope, std::span<const JsonGetEntry> entries);
std::expected<std::vector<std::optional<VersionedJsonValue>>, EngineError> json_batch_get_as_of(
    const DataScope& scope, std::span<const JsonGetEntry> entries, std::uint64_t as_of);

// A live row at the head; the value is not decoded, so a damaged document
// still exists.
std::expected<bool, EngineError> json_exists(const DataScope& scope, std::string_view id);
std::expected<std::vector<bool>, EngineError> json_batch_exists(const DataScope& scope,
                                                                std::span<const std::string> ids);

// Every retained version, newest first, deletions included; nothing when the
// branch holds no version of the document.
std::expected<std::optional<std::vector<JsonHistoryEntry>>, EngineError> json_history(const DataScope& scope,
                                                                                      std::string_view id);

// The json_set command's entry; forwards to json_set_document.
std::expected<JsonSetResult, EngineError> json_set(const DataScope& scope, std::string_view id, const JsonPath& path,
                                                   json::Value value);

// The index definitions of the space at the head, in row-key order (shorter
// names first, then byte order). The first form takes a resolved branch.
std::expected<std::vector<StoredIndexDefinition>, EngineError> list_json_index_definitions(
    const DataScope& scope, const BranchRecord& record);
std::expected<std::vector<StoredIndexDefinition>, EngineError> json_list_indexes(const DataScope& scope);
// The definitions a document write of the space maintains, at the head: the
// list above, kept between commands (json_index_definition_cache.h) and
// shared rather than copied.
std::expected<SharedIndexDefinitions, EngineError> json_index_definitions_for_write(const DataScope& scope,
                                                                                   const BranchRecord& record);

// ---- Listing, scans, counts, samples ----------------------------------------

// Ids under `prefix` (byte prefix; none or empty lists all) after `cursor`
// (exclusive), at most `limit`; a limit of 0 answers an empty page without
// touching the branch.
std::expected<JsonListPage, EngineError> json_list_rows(const DataScope& scope, std::optional<std::string_view> prefix,
                                                        std::optional<std::string_view> cursor, std::uint64_t limit,
                                                        AsOfPoint at);
std::expected<JsonListPage, EngineError> json_list(const DataScope& scope, std::optional<std::string_view> prefix,
                                                   std::optional<std::string_view> cursor, std::uint64_t limit);
std::expected<JsonListPage, EngineError> json_list_as_of(const DataScope& scope,
                                                         std::optional<std::string_view> prefix,
                                                         std::optional<std::string_view> cursor, std::uint64_t limit,
                                                         std::uint64_t as_of);

// Documents from `start` (inclusive) in id order, at most `limit` (every one
// when absent), at the head.
std::expected<std::vector<JsonDocumentEntry>, EngineError> json_scan(const DataScope& scope,
                                                                     std::optional<std::string_view> start,
                                                                     std::optional<std::uint64_t> limit);

// A live document as its stored-form text, for readers that copy documents
// out: the views hold until the visitor returns.
struct JsonDocumentText {
  std::string_view id;
  std::string_view value;  // compact JSON, members sorted
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t document_version = 0;
};

// Live documents whose ids start with `prefix`, in id order, at the head, at
// most `limit`, each handed to `visit` without building its tree; checked as
// json_scan checks them. `visit` answers whether the scan goes on. Returns
// how many were visited.
std::expected<std::uint64_t, EngineError> json_scan_texts(const DataScope& scope, std::string_view prefix,
                                                          std::uint64_t limit,
                                                          FunctionRef<bool(const JsonDocumentText&)> visit);

// Live documents under the prefix; rows are not decoded.
std::expected<std::uint64_t, EngineError> json_count_rows(const DataScope& scope,
                                                          std::optional<std::string_view> prefix, AsOfPoint at);
std::expected<std::uint64_t, EngineError> json_count(const DataScope& scope, std::optional<std::string_view> prefix);
std::expected<std::uint64_t, EngineError> json_count_as_of(const DataScope& scope,
                                                           std::optional<std::string_view> prefix,
                                                           std::uint64_t as_of);

// `count` documents spread evenly in id order (positions floor(i*total/count)),
// with the number of live documents under the prefix.
std::expected<JsonDocumentSample, EngineError> json_sample(const DataScope& scope,
                                                           std::optional<std::string_view> prefix,
                                                           std::uint64_t count);

// ---- Writes -----------------------------------------------------------------

// Stores `value` at `path` of the document, creating the document (an empty
// object, version 1) when it does not exist. Always commits.
std::expected<JsonSetResult, EngineError> json_set_document(const DataScope& scope, std::string_view id,
                                                            const JsonPath& path, json::Value value);
// Reads the document at the head and applies one set in memory (no write).
std::expected<JsonSetOutcome, EngineError> json_set_at_path(const DataScope& scope, const BranchRecord& record,
                                                            std::string_view id, const JsonPath& path,
                                                            json::Value value);

// The root deletes the whole document; any other path the value there.
// Deleting what does not exist is not an error: deleted false, no receipt.
std::expected<JsonDeleteResult, EngineError> json_delete(const DataScope& scope, std::string_view id,
                                                         const JsonPath& path);
// Whole documents with their index entries, one commit; an id given twice is
// "invalid_argument.engine.json_batch_duplicate_document".
std::expected<JsonDocumentDeletes, EngineError> delete_json_documents(const DataScope& scope,
                                                                      std::span<const std::string> ids);

// document_version + 1 (saturating), updated_at_micros = now.
void stamp_now_micros(StoredJsonDocument& document);

// The commit step of every JSON write: the space's catalog rows first (when
// the space is new on the branch), then `mutations`, in one commit expecting
// the record's generation. An empty list is "invalid_argument.engine.json_batch".
// The receipt counts only `mutations`.
std::expected<CommitReceipt, EngineError> commit_json_mutations(const DataScope& scope, const BranchRecord& record,
                                                                std::vector<RowMutation> mutations);

// ---- Indexes ----------------------------------------------------------------

// Writes the definition and one entry per existing document of the space
// (back-fill), removing entries an interrupted create or drop of the name
// left. In one commit when the rows fit one, else the entries in chunks and
// the definition in the last. A live definition of the name is
// "already_exists.engine.json_index". The returned definition carries the
// (last) commit's version and timestamp; the stored one keeps 0 and 0. A
// failure after a chunk committed is "ambiguous_commit.engine.persistence".
std::expected<StoredIndexDefinition, EngineError> json_create_index(const DataScope& scope, std::string_view name,
                                                                    const JsonPath& field_path,
                                                                    JsonIndexType index_type);
// Removes the definition and every entry, in one commit when they fit one,
// else the definition in the first chunk and the entries after it; false
// when no live definition exists (entries an interrupted create or drop left
// are still removed).
std::expected<bool, EngineError> json_drop_index(const DataScope& scope, std::string_view name);

// ---- Batches ----------------------------------------------------------------

// Whole documents put at their root, in one commit (in parts when together
// they are more than one commit holds: commit_in_fitting_parts), for a
// writer that has already checked every id and every value against the
// document limits and refused repeated ids (a file import). Each document is read once, to carry
// on its version and index entries; the results are in entry order, as
// apply_json_batch_set would answer them.
std::expected<JsonBatchSetResult, EngineError> put_json_documents(const DataScope& scope,
                                                                  std::vector<JsonDocumentPut> documents);

// put_json_documents for values held as stored-form text: with no index on
// the space, the existing documents of the batch are found by one range read
// over its ids and every record is written around the text without building
// a tree; with indexes, the texts are read into trees and put as above.
std::expected<JsonBatchSetResult, EngineError> put_json_document_texts(const DataScope& scope,
                                                                       std::vector<JsonDocumentTextPut> documents);

// Each of the batches as put_json_document_texts would write it (one commit per
// batch, each document's version one above the one before it, in an earlier
// batch or at the head), handed to storage together so that it may install
// their rows at once (see commit_batches_in_bulk); a space with an index
// takes them batch by batch. Stops at the first batch that fails: the ones
// before it stay written. The caller has refused repeated ids within a batch
// and ids the document rules refuse. When `texts_keeper` is set, every
// document's text lies in memory it holds (`texts_kept_bytes` of it): an
// in-memory table may keep that memory and, per document, only what its
// record is made of beside the text; `text_buffers`, when given, are the
// buffers of that memory the texts lie in, which lets it keep each text's
// place in them rather than its address.
// Batch b is documents [ends[b - 1], ends[b]) (from 0 for the first), the
// last ending at documents.size(). `ids_plain` says the caller has found
// every id one that json::plain_run takes whole (written between quotes as
// it stands), so that no id is looked at again. `ids_ascending`: the caller
// found each batch's ids in strictly ascending order (json_document_id_less),
// so that their order is not looked at again either.
std::expected<void, EngineError> put_json_document_text_batches(const DataScope& scope,
                                                                std::span<const JsonDocumentTextPut> documents,
                                                                std::span<const std::size_t> ends,
                                                                std::shared_ptr<const void> texts_keeper = nullptr,
                                                                std::uint64_t texts_kept_bytes = 0,
                                                                std::span<const storage::BytesView> text_buffers = {},
                                                                bool ids_plain = false,
                                                                bool ids_ascending = false);

// All entries in order, each document read once and written once, in one
// commit; any failing entry fails the whole call and nothing is written.
std::expected<JsonBatchSetResult, EngineError> apply_json_batch_set(const DataScope& scope,
                                                                    std::vector<JsonBatchSetEntry> entries);
std::expected<JsonBatchDeleteResult, EngineError> apply_json_batch_delete(const DataScope& scope,
                                                                          std::vector<JsonBatchDeleteEntry> entries);
// One delete entry on a document's working state.
std::expected<bool, EngineError> apply_json_delete_entry(JsonBatchDocumentState& state, const JsonPath& path);

}  // namespace velmor::engine
