/*
 * Turns commits into the bytes of a write-ahead log segment and back. A segment is a checksummed
 * header followed by envelopes and sync marks; an envelope frames one record, and a record holds
 * one commit's fields and a payload with its rows. encode_wal_commit_envelope writes all three
 * layers into one buffer, while the payload, record and envelope encoders build them one at a
 * time. decode_wal_segment walks a segment from the front and hands each record down to the record
 * and payload decoders. Encoders and decoders spell out the same byte offsets separately, so a
 * layout change has to touch them all.
 */
#include "storage/wal/wal_format.h"

#include <algorithm>
#include <cstring>

#include "storage/base/byte_io.h"
#include "storage/format/storage_row_codec.h"

namespace velmor::storage {
namespace {

constexpr std::uint8_t kHeaderMagic[4] = {'V', 'E', 'L', 'M'};
constexpr std::uint8_t kPayloadMagic[4] = {'V', 'M', 'C', 'P'};
// Length 4, kind 1, length checksum 4, commit version 8, branch 16, timestamp 8 and committed_at 8
// make 49. The trailing checksum is not counted: a payload of 100 bytes gives record_len 149, the
// checksum sits at offset 149 and the whole record takes 153 bytes.
constexpr std::uint64_t kRecordFixedLen = 49;  // record_len of an empty kind-3 payload
// The older kind that is still read has no committed_at field, so its payload starts 8 bytes
// earlier.
constexpr std::uint64_t kLegacyRecordFixedLen = 41;
// The smallest record_len a reader accepts: the fixed fields plus the
// smallest payload that can hold one row.
constexpr std::uint64_t kMinRecordLen = 116;

using Err = StorageFormatError;

// Reads 4 bytes without looking at the size, so callers check the length first.
bool magic_is(BytesView bytes, const std::uint8_t (&magic)[4]) { return std::memcmp(bytes.data(), magic, 4) == 0; }

// Each row carries its own version, branch and timestamp next to those of the record. The encoders
// do not compare them, so a commit must be built from rows that agree with it, or its record will
// be refused on reading.
std::expected<void, Err> check_row_matches(const StorageRow& row, std::uint64_t version, const BranchId& branch,
                                           std::uint64_t timestamp) {
  if (row.commit_version != version) return std::unexpected(Err::InvalidValue{"commit_version"});
  if (row.key.branch_id != branch) return std::unexpected(Err::InvalidValue{"branch_id"});
  if (row.timestamp != timestamp) return std::unexpected(Err::InvalidValue{"commit_timestamp"});
  return {};
}

}  // namespace

// `row_buffer` is scratch space that holds one encoded row at a time, so it must be a different
// buffer from `out`. After an error `out` may hold a partial payload.
std::expected<void, StorageFormatError> encode_wal_commit_payload(std::span<const StorageRow> rows, Bytes& out,
                                                                  Bytes& row_buffer) {
  out.clear();
  if (rows.empty()) return std::unexpected(Err::InvalidValue{"row_count"});
  if (rows.size() > kWalMaxPayloadRows) return std::unexpected(Err::InvalidLength{"row_count"});
  put_bytes(out, BytesView(kPayloadMagic, 4));
  put_u32_le(out, 1);
  put_u32_le(out, static_cast<std::uint32_t>(rows.size()));
  for (const StorageRow& row : rows) {
    if (auto ok = encode_storage_row(row, row_buffer); !ok) return std::unexpected(ok.error());
    const std::uint64_t len = row_buffer.size();
    if (len == 0 || len > kWalMaxRowLen) return std::unexpected(Err::InvalidLength{"row_len"});
    // Checked before the row is appended, so `out` never grows past the limit; the 4 is the row's
    // length field.
    if (out.size() + 4 + len > kWalMaxPayloadLen) return std::unexpected(Err::InvalidLength{"wal_commit_payload"});
    put_u32_le(out, static_cast<std::uint32_t>(len));
    put_bytes(out, row_buffer);
  }
  return {};
}

// Each length is checked before the bytes it covers are read, so a cut payload yields
// InsufficientBytes with the size needed so far. The magic and version are judged before the full
// 12-byte header is required, which lets a short payload of another format be reported as such.
std::expected<std::vector<StorageRow>, StorageFormatError> decode_wal_commit_payload(BytesView payload) {
  const std::uint64_t n = payload.size();
  if (n > kWalMaxPayloadLen) return std::unexpected(Err::InvalidLength{"wal_commit_payload"});
  if (n < 4) return std::unexpected(Err::InsufficientBytes{"wal_commit_payload", 4, n});
  if (!magic_is(payload, kPayloadMagic)) return std::unexpected(Err::InvalidMagic{"wal_commit_payload"});
  if (n < 8) return std::unexpected(Err::InsufficientBytes{"wal_commit_payload", 8, n});
  const std::uint32_t version = get_u32_le(payload.data() + 4);
  if (version == 0) return std::unexpected(Err::PreV1Format{"wal_commit_payload", 0});
  if (version != 1) return std::unexpected(Err::FutureFormat{"wal_commit_payload", version, 1});
  if (n < 12) return std::unexpected(Err::InsufficientBytes{"wal_commit_payload", 12, n});
  const std::uint32_t count = get_u32_le(payload.data() + 8);
  if (count == 0) return std::unexpected(Err::InvalidValue{"row_count"});
  // The count comes from the input, so it is bounded before it sizes the reservation below.
  if (count > kWalMaxPayloadRows) return std::unexpected(Err::InvalidLength{"row_count"});
  std::vector<StorageRow> rows;
  rows.reserve(count);
  std::uint64_t offset = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (n < offset + 4) return std::unexpected(Err::InsufficientBytes{"wal_commit_payload", offset + 4, n});
    const std::uint64_t len = get_u32_le(payload.data() + offset);
    if (len == 0 || len > kWalMaxRowLen) return std::unexpected(Err::InvalidLength{"row_len"});
    // The offset never exceeds n and len fits in 32 bits, so these 64-bit sums cannot wrap.
    if (n < offset + 4 + len) return std::unexpected(Err::InsufficientBytes{"wal_commit_payload", offset + 4 + len, n});
    auto row = decode_storage_row(payload.subspan(offset + 4, len));
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
    offset += 4 + len;
  }
  // The rows must fill the payload exactly; bytes left after the counted rows make it invalid.
  if (offset != n) return std::unexpected(Err::TrailingData{"wal_commit_payload", n - offset});
  return rows;
}

std::expected<void, StorageFormatError> encode_wal_commit_record(const WalCommitRef& commit, Bytes& out,
                                                                 Bytes& payload_buffer, Bytes& row_buffer) {
  out.clear();
  if (auto ok = encode_wal_commit_payload(commit.rows, payload_buffer, row_buffer); !ok) {
    return std::unexpected(ok.error());
  }
  // 4294967247 is 2^32 - 49, so the largest payload let through, 4294967246 bytes, gives
  // record_len 4294967295, which still fits its 32-bit field.
  if (payload_buffer.size() >= 4294967247ull) return std::unexpected(Err::InvalidLength{"wal_record"});
  const auto record_len = static_cast<std::uint32_t>(payload_buffer.size() + kRecordFixedLen);
  out.reserve(record_len + 4);
  put_u32_le(out, record_len);
  put_u8(out, static_cast<std::uint8_t>(kWalRecordKindCommit));
  // Room for the length checksum at offset 5, filled in below.
  put_u32_le(out, 0);
  put_u64_le(out, commit.commit_version);
  put_bytes(out, commit.branch_id.bytes());
  put_u64_le(out, commit.commit_timestamp);
  put_u64_le(out, commit.committed_at.value_or(0));
  put_bytes(out, payload_buffer);
  // This has to come before the record checksum, which covers everything from byte 4 on and so
  // includes these four bytes.
  patch_u32_le(out, 5, crc32_of(BytesView(out.data(), 4)));
  put_u32_le(out, crc32_of(BytesView(out.data() + 4, out.size() - 4)));
  return {};
}

// Frames a finished record with its length and a checksum of that length alone; the record's
// content is guarded by its own checksum. `record` must not view `out`, which is cleared first.
std::expected<void, StorageFormatError> encode_wal_record_envelope(BytesView record, Bytes& out) {
  out.clear();
  if (record.empty() || record.size() > 0xFFFFFFFFull) return std::unexpected(Err::InvalidLength{"wal_record_envelope"});
  out.reserve(record.size() + kWalEnvelopeFrameLen);
  put_u32_le(out, static_cast<std::uint32_t>(record.size()));
  put_u32_le(out, crc32_of(BytesView(out.data(), 4)));
  put_bytes(out, record);
  return {};
}

namespace {

// The envelope frame's room, the record's kind and header and the payload's
// header of a commit of `row_count` rows, at `p` (zeroed, with room for
// them): the lengths and checksums are the caller's, once it knows them.
void store_commit_head(const WalCommitRef& commit, std::size_t row_count, std::uint8_t* p) {
  constexpr std::size_t kRecord = kWalEnvelopeFrameLen;
  constexpr std::size_t kPayload = kRecord + kRecordFixedLen;
  // Offsets within the record match those decode_wal_record reads. The record length at 0 and its
  // checksum at 5 are skipped here.
  p[kRecord + 4] = static_cast<std::uint8_t>(kWalRecordKindCommit);
  store_le(p + kRecord + 9, commit.commit_version, 8);
  std::memcpy(p + kRecord + 17, commit.branch_id.bytes().data(), 16);
  store_le(p + kRecord + 33, commit.commit_timestamp, 8);
  store_le(p + kRecord + 41, commit.committed_at.value_or(0), 8);
  std::memcpy(p + kPayload, kPayloadMagic, 4);
  store_le(p + kPayload + 4, 1, 4);
  store_le(p + kPayload + 8, row_count, 4);
}

// The envelope of a one-row commit whose committer wrote the row's physical
// key already (every lone put and delete): the same bytes as the general
// form, sized once and written through a pointer rather than grown field by
// field. The refusals are the general form's, in its order.
std::expected<void, StorageFormatError> encode_one_row_envelope(const WalCommitRef& commit, Bytes& out) {
  const StorageRow& row = commit.rows.front();
  // These bytes are written as they are, not derived from row.key again, so they must be the
  // physical key of this very row.
  const BytesView key = commit.row_key;
  if (key.size() > 0xFFFFFFFFull) return std::unexpected(Err::InvalidLength{"physical_key"});
  if (row.value.size() > 0xFFFFFFFFull) return std::unexpected(Err::InvalidLength{"value"});
  constexpr std::size_t kRowFixed = 1 + 4 + kStorageRowTailFixedLen;
  // Key and value were each held to 32 bits above, so the 64-bit sum cannot wrap before it is
  // compared with the limit.
  const std::uint64_t row_len = kRowFixed + key.size() + row.value.size();
  if (row_len > kWalMaxRowLen) return std::unexpected(Err::InvalidLength{"row_len"});
  // The payload header takes 12 bytes and the row's length field 4.
  const std::uint64_t payload_len = 12 + 4 + row_len;
  if (payload_len > kWalMaxPayloadLen) return std::unexpected(Err::InvalidLength{"wal_commit_payload"});
  constexpr std::size_t kRecord = kWalEnvelopeFrameLen;
  constexpr std::size_t kPayload = kRecord + kRecordFixedLen;
  const std::size_t body_end = kPayload + payload_len;
  // Sized once for everything including the trailing checksum. `p` and `r` point into this memory,
  // so `out` must not be resized after this.
  out.resize(body_end + 4);
  std::uint8_t* p = out.data();
  store_commit_head(commit, 1, p);
  // From here on the order matters: the record length, then its checksum, then the row, and only
  // then the checksum over all of it.
  store_le(p + kRecord, payload_len + kRecordFixedLen, 4);
  store_le(p + kRecord + 5, crc32_of(BytesView(p + kRecord, 4)), 4);
  std::uint8_t* r = p + kPayload + 12;
  store_le(r, row_len, 4);
  r[4] = 1;
  store_le(r + 5, key.size(), 4);
  if (!key.empty()) std::memcpy(r + 9, key.data(), key.size());
  store_storage_row_tail(row, r + 9 + key.size());
  // Covers the kind byte up to the end of the row; the 4-byte record length before it is left to
  // its own checksum.
  store_le(p + body_end, crc32_of(BytesView(p + kRecord + 4, body_end - kRecord - 4)), 4);
  // The envelope's length counts the whole record with its trailing checksum, but not the frame
  // itself.
  store_le(p, out.size() - kRecord, 4);
  store_le(p + 4, crc32_of(BytesView(p, 4)), 4);
  return {};
}

}  // namespace

// Writes frame, record and payload in place, without the intermediate buffers of the step-by-step
// encoders. Sizes are known only after the rows are written, so the lengths are patched from the
// inside out: row, record, envelope. After an error `out` may hold an unfinished envelope that
// must not be written to the log.
std::expected<void, StorageFormatError> encode_wal_commit_envelope(const WalCommitRef& commit, Bytes& out) {
  out.clear();
  const std::span<const StorageRow> rows = commit.rows;
  if (rows.empty()) return std::unexpected(Err::InvalidValue{"row_count"});
  if (rows.size() > kWalMaxPayloadRows) return std::unexpected(Err::InvalidLength{"row_count"});
  if (rows.size() == 1 && !commit.row_key.empty()) return encode_one_row_envelope(commit, out);
  // Only sizes the reservation: a row that encodes longer makes the buffer grow and changes
  // nothing in the result.
  std::size_t estimate = kWalEnvelopeFrameLen + kRecordFixedLen + 4 + 12;
  for (const StorageRow& row : rows) {
    estimate += 4 + 58 + row.key.space.size() + row.key.user_key.size() + row.value.size();
  }
  out.reserve(estimate);
  // Envelope frame, record header and payload header in one piece; lengths
  // and checksums are patched in once the rows are written.
  constexpr std::size_t kRecord = kWalEnvelopeFrameLen;
  constexpr std::size_t kPayload = kRecord + kRecordFixedLen;  // length field and header, 4 + 45 bytes
  out.resize(kPayload + 12);
  store_commit_head(commit, rows.size(), out.data());
  const std::size_t payload = kPayload;
  const bool key_written = rows.size() == 1 && !commit.row_key.empty();
  for (const StorageRow& row : rows) {
    const std::size_t at = out.size();
    // Leaves room for the row's length, patched in below once the row is encoded. The position is
    // kept as an index because appending may move the buffer.
    out.resize(at + 4);
    auto ok = key_written ? append_storage_row_with_key_bytes(row, commit.row_key, out) : append_storage_row(row, out);
    if (!ok) return std::unexpected(ok.error());
    const std::uint64_t len = out.size() - at - 4;
    if (len == 0 || len > kWalMaxRowLen) return std::unexpected(Err::InvalidLength{"row_len"});
    if (out.size() - payload > kWalMaxPayloadLen) return std::unexpected(Err::InvalidLength{"wal_commit_payload"});
    patch_u32_le(out, at, static_cast<std::uint32_t>(len));
  }
  const std::uint64_t payload_len = out.size() - payload;
  if (payload_len >= 4294967247ull) return std::unexpected(Err::InvalidLength{"wal_record"});
  patch_u32_le(out, kRecord, static_cast<std::uint32_t>(payload_len + kRecordFixedLen));
  // Needs the patched record length, and must be in place before the record checksum is taken over
  // it.
  patch_u32_le(out, kRecord + 5, crc32_of(BytesView(out.data() + kRecord, 4)));
  put_u32_le(out, crc32_of(BytesView(out.data() + kRecord + 4, out.size() - kRecord - 4)));
  // Taken after the trailing checksum is appended, so it is 4 more than the record_len stored
  // inside the record.
  const std::uint64_t record_len = out.size() - kRecord;
  if (record_len > 0xFFFFFFFFull) return std::unexpected(Err::InvalidLength{"wal_record_envelope"});
  patch_u32_le(out, 0, static_cast<std::uint32_t>(record_len));
  patch_u32_le(out, 4, crc32_of(BytesView(out.data(), 4)));
  return {};
}

// Decodes the record at the front of `record`; bytes after it are allowed, and `consumed` tells
// the caller where it ended. The length is verified by its own checksum before it is used to find
// the record's end, so a damaged length is told apart from a record that was cut short.
std::expected<DecodedWalRecord, StorageFormatError> decode_wal_record(BytesView record) {
  const std::uint64_t n = record.size();
  if (n <= 4) return std::unexpected(Err::InsufficientBytes{"wal_record", 5, n});
  if (n < 9) return std::unexpected(Err::InsufficientBytes{"wal_record", 9, n});
  const std::uint32_t len_crc = crc32_of(record.subspan(0, 4));
  const std::uint32_t stored_len_crc = get_u32_le(record.data() + 5);
  if (len_crc != stored_len_crc) return std::unexpected(Err::ChecksumMismatch{"wal_record_len", stored_len_crc, len_crc});
  const std::uint64_t record_len = get_u32_le(record.data());
  // Also what keeps the reads below in bounds: with at least 116 bytes the fixed fields, which end
  // at offset 49, are present, and record_len - 4 cannot wrap.
  if (record_len < kMinRecordLen) return std::unexpected(Err::InvalidLength{"wal_record_len"});
  if (n < record_len + 4) return std::unexpected(Err::InsufficientBytes{"wal_record", record_len + 4, n});
  const std::uint32_t crc = crc32_of(record.subspan(4, record_len - 4));
  const std::uint32_t stored_crc = get_u32_le(record.data() + record_len);
  if (crc != stored_crc) return std::unexpected(Err::ChecksumMismatch{"wal_record", stored_crc, crc});
  const std::uint8_t kind = record[4];
  // Judged after the checksum, so a damaged kind byte shows up as a mismatch and not as an unknown
  // format. What passes is the current commit kind and kind 1, the older layout without
  // committed_at.
  if (kind > kWalRecordKindCommit) return std::unexpected(Err::FutureFormat{"wal_record", kind, kWalRecordKindCommit});
  if (kind == 0 || kind == 2) return std::unexpected(Err::PreV1Format{"wal_record", kind});

  DecodedWalRecord out;
  out.commit_version = get_u64_le(record.data() + 9);
  BranchId::Bytes branch{};
  std::memcpy(branch.data(), record.data() + 17, 16);
  out.branch_id = BranchId(branch);
  out.commit_timestamp = get_u64_le(record.data() + 33);
  std::uint64_t payload_start = kLegacyRecordFixedLen;
  if (kind == kWalRecordKindCommit) {
    const std::uint64_t committed_at = get_u64_le(record.data() + 41);
    // Zero is how the encoders write an absent committed_at, so it is read back as none.
    if (committed_at != 0) out.committed_at = committed_at;
    payload_start = kRecordFixedLen;
  }
  auto rows = decode_wal_commit_payload(record.subspan(payload_start, record_len - payload_start));
  if (!rows) return std::unexpected(rows.error());
  for (const StorageRow& row : *rows) {
    if (auto ok = check_row_matches(row, out.commit_version, out.branch_id, out.commit_timestamp); !ok) {
      return std::unexpected(ok.error());
    }
  }
  out.rows = std::move(*rows);
  // record_len leaves out the trailing checksum, hence the 4.
  out.consumed = record_len + 4;
  return out;
}

// The checksum comes last and covers the 32 bytes before it: magic 4, version 4, segment id 8 and
// database id 16.
Bytes encode_wal_segment_header(std::uint64_t segment_id, const DatabaseId& database_id) {
  Bytes out;
  out.reserve(kWalSegmentHeaderLen);
  put_bytes(out, BytesView(kHeaderMagic, 4));
  put_u32_le(out, 1);
  put_u64_le(out, segment_id);
  put_bytes(out, database_id);
  append_crc32(out);
  return out;
}

std::expected<WalSegmentHeaderFacts, StorageFormatError> decode_wal_segment_header(
    BytesView bytes, std::optional<std::uint64_t> expected_segment_id) {
  if (bytes.size() < kWalSegmentHeaderLen) {
    return std::unexpected(Err::InsufficientBytes{"wal_segment_header", kWalSegmentHeaderLen, bytes.size()});
  }
  if (!magic_is(bytes, kHeaderMagic)) return std::unexpected(Err::InvalidMagic{"wal_segment_header"});
  const std::uint32_t version = get_u32_le(bytes.data() + 4);
  // Only version 1 gets past these two lines. Versions 0, 2 and 3 are reported as older formats
  // despite their numbers, and anything from 4 up as a newer one.
  if (version == 0 || version == 2 || version == 3) return std::unexpected(Err::PreV1Format{"wal_segment_header", version});
  if (version > 3) return std::unexpected(Err::FutureFormat{"wal_segment_header", version, 1});
  const std::uint32_t crc = crc32_of(bytes.subspan(0, 32));
  const std::uint32_t stored = get_u32_le(bytes.data() + 32);
  if (crc != stored) return std::unexpected(Err::ChecksumMismatch{"wal_segment_header", stored, crc});
  WalSegmentHeaderFacts facts;
  facts.segment_id = get_u64_le(bytes.data() + 8);
  // Compared after the checksum, so a mismatch means an intact header of another segment rather
  // than a damaged one. Without an expected id any segment is accepted.
  if (expected_segment_id && *expected_segment_id != facts.segment_id) {
    return std::unexpected(Err::InvalidValue{"segment_id"});
  }
  std::memcpy(facts.database_id.data(), bytes.data() + 16, 16);
  return facts;
}

// A mark is 20 bytes: a fixed length value, its checksum, the synced end, and a checksum over the
// first 16 bytes. It is appended to what `out` already holds, so both checksums are taken relative
// to `start`.
void append_wal_sync_mark(std::uint64_t synced_end, Bytes& out) {
  const std::size_t start = out.size();
  put_u32_le(out, kWalSyncMarkLength);
  put_u32_le(out, crc32_of(BytesView(out).subspan(start, 4)));
  put_u64_le(out, synced_end);
  put_u32_le(out, crc32_of(BytesView(out).subspan(start, 16)));
}

// Has three outcomes: none when the bytes do not begin with the mark's length value, so the caller
// can read them as an envelope; an error when they do but the mark is cut short or damaged;
// otherwise the synced end.
std::expected<std::optional<std::uint64_t>, StorageFormatError> decode_wal_sync_mark(BytesView bytes) {
  if (bytes.size() < 4 || get_u32_le(bytes.data()) != kWalSyncMarkLength) return std::nullopt;
  if (bytes.size() < kWalSyncMarkLen) {
    return std::unexpected(Err::InsufficientBytes{"wal_sync_mark", kWalSyncMarkLen, bytes.size()});
  }
  const std::uint32_t length_crc = crc32_of(bytes.subspan(0, 4));
  if (get_u32_le(bytes.data() + 4) != length_crc) {
    return std::unexpected(Err::ChecksumMismatch{"wal_record_envelope", get_u32_le(bytes.data() + 4), length_crc});
  }
  const std::uint32_t crc = crc32_of(bytes.subspan(0, 16));
  if (get_u32_le(bytes.data() + 16) != crc) {
    return std::unexpected(Err::ChecksumMismatch{"wal_sync_mark", get_u32_le(bytes.data() + 16), crc});
  }
  return get_u64_le(bytes.data() + 8);
}

// Looks for an intact mark whose synced end lies past `offset`. `offset` is compared with that
// value only and is not a position in `bytes`. The first such mark in byte order is returned,
// which need not be the one with the largest end.
std::optional<std::uint64_t> find_wal_sync_mark_past(BytesView bytes, std::uint64_t offset) {
  if (bytes.size() < kWalSyncMarkLen) return std::nullopt;
  // Steps byte by byte, as it does not assume that `bytes` starts at a frame boundary. Comparing
  // the length value first keeps the checksums for the few places that look like a mark.
  for (std::size_t at = 0; at + kWalSyncMarkLen <= bytes.size(); ++at) {
    if (get_u32_le(bytes.data() + at) != kWalSyncMarkLength) continue;
    auto mark = decode_wal_sync_mark(bytes.subspan(at));
    // A damaged candidate is passed over, not reported, and the search goes on one byte later.
    if (mark && *mark && **mark > offset) return **mark;
  }
  return std::nullopt;
}

// Strict and all or nothing: the first bad byte range ends the walk with an error, and the records
// decoded before it are not returned.
std::expected<std::vector<DecodedWalRecord>, WalServiceError> decode_wal_segment(
    const DatabaseId& expected_database_id, std::uint64_t expected_segment_id, const ObjectName& object,
    BytesView bytes, std::string_view codec_id, WalOperation operation) {
  std::uint64_t offset = 0;
  // Captures `offset` by reference, so an error names the start of the frame being read at that
  // moment, or 0 for the segment header.
  auto format_error = [&](StorageFormatError source) {
    return std::unexpected(WalServiceError(WalServiceError::Format{operation, object, std::move(source), offset}));
  };
  auto header = decode_wal_segment_header(bytes, expected_segment_id);
  if (!header) return format_error(header.error());
  if (header->database_id != expected_database_id) {
    return std::unexpected(WalServiceError(WalServiceError::DatabaseMismatch{object, header->segment_id}));
  }
  std::vector<DecodedWalRecord> records;
  offset = kWalSegmentHeaderLen;
  Bytes record_copy;
  while (offset < bytes.size()) {
    const std::uint64_t remaining = bytes.size() - offset;
    if (remaining < kWalEnvelopeFrameLen) {
      return format_error(Err::InsufficientBytes{"wal_record_envelope", kWalEnvelopeFrameLen, remaining});
    }
    // Marks stand between envelopes, so each frame is tried as a mark before it is read as a
    // record.
    auto mark = decode_wal_sync_mark(bytes.subspan(offset));
    if (!mark) return format_error(mark.error());
    if (*mark) {
      // A mark can vouch only for bytes before itself: one at offset 500 may name 500 or less.
      if (**mark > offset) return format_error(Err::InvalidValue{"synced_end"});
      offset += kWalSyncMarkLen;
      continue;
    }
    const std::uint64_t len = get_u32_le(bytes.data() + offset);
    if (len == 0) return format_error(Err::InvalidLength{"wal_record_envelope"});
    const std::uint32_t crc = crc32_of(bytes.subspan(offset, 4));
    const std::uint32_t stored = get_u32_le(bytes.data() + offset + 4);
    if (crc != stored) return format_error(Err::ChecksumMismatch{"wal_record_envelope", stored, crc});
    if (remaining < len + kWalEnvelopeFrameLen) {
      return format_error(Err::InsufficientBytes{"wal_record_envelope", len + kWalEnvelopeFrameLen, remaining});
    }
    // Checked per record, so a segment holding just its header and marks decodes under any codec
    // id.
    if (codec_id != kWalIdentityCodec) {
      return std::unexpected(WalServiceError(WalServiceError::InvalidConfig{"codec_id"}));
    }
    record_copy.assign(bytes.begin() + offset + kWalEnvelopeFrameLen,
                       bytes.begin() + offset + kWalEnvelopeFrameLen + len);
    auto record = decode_wal_record(record_copy);
    if (!record) return format_error(record.error());
    // The envelope must hold exactly one record. decode_wal_record never consumes more than it was
    // given, so the difference cannot wrap.
    if (record->consumed != len) return format_error(Err::TrailingData{"wal_record", len - record->consumed});
    records.push_back(std::move(*record));
    offset += kWalEnvelopeFrameLen + len;
  }
  return records;
}

}  // namespace velmor::storage
