#pragma once
// The WAL writer as the durable commit path sees it. The durable runtime
// adapts its WAL service to this interface, so the commit executor and the
// write groups do not depend on how the runtime or the service is laid out.
//
// Threading contract: every member except sync_wal_target and
// durable_position is called with the runtime lock held. sync_wal_target is
// called without it, while later groups may append: it must sync the target's
// segment through its own handle. durable_position is an atomic shared by
// both sides.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/branch_id.h"
#include "storage/errors/storage_format_error.h"
#include "storage/errors/wal_service_error.h"
#include "storage/ids/commit_version.h"
#include "storage/ids/timestamp.h"
#include "storage/keys/storage_row.h"

namespace velmor::storage {

// One commit as the WAL records it: every row carries the commit's branch,
// version and timestamp.
struct WalCommitPayload {
  BranchId branch;
  CommitVersion commit_version;
  Timestamp timestamp;
  std::optional<std::uint64_t> committed_at;
  std::vector<StorageRow> rows;
  // The physical key of the only row, written already; empty otherwise (see
  // WalCommitRef). It views the committer's buffer: good for the append call
  // only.
  BytesView row_key;
};

// Checks that every row carries the payload's facts; the first row that does
// not fails with a format error naming "commit_version", "branch_id" or
// "commit_timestamp" (in that order per row).
std::expected<WalCommitPayload, StorageFormatError> build_commit_wal_payload(const BranchId& branch,
                                                                            CommitVersion commit_version,
                                                                            Timestamp timestamp,
                                                                            std::optional<std::uint64_t> committed_at,
                                                                            std::vector<StorageRow> rows);

// What an append reports back.
struct WalAppendFacts {
  std::uint64_t segment_id = 0;
  bool synced = false;  // the record was synced before the append returned
};

// What a covering sync needs: the segment the group's records went to, the
// writer's unsynced counts when the target was captured, and the WAL position
// (the writer's append sequence) up to which the bytes were handed to the file.
struct WalSyncTarget {
  std::uint64_t segment_id = 0;
  std::uint64_t unsynced_bytes = 0;
  std::uint64_t unsynced_records = 0;
  std::uint64_t position = 0;
  // Where the segment's written bytes end when the sync covers them.
  std::uint64_t end_offset = 0;
};

// A lone commit's append: the record's own append and, when that did not
// sync it, the hand-off of every appended byte to the operating system that
// follows it (empty unless it failed).
struct WalWrittenFacts {
  std::expected<WalAppendFacts, WalServiceError> appended;
  std::expected<void, WalServiceError> written;
};

class DurableWalPort {
 public:
  virtual ~DurableWalPort() = default;

  // The largest segment object size, header included.
  virtual std::uint64_t segment_size() const = 0;
  // Set for an "always" database: every non-deferred append is synced.
  virtual bool sync_each_append() const = 0;
  // Appends one commit record. With `defer_sync` the record may stay in the
  // append buffer and is never synced here (the write group flushes and syncs
  // once for all its members); without it the writer applies its own policy.
  virtual std::expected<WalAppendFacts, WalServiceError> append_commit_record(const WalCommitPayload& payload,
                                                                             bool defer_sync) = 0;
  // Writes the append buffer to the segment file (one write call) and
  // captures the sync target covering everything appended so far.
  virtual std::expected<WalSyncTarget, WalServiceError> flush_wal_appends() = 0;
  // A commit outside any group: appends its record under the writer's policy
  // and, unless that synced it, writes the append buffer out before it
  // returns. The same as an append followed by flush_wal_appends; a writer
  // may do both in one step.
  virtual WalWrittenFacts append_commit_record_written(const WalCommitPayload& payload) {
    WalWrittenFacts out{append_commit_record(payload, false), {}};
    if (!out.appended || out.appended->synced) return out;
    if (auto flushed = flush_wal_appends(); !flushed) out.written = std::unexpected(std::move(flushed.error()));
    return out;
  }
  // The position (append sequence) of the last record appended, whether or
  // not its bytes left the append buffer; none when the writer cannot say,
  // and then a group that leaves its sync to its members writes its bytes
  // out as any other.
  virtual std::optional<std::uint64_t> appended_position() const { return std::nullopt; }
  // Syncs the target's segment file (called without the runtime lock).
  virtual std::expected<void, WalServiceError> sync_wal_target(const WalSyncTarget& target) = 0;
  // After a successful covering sync: while the target's segment is still
  // the active one, lower the unsynced counts by the target's (not below 0).
  virtual void settle_synced_target(const WalSyncTarget& target) = 0;
  // Every later append is refused until the database is reopened.
  virtual void mark_halted() = 0;
  virtual std::uint64_t active_segment_id() const = 0;
  // The highest WAL position known to be synced; only grows.
  virtual std::atomic<std::uint64_t>& durable_position() = 0;
};

// Raises `cell` to at least `value` (compare-and-swap maximum).
void raise_durable_position(std::atomic<std::uint64_t>& cell, std::uint64_t value);

// A WAL failure that means the active segment is gone for good: the writer
// must be halted. ActiveObjectLost, or a backend NotFound while appending,
// syncing or flushing.
bool wal_error_halts_writer(const WalServiceError& error);

}  // namespace velmor::storage
