#pragma once
// The byte layout of the write-ahead log. A segment object wal/<id> is a
// 36-byte header followed by record envelopes back to back; there is no
// trailer and no index, so a segment grows only by appends at its end.
//
//   header   "VELM" | u32 version 1 | u64 segment id | 16-byte database id | u32 CRC of bytes 0..31
//   envelope u32 length | u32 CRC of the length field | record (length bytes)
//   record   u32 record_len | u8 kind 3 | u32 CRC of record_len | u64 commit_version
//            | 16-byte branch id | u64 commit_timestamp | u64 committed_at (0: none)
//            | payload | u32 CRC of bytes 4..record_len-1
//   payload  "VMCP" | u32 version 1 | u32 row_count (1..4096)
//            | row_count x (u32 row length (1..16 MiB) | one encoded StorageRow)
//
//   sync mark u32 0xFFFFFFFF | u32 CRC of that field | u64 synced_end | u32 CRC of bytes 0..15
//
// A sync mark is written ahead of the first envelope after a sync of the
// segment: every byte before synced_end was on stable storage before any
// byte after the mark was written. Its length field is one no envelope can
// have (envelopes are at most kWalMaxEnvelopeLen), so it is never read as a
// record; readers step over it and keep synced_end as the evidence that
// tells a torn last write from damage to synced bytes (wal_scan.h).
//
// Little-endian throughout; CRC-32 is the IEEE polynomial as zlib computes
// it. Record kind 1 (no committed_at field) is still read, never written.
// Every check a reader makes fails with the StorageFormatError of the first
// rule broken; nothing is repaired or skipped here: whether an incomplete
// final envelope is a torn tail is the scanner's decision (wal_scan.h).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/branch_id.h"
#include "storage/names/object_name.h"
#include "storage/errors/storage_format_error.h"
#include "storage/errors/wal_service_error.h"
#include "storage/base/bytes.h"
#include "storage/ids/database_id.h"
#include "storage/keys/storage_row.h"

namespace velmor::storage {

inline constexpr std::uint64_t kWalSegmentHeaderLen = 36;
inline constexpr std::uint64_t kWalEnvelopeFrameLen = 8;
inline constexpr std::uint32_t kWalRecordKindCommit = 3;
inline constexpr std::uint32_t kWalRecordKindLegacyCommit = 1;
inline constexpr std::uint64_t kWalMaxPayloadRows = 4096;
inline constexpr std::uint64_t kWalMaxRowLen = 16777216;         // 16 MiB
inline constexpr std::uint64_t kWalMaxPayloadLen = 67108864;     // 64 MiB
inline constexpr std::uint64_t kWalMaxEnvelopeLen = 67108925;    // 64 MiB + 61
inline constexpr std::string_view kWalIdentityCodec = "identity";
inline constexpr std::uint32_t kWalSyncMarkLength = 0xFFFFFFFFu;
inline constexpr std::uint64_t kWalSyncMarkLen = 20;

// One commit as the log carries it. Every row must carry the commit's
// version, timestamp and branch (its physical key's branch).
struct WalCommit {
  std::uint64_t commit_version = 0;
  BranchId branch_id;
  std::uint64_t commit_timestamp = 0;
  std::optional<std::uint64_t> committed_at;
  std::vector<StorageRow> rows;
};

// The same commit borrowed from its owner, so a caller that keeps its rows
// (a write group member) appends without copying them.
struct WalCommitRef {
  std::uint64_t commit_version = 0;
  BranchId branch_id;
  std::uint64_t commit_timestamp = 0;
  std::optional<std::uint64_t> committed_at;
  std::span<const StorageRow> rows;
  // The physical key of a commit's only row when the committer has written
  // it already (it inserts the row under the same bytes); empty otherwise.
  // The record is the same either way.
  BytesView row_key;
};
inline WalCommitRef wal_commit_ref(const WalCommit& commit) {
  return WalCommitRef{commit.commit_version, commit.branch_id, commit.commit_timestamp, commit.committed_at, commit.rows, {}};
}

// A record read back: the commit and the record bytes it took (record_len + 4).
struct DecodedWalRecord {
  std::optional<std::uint64_t> committed_at;
  std::vector<StorageRow> rows;
  std::uint64_t commit_version = 0;
  BranchId branch_id;
  std::uint64_t commit_timestamp = 0;
  std::uint64_t consumed = 0;
};

struct WalSegmentHeaderFacts {
  std::uint64_t segment_id = 0;
  DatabaseId database_id{};
  std::uint64_t header_len = kWalSegmentHeaderLen;
};

// Caller-owned scratch that lets steady-state encoding allocate nothing.
struct WalEncodeBuffers {
  Bytes record;
  Bytes payload;
  Bytes row;
  Bytes envelope;
};

// The encoders clear `out` first (keeping its capacity).
std::expected<void, StorageFormatError> encode_wal_commit_payload(std::span<const StorageRow> rows, Bytes& out,
                                                                  Bytes& row_buffer);
std::expected<std::vector<StorageRow>, StorageFormatError> decode_wal_commit_payload(BytesView payload);

std::expected<void, StorageFormatError> encode_wal_commit_record(const WalCommitRef& commit, Bytes& out,
                                                                 Bytes& payload_buffer, Bytes& row_buffer);
inline std::expected<void, StorageFormatError> encode_wal_commit_record(const WalCommit& commit, Bytes& out,
                                                                        Bytes& payload_buffer, Bytes& row_buffer) {
  return encode_wal_commit_record(wal_commit_ref(commit), out, payload_buffer, row_buffer);
}
std::expected<void, StorageFormatError> encode_wal_record_envelope(BytesView record, Bytes& out);
// The envelope of a commit record as it goes to the log, written in one pass
// into `out` (cleared first): the same bytes as encode_wal_commit_record
// followed by encode_wal_record_envelope, without the row, payload and record
// copies in between. The append path writes every commit through it.
std::expected<void, StorageFormatError> encode_wal_commit_envelope(const WalCommitRef& commit, Bytes& out);
std::expected<DecodedWalRecord, StorageFormatError> decode_wal_record(BytesView record);

// Appends the 20 bytes of a sync mark to `out`.
void append_wal_sync_mark(std::uint64_t synced_end, Bytes& out);
// The synced_end of a whole sync mark at the front of `bytes`: none when the
// bytes do not start with the mark's length field; ChecksumMismatch
// ("wal_sync_mark") when it is there but a CRC fails, InsufficientBytes when
// fewer than 20 bytes hold it.
std::expected<std::optional<std::uint64_t>, StorageFormatError> decode_wal_sync_mark(BytesView bytes);
// A valid sync mark anywhere in `bytes` (found by its length field and both
// CRCs) whose synced_end passes `offset`: the first one's synced_end.
std::optional<std::uint64_t> find_wal_sync_mark_past(BytesView bytes, std::uint64_t offset);

Bytes encode_wal_segment_header(std::uint64_t segment_id, const DatabaseId& database_id);
std::expected<WalSegmentHeaderFacts, StorageFormatError> decode_wal_segment_header(
    BytesView bytes, std::optional<std::uint64_t> expected_segment_id);

// Decodes a whole segment object; a segment must end exactly on an envelope
// boundary (no torn tail tolerated). Errors name `operation` and `object`.
std::expected<std::vector<DecodedWalRecord>, WalServiceError> decode_wal_segment(
    const DatabaseId& expected_database_id, std::uint64_t expected_segment_id, const ObjectName& object,
    BytesView bytes, std::string_view codec_id, WalOperation operation);

}  // namespace velmor::storage
