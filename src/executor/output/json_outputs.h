#pragma once
// The payloads of the JSON-document commands. Document ids are plain text;
// documents and values are written as themselves with object keys sorted.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "engine/data/json/json_records.h"
#include "executor/output/batch_result.h"
#include "executor/output/commit_info.h"
#include "executor/output/page.h"
#include "executor/output/payload_writer.h"
#include "executor/output/write_effect.h"

namespace velmor::executor {

struct VersionedDocument {
  json::Value value;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t document_version = 0;

  WriterResult write(std::string& out) const;
};

// "tombstone" follows the versions here, unlike the kv history entry.
struct JsonHistoryItem {
  std::optional<json::Value> value;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  std::optional<std::uint64_t> document_version;
  bool tombstone = false;
  std::optional<std::uint64_t> committed_at;

  WriterResult write(std::string& out) const;
};

struct JsonEntry {
  std::string key;
  json::Value value;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t document_version = 0;

  WriterResult write(std::string& out) const;
};

using JsonScanPage = Page<JsonEntry, std::string>;
using JsonSamplePage = SamplePage<JsonEntry, std::string>;

struct JsonWriteResult {
  std::string key;
  WriteEffect effect;
  CommitInfo commit;

  WriterResult write(std::string& out) const;
};

// "commit" is left out when nothing was committed.
struct JsonDeleteResult {
  std::string key;
  WriteEffect effect;
  std::optional<CommitInfo> commit;

  WriterResult write(std::string& out) const;
};

struct JsonIndexDefinition {
  std::string name;
  std::string space;
  std::string field_path;  // canonical path text
  engine::JsonIndexType index_type = engine::JsonIndexType::Numeric;
  std::uint64_t created_version = 0;
  std::uint64_t created_timestamp = 0;

  WriterResult write(std::string& out) const;
};

using JsonIndexPage = Page<JsonIndexDefinition, std::string>;

struct JsonWriteItemResult {
  std::optional<std::uint64_t> document_version;
  WriterResult write(std::string& out) const;
};

struct JsonGetItemResult {
  bool found = false;
  json::Value value;  // JSON null when nothing was found
  std::optional<std::uint64_t> version;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::uint64_t> document_version;

  WriterResult write(std::string& out) const;
};

// Builders.
BatchItemResult<JsonGetItemResult> json_batch_get_item(std::uint64_t index, std::optional<VersionedDocument> value);
// Checks the page continuation before building the text page.
TextPage json_list_page(std::vector<std::string> ids, std::optional<std::string> cursor, bool has_more);
JsonWriteResult json_write_output(std::string key, WriteEffect effect, CommitInfo commit);
JsonDeleteResult json_delete_output(std::string key, bool deleted, std::optional<CommitInfo> commit);
JsonIndexDefinition json_index_definition_from_record(const engine::StoredIndexDefinition& definition);

}  // namespace velmor::executor
