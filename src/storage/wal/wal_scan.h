#pragma once
// Reading the log back: the segment listing (sorted, gap-checked), the
// streaming scan of one segment through bounded ranged reads, the scan of the
// whole log from a replay start, and the cut of a torn tail.
//
// Torn tail vs corruption: only an incomplete final envelope of the last
// segment is a torn tail (a crash during an append), or of an earlier segment
// the writer left without a sync (it has a seal object, wal_seal.h), where it
// ends the log. A wrong envelope length
// CRC, a zero length, a record whose CRC fails, or an incomplete envelope in
// any earlier segment is corruption and fails the scan: a flipped byte is
// never read as less data.
//
// Reserved zeros (wal_service.h): a segment that may end torn and whose size
// is a multiple of kWalReserveAlignment may end in zeros the writer reserved
// and never filled. Its records end where the zeros begin, without a torn
// tail and without a fault. Only the bytes up to the 4 KiB block holding the
// last non-zero byte count as written: an envelope reaching past them is a
// torn tail (a crash stops a write at a page boundary), anything inside them
// is checked as always, so garbage after the records, a zero length inside
// written bytes, or a flipped byte still fail the scan. A size off the
// boundary (no reservation ever made it) reads exactly as without them.
// Two exceptions inside written bytes: a record that fails its checks with a
// whole zero sector (kWalSectorBytes, aligned) between it and the last
// written byte is a torn tail, the mark of a last write whose sectors a power
// loss let reach the disk out of order; and so is a record whose length's
// CRC reads zero under a nonzero length no larger than an envelope can be,
// the mark of a mapped store cut short (its CRC goes in last, wal_service.h)
// by a kill, or caught mid-store by a power loss. Records after it are not
// part of the log.
// A sealed segment is cut at its last record before its seal entry is
// written, so one that still holds reserved zeros is not whole: the log ends
// at its records (a tail with ends_log_early).
//
// Torn means the last write, one no sync covered. Every candidate above is
// refused as damage when the evidence says it was synced: a sync mark
// (wal_format.h) after it whose synced end passes it; for an earlier
// segment that does not end whole, any sync mark in a later segment; and,
// with WalTailRules saying the segments are reserved, an envelope running
// past the end of a segment whose size is off the reservation boundary (the
// writer's own cut set that size, after its last write).
// Damage errors are Format errors carrying the offset where the failing
// bytes start.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "storage/backend/object_backend.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/wal/wal_service.h"

namespace velmor::storage {

inline constexpr std::uint64_t kWalScanChunk = 4194304;  // 4 MiB

// The largest a segment of a log with `segment_size` can be.
std::uint64_t largest_wal_segment_bytes(std::uint64_t segment_size);

struct WalSegmentListingEntry {
  std::uint64_t segment_id = 0;
  ObjectName object;
  bool operator==(const WalSegmentListingEntry&) const = default;
};

// An incomplete final envelope: everything before valid_end_offset decoded.
// 36 <= valid_end_offset < object_size.
//
// With `ends_log_early`, the log ends inside an earlier segment that was left
// without a sync and whose seal does not attest it whole (wal_seal.h): the
// records of every later segment are not part of the log. Then
// valid_end_offset <= object_size (equal when only the seal is missing).
struct WalTornTail {
  std::uint64_t segment_id = 0;
  std::uint64_t valid_end_offset = 0;
  std::uint64_t object_size = 0;
  bool ends_log_early = false;
  bool operator==(const WalTornTail&) const = default;
};

struct WalTailRepair {
  std::uint64_t segment_id = 0;
  std::uint64_t new_size = 0;
  std::uint64_t bytes_cut = 0;
};

// Stop ends the scan of the current segment (the log scan goes on with the
// next one); Abort ends the whole scan at once, for a visitor that failed with
// an error of its own and keeps it for its caller.
enum class WalVisit : std::uint8_t { Continue = 0, Stop = 1, Abort = 2 };
// May move the record's rows out.
using WalRecordVisitor = std::function<std::expected<WalVisit, WalServiceError>(DecodedWalRecord&)>;

// One listed name: a WAL segment with a nonzero id, else Backend{List} with
// an InvalidObjectName source ("WAL segment object has invalid component",
// "not a WAL object", "WAL segment object id must be nonzero").
std::expected<WalSegmentListingEntry, WalServiceError> parse_wal_listing_entry(const ObjectName& name);
std::expected<std::vector<WalSegmentListingEntry>, WalServiceError> list_wal_segments(const ObjectBackend& backend);
// SegmentInventoryGap{first missing id} when listed ids are not consecutive.
std::expected<void, WalServiceError> check_wal_listing_contiguity(const std::vector<WalSegmentListingEntry>& listing);
std::expected<void, WalServiceError> check_wal_segment_contiguity(const ObjectBackend& backend);

// `records_end`, when given, receives where the records end when the scan
// reads to the end without a torn tail: the object size, or where reserved
// zeros begin.
std::expected<std::optional<WalTornTail>, WalServiceError> scan_wal_segment(
    const ObjectBackend& backend, const DatabaseId& database_id, std::uint64_t segment_id, const ObjectName& object,
    bool tolerate_torn_tail, std::string_view codec_id, const WalRecordVisitor& visitor,
    std::uint64_t* records_end = nullptr, const WalTailRules& rules = {});

// Scans every listed segment in order; records at or below replay_start are
// passed over. The torn tail of the last segment ends the scan, and so does
// an earlier segment whose seal does not attest it whole (a tail with
// ends_log_early). A visitor's Abort ends it too, with none.
std::expected<std::optional<WalTornTail>, WalServiceError> scan_wal_segments(const WalService& service,
                                                                            std::uint64_t replay_start,
                                                                            const WalRecordVisitor& visitor);

std::expected<WalTailRepair, WalServiceError> repair_wal_torn_tail(WalService& service, const WalTornTail& tail);
// Repairs a log that ends early: every later segment is emptied (from the
// highest down; each one below the active one is sealed at its header), the
// segment's torn tail is cut, and it is sealed at its valid end last, so an
// interrupted repair is found and redone by the next open. bytes_cut counts
// the dropped bytes of every segment.
std::expected<WalTailRepair, WalServiceError> repair_wal_early_end(WalService& service, const WalTornTail& tail);

struct ReplayRowCounts {
  std::uint64_t puts = 0;
  std::uint64_t deletes = 0;
  std::uint64_t timeline_rows = 0;
};
// Rows of storage space 1 are timeline rows; other tombstones deletes; the rest puts.
std::expected<ReplayRowCounts, CommitRuntimeError> count_replay_rows(const std::vector<StorageRow>& rows);

// The record visitors of the writer's resume scan and of the replay scan.
struct WalRecordSummary {
  std::uint64_t min_commit_version = UINT64_MAX;
  std::uint64_t max_commit_version = 0;
  std::uint64_t min_commit_timestamp = UINT64_MAX;
  std::uint64_t max_commit_timestamp = 0;
  std::uint64_t record_count = 0;
};
void summarize_wal_record(WalRecordSummary& summary, const DecodedWalRecord& record);
// Hands the record to `inner` only when its commit version is above `floor`.
std::expected<WalVisit, WalServiceError> summarize_wal_record_after(std::uint64_t floor,
                                                                    const WalRecordVisitor& inner,
                                                                    DecodedWalRecord& record);

// (records of `branch`, the rest), each in input order.
std::pair<std::vector<DecodedWalRecord>, std::vector<DecodedWalRecord>> partition_records_by_branch(
    std::vector<DecodedWalRecord> records, const BranchId& branch);

}  // namespace velmor::storage
