#pragma once
// The payloads of the kv commands. Keys and values are byte strings, written
// as base64 text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "executor/output/batch_result.h"
#include "executor/output/commit_info.h"
#include "executor/output/lookup.h"
#include "executor/output/page.h"
#include "executor/output/payload_writer.h"
#include "executor/output/write_effect.h"

namespace velmor::executor {

struct VersionedBytes {
  Bytes value;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;

  WriterResult write(std::string& out) const;
  friend bool operator==(const VersionedBytes&, const VersionedBytes&) = default;
};

// One retained version; a deletion has no value. "committed_at" is left out
// when the commit carries no wall-clock instant.
struct KvHistoryItem {
  std::optional<Bytes> value;
  bool tombstone = false;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  std::optional<std::uint64_t> committed_at;

  WriterResult write(std::string& out) const;
  friend bool operator==(const KvHistoryItem&, const KvHistoryItem&) = default;
};

struct KvVersionHistory {
  std::vector<KvHistoryItem> items;

  WriterResult write(std::string& out) const;
};

struct KvEntryRecord {
  Bytes key;
  Bytes value;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;

  WriterResult write(std::string& out) const;
  friend bool operator==(const KvEntryRecord&, const KvEntryRecord&) = default;
};

using KeysPage = Page<Bytes, Bytes>;
using KvScanPage = Page<KvEntryRecord, Bytes>;
using KvSamplePage = SamplePage<KvEntryRecord, Bytes>;

struct KvWriteResult {
  Bytes key;
  WriteEffect effect;
  CommitInfo commit;

  WriterResult write(std::string& out) const;
};

// "commit" is left out when the delete committed nothing.
struct KvDeleteResult {
  Bytes key;
  WriteEffect effect;
  std::optional<CommitInfo> commit;

  WriterResult write(std::string& out) const;
};

// Batch item results.
struct KvKeyResult {
  Bytes key;
  WriterResult write(std::string& out) const;
};

struct KvGetItemResult {
  Bytes key;
  bool found = false;
  std::optional<Bytes> value;
  std::optional<std::uint64_t> version;
  std::optional<std::uint64_t> timestamp;

  WriterResult write(std::string& out) const;
};

struct KvExistsItemResult {
  Bytes key;
  bool exists = false;
  WriterResult write(std::string& out) const;
};

// The item of kv_batch_get: ok with the value when one was found, else a miss
// that still names its key.
BatchItemResult<KvGetItemResult> kv_batch_get_item(std::uint64_t index, Bytes key,
                                                   std::optional<VersionedBytes> value);

}  // namespace velmor::executor
