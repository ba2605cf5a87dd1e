#pragma once
// What the JSON document service hands back, and the entries of its batch
// operations.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "engine/data/json/json_records.h"
#include "engine/data/commit_receipt.h"
#include "engine/data/json/json_path.h"

namespace velmor::engine {

// The value at a path of one document, with the row it was read from.
struct VersionedJsonValue {
  json::Value value;                  // a copy of the value found at the path
  std::uint64_t version = 0;          // commit version of the row
  std::uint64_t timestamp = 0;        // commit timestamp of the row
  std::uint64_t document_version = 0; // from the stored document

  friend bool operator==(const VersionedJsonValue&, const VersionedJsonValue&) = default;
};

// One retained version of a document; a deletion has no value and no
// document version.
struct JsonHistoryEntry {
  std::optional<std::uint64_t> document_version;
  std::optional<std::uint64_t> committed_at;  // wall clock of the commit, when the timeline knows it
  std::optional<json::Value> value;           // the whole document
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  bool tombstone = false;

  friend bool operator==(const JsonHistoryEntry&, const JsonHistoryEntry&) = default;
};

// One live document of a scan or sample.
struct JsonDocumentEntry {
  std::string key;  // the document id
  json::Value value;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t document_version = 0;

  friend bool operator==(const JsonDocumentEntry&, const JsonDocumentEntry&) = default;
};

// A page of document ids in ascending byte order. next_cursor (the last id
// of the page) is present exactly when has_more is set.
struct JsonListPage {
  std::vector<std::string> ids;
  std::optional<std::string> next_cursor;
  bool has_more = false;

  friend bool operator==(const JsonListPage&, const JsonListPage&) = default;
};

struct JsonDocumentSample {
  std::vector<JsonDocumentEntry> items;
  std::uint64_t total = 0;  // live documents under the prefix

  friend bool operator==(const JsonDocumentSample&, const JsonDocumentSample&) = default;
};

struct JsonSetResult {
  CommitReceipt receipt;
  std::uint64_t document_version = 0;  // after this write
  bool created = false;                // the document did not exist before

  friend bool operator==(const JsonSetResult&, const JsonSetResult&) = default;
};

struct JsonDeleteResult {
  std::optional<CommitReceipt> receipt;  // absent when nothing was written
  bool deleted = false;

  friend bool operator==(const JsonDeleteResult&, const JsonDeleteResult&) = default;
};

// Whole-document deletes: one flag per id, in the order given.
struct JsonDocumentDeletes {
  std::optional<CommitReceipt> receipt;
  std::vector<bool> deleted;

  friend bool operator==(const JsonDocumentDeletes&, const JsonDocumentDeletes&) = default;
};

// One set applied in memory: the new document and the value stored before
// (absent when the document did not exist).
struct JsonSetOutcome {
  StoredJsonDocument document;
  std::optional<json::Value> old_value;
};

// Batch entries (already checked by the executor: id rule, parsed path, and
// for sets a value within the document limits).
struct JsonGetEntry {
  std::string id;
  JsonPath path;
};

struct JsonBatchSetEntry {
  std::string id;
  JsonPath path;
  json::Value value;
};

// A whole document put at the root of its id.
struct JsonDocumentPut {
  std::string id;
  json::Value value;
};

// a < b for document ids, in byte order as std::string_view orders them,
// without a call for ids of one length from 8 to 16 bytes (ids written with
// fixed-width numbers, as files often hold them): their first and last eight
// bytes, each read as one word, decide.
inline bool json_document_id_less(std::string_view a, std::string_view b) {
  if (std::endian::native == std::endian::little && a.size() == b.size() && a.size() >= 8 && a.size() <= 16) {
    const auto word = [](const char* p) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      return __builtin_bswap64(w);
    };
    const std::uint64_t x = word(a.data()), y = word(b.data());
    if (x != y) return x < y;
    return word(a.data() + a.size() - 8) < word(b.data() + b.size() - 8);
  }
  return a < b;
}

// A whole document put at the root of its id, its value held as text in
// stored form (is_stored_form_json accepts it). The id and the text view the
// caller's bytes, which must outlive the put: an import hands the cells of
// its file as they lie.
struct JsonDocumentTextPut {
  std::string_view id;
  std::string_view text;
};

struct JsonBatchDeleteEntry {
  std::string id;
  JsonPath path;  // the root deletes the whole document
};

struct JsonSetEntryResult {
  std::uint64_t document_version = 0;  // the working copy's version right after this entry
  bool created = false;

  friend bool operator==(const JsonSetEntryResult&, const JsonSetEntryResult&) = default;
};

struct JsonBatchSetResult {
  std::optional<CommitReceipt> receipt;  // absent only for an empty entry list
  std::vector<JsonSetEntryResult> results;

  friend bool operator==(const JsonBatchSetResult&, const JsonBatchSetResult&) = default;
};

struct JsonBatchDeleteResult {
  std::optional<CommitReceipt> receipt;  // absent when nothing changed
  std::vector<bool> deleted;

  friend bool operator==(const JsonBatchDeleteResult&, const JsonBatchDeleteResult&) = default;
};

// The working state of one document during a batch.
struct JsonBatchDocumentState {
  std::optional<StoredJsonDocument> document;  // absent: missing, or deleted by an earlier entry
  std::optional<json::Value> prior_value;      // as stored before the batch
  bool changed = false;                        // batch delete only
};

}  // namespace velmor::engine
