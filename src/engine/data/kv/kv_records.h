#pragma once
// The values the kv service hands back. Keys and values are raw bytes; every
// version and timestamp is the commit version and commit timestamp of the
// commit that wrote the row version.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "engine/data/commit_receipt.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

// One live value as a point read sees it.
struct KvReadValue {
  storage::Bytes value;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;

  friend bool operator==(const KvReadValue&, const KvReadValue&) = default;
};

// One live pair of a scan or a sample.
struct KvRow {
  storage::Bytes key;
  storage::Bytes value;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;

  friend bool operator==(const KvRow&, const KvRow&) = default;
};

// One page of keys. next_cursor is set exactly when has_more is: it is the
// last key of the page, and the next page starts after it.
struct KvKeyPage {
  std::vector<storage::Bytes> keys;
  std::optional<storage::Bytes> next_cursor;
  bool has_more = false;

  friend bool operator==(const KvKeyPage&, const KvKeyPage&) = default;
};

// An evenly spread sample of the live pairs under a prefix, with how many
// live pairs lie there.
struct KvSample {
  std::vector<KvRow> rows;
  std::uint64_t total_count = 0;

  friend bool operator==(const KvSample&, const KvSample&) = default;
};

// One retained version of a key. A deletion has no value and is a tombstone.
struct KvHistoryEntry {
  std::optional<std::uint64_t> committed_at;  // wall-clock microseconds, when the commit was dated
  std::optional<storage::Bytes> value;
  bool tombstone = false;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;

  friend bool operator==(const KvHistoryEntry&, const KvHistoryEntry&) = default;
};

// One pair of a put batch.
struct KvEntry {
  storage::Bytes key;
  storage::Bytes value;

  friend bool operator==(const KvEntry&, const KvEntry&) = default;
};

// A pair whose bytes the caller holds elsewhere (a file's columns).
struct KvEntryView {
  storage::BytesView key;
  storage::BytesView value;
};

// kv_put: created is true when the key had no live value before the write.
struct KvPutResult {
  CommitReceipt receipt;
  bool created = false;

  friend bool operator==(const KvPutResult&, const KvPutResult&) = default;
};

// kv_delete: no receipt when the key had no live value (nothing committed).
struct KvDeleteResult {
  std::optional<CommitReceipt> receipt;
  bool deleted = false;

  friend bool operator==(const KvDeleteResult&, const KvDeleteResult&) = default;
};

// kv_batch_put: one created flag per entry, in entry order.
struct KvBatchPutResult {
  CommitReceipt receipt;
  std::vector<bool> created;

  friend bool operator==(const KvBatchPutResult&, const KvBatchPutResult&) = default;
};

// kv_batch_delete: one deleted flag per key, in key order; no receipt when no
// key was live.
struct KvBatchDeleteResult {
  std::optional<CommitReceipt> receipt;
  std::vector<bool> deleted;

  friend bool operator==(const KvBatchDeleteResult&, const KvBatchDeleteResult&) = default;
};

// The row keys one write call has already taken, so that a call never
// addresses the same row twice.
using KvDuplicateSet = std::set<storage::Bytes>;

}  // namespace velmor::engine
