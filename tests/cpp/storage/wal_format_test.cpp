/*
 * Checks the bytes of the log's formats: the commit payload, the record around it, the envelope
 * around that, and the segment header in front. Most tests encode a commit, sometimes patch or
 * damage the bytes, and decode them again, expecting either equal rows or one particular error
 * type and field. Two tests compare the one-pass envelope encoder with the record and envelope
 * encoders run in turn. Where a test patches a field covered by a checksum and wants a later check
 * to answer, it recomputes that checksum first.
 */
#include <gtest/gtest.h>

#include "storage/base/byte_io.h"
#include "wal_test_support.h"

namespace velmor::storage {
namespace {

using namespace wal_test;
using Err = StorageFormatError;

// The encoder fills three buffers, and only the finished record is kept; payload and row are its
// working space.
Bytes record_of(const WalCommit& c) {
  WalEncodeBuffers b;
  EXPECT_TRUE(encode_wal_commit_record(c, b.record, b.payload, b.row).has_value());
  return b.record;
}

TEST(WalRecordFormat, RoundTripsCommitWithAndWithoutCommittedAt) {
  for (std::optional<std::uint64_t> committed_at : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{77}}) {
    WalCommit c = commit(9, 3);
    // The added row repeats the commit's branch, version 9 and timestamp, because decoding refuses
    // a row that disagrees with its record.
    c.rows.push_back(row(c.branch_id, 9, c.commit_timestamp, "gone", "", /*tombstone=*/true));
    c.committed_at = committed_at;
    const Bytes record = record_of(c);
    // The length field does not count its own four bytes, so a record whose field says 100 is 104
    // bytes long.
    EXPECT_EQ(get_u32_le(record.data()) + 4, record.size());
    // Byte 4, right after the length, is the record kind; it is 3 whether or not committed_at is
    // set.
    EXPECT_EQ(record[4], 3);
    auto decoded = decode_wal_record(record);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->commit_version, 9u);
    EXPECT_EQ(decoded->branch_id, c.branch_id);
    EXPECT_EQ(decoded->commit_timestamp, 1009u);
    EXPECT_EQ(decoded->committed_at, committed_at);
    EXPECT_EQ(decoded->rows, c.rows);
    EXPECT_EQ(decoded->consumed, record.size());
  }
}

TEST(WalRecordFormat, ReadsLegacyKindOneWithoutCommittedAt) {
  // Kind 1 is the kind-3 layout without the committed_at field.
  const WalCommit c = commit(4, 2);
  Bytes payload, rowbuf;
  ASSERT_TRUE(encode_wal_commit_payload(c.rows, payload, rowbuf).has_value());
  Bytes record;
  // 41 is everything after the length field except the payload: kind 1, length CRC 4, version 8,
  // branch id 16, timestamp 8 and trailing CRC 4.
  put_u32_le(record, static_cast<std::uint32_t>(payload.size() + 41));
  put_u8(record, 1);
  // Holds the place of the length CRC at offset 5, filled in below.
  put_u32_le(record, 0);
  put_u64_le(record, 4);
  put_bytes(record, c.branch_id.bytes());
  put_u64_le(record, c.commit_timestamp);
  put_bytes(record, payload);
  // The length CRC covers only the first four bytes. It must be patched before the trailing CRC is
  // computed, since that one runs from byte 4 and so includes it.
  patch_u32_le(record, 5, crc32_of(BytesView(record.data(), 4)));
  put_u32_le(record, crc32_of(BytesView(record.data() + 4, record.size() - 4)));
  auto decoded = decode_wal_record(record);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_FALSE(decoded->committed_at.has_value());
  EXPECT_EQ(decoded->rows, c.rows);
}

TEST(WalRecordFormat, RowCountLimits) {
  Bytes out, rowbuf;
  // No rows and too many rows both name row_count, but the first is an InvalidValue and the second
  // an InvalidLength.
  auto none = encode_wal_commit_payload({}, out, rowbuf);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().get_if<Err::InvalidValue>()->field, "row_count");

  // Tiny rows keep the row and payload size limits out of play, so only the count is tested: 4096
  // passes and 4097 does not.
  WalCommit full = commit(1, 4096, 1, 1);
  ASSERT_TRUE(encode_wal_commit_payload(full.rows, out, rowbuf).has_value());
  auto back = decode_wal_commit_payload(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), 4096u);

  full.rows.push_back(full.rows.front());
  auto over = encode_wal_commit_payload(full.rows, out, rowbuf);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().get_if<Err::InvalidLength>()->field, "row_count");
}

TEST(WalRecordFormat, RowLengthLimitIsSixteenMebibytes) {
  // An encoded row is 38 + key + value bytes; the key here encodes to 30 bytes.
  WalCommit c = commit(1, 1);
  const std::size_t key_len = encode_physical_key(c.rows[0].key).size();
  // Fills the row to the limit exactly: with a 30-byte key the value gets 16777216 - 38 - 30 =
  // 16777148 bytes.
  c.rows[0].value.assign(kWalMaxRowLen - 38 - key_len, 'y');
  Bytes out, rowbuf;
  ASSERT_TRUE(encode_wal_commit_payload(c.rows, out, rowbuf).has_value());
  // The row buffer still holds the encoded row, which shows that the accepted row sat on the limit
  // and not just below it.
  EXPECT_EQ(rowbuf.size(), kWalMaxRowLen);
  c.rows[0].value.push_back('y');
  auto over = encode_wal_commit_payload(c.rows, out, rowbuf);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().get_if<Err::InvalidLength>()->field, "row_len");
}

// The append path writes each commit's envelope in one pass; the log must
// hold exactly what the record and envelope encoders make, and refuse what
// they refuse with the same error.
TEST(WalRecordFormat, OnePassEnvelopeMatchesRecordThenEnvelope) {
  WalCommit mixed = commit(7, 3, 2, 0);
  mixed.rows.push_back(row(mixed.branch_id, 7, mixed.commit_timestamp, "gone", "", /*tombstone=*/true, 3));
  mixed.rows[0].expiry = 123456789;
  mixed.committed_at = 1700000000000000ull;
  WalCommit large = commit(9, 2, 4, 70000);
  WalCommit stale_scratch = commit(3);  // encoded after a larger commit: the buffer's old bytes must not show
  Bytes out;
  // One output buffer serves all four, going from large to small and back, so leftover bytes or a
  // stale length would show as a mismatch.
  for (const WalCommit* c : {&mixed, &large, &stale_scratch, &mixed}) {
    ASSERT_TRUE(encode_wal_commit_envelope(wal_commit_ref(*c), out).has_value());
    EXPECT_EQ(out, envelope_of(*c));
  }

  // A one-row commit whose committer wrote the row's physical key already
  // hands those bytes over: the record is the same, whatever the row (a key
  // with a zero byte to escape, a deletion marker, a large value).
  WalCommit escaped = commit(4);
  // The explicit length 3 is needed: built from the literal alone, the string would end at the
  // zero byte.
  escaped.rows[0] = row(escaped.branch_id, 4, escaped.commit_timestamp, std::string("a\0b", 3), "value");
  WalCommit deleted = commit(5);
  deleted.rows[0] = row(deleted.branch_id, 5, deleted.commit_timestamp, "gone", "", /*tombstone=*/true);
  WalCommit large_one = commit(6, 1, 2, 70000);
  WalCommit expiring = commit(8);
  // Each byte of this expiry differs, so a swapped or shifted byte changes the record.
  expiring.rows[0].expiry = 0x0102030405060708ull;
  expiring.committed_at = 1700000000000001ull;
  WalCommit empty_value = commit(10);
  empty_value.rows[0].value.clear();
  for (const WalCommit* c : {&escaped, &deleted, &large_one, &stale_scratch, &expiring, &empty_value}) {
    const Bytes key = encode_physical_key(c->rows[0].key);
    WalCommitRef ref = wal_commit_ref(*c);
    // Setting row_key is what selects the road that takes the key as already written; the loop
    // above left it unset.
    ref.row_key = key;
    ASSERT_TRUE(encode_wal_commit_envelope(ref, out).has_value());
    EXPECT_EQ(out, envelope_of(*c));
  }

  struct Refused {
    WalCommit commit;
    const char* field;
  };
  WalCommit too_many = commit(1, 4097, 1, 1);
  WalCommit row_too_long = commit(1, 1);
  // The value alone takes up the whole limit, so the key and the 38 fixed bytes push the row over
  // it.
  row_too_long.rows[0].value.assign(kWalMaxRowLen, 'y');
  // Each row stays within its own limit, the 128 bytes leaving room for key and fixed fields, but
  // five of them hold 5 * 16777088 = 83885440 value bytes, too many for one payload.
  WalCommit payload_too_long = commit(1, 5, 1, kWalMaxRowLen - 128);
  std::vector<Refused> refused;
  refused.push_back({WalCommit{commit(1, 0)}, "row_count"});
  refused.push_back({std::move(too_many), "row_count"});
  refused.push_back({std::move(row_too_long), "row_len"});
  refused.push_back({std::move(payload_too_long), "wal_commit_payload"});
  for (const Refused& r : refused) {
    WalEncodeBuffers b;
    // The record encoder's refusal is the reference; the one-pass encoder must give the same
    // message.
    auto expected = encode_wal_commit_record(r.commit, b.record, b.payload, b.row);
    ASSERT_FALSE(expected.has_value()) << r.field;
    auto got = encode_wal_commit_envelope(wal_commit_ref(r.commit), out);
    ASSERT_FALSE(got.has_value()) << r.field;
    EXPECT_EQ(got.error().message(), expected.error().message());
    // A ready key fits only a one-row commit. Of the four cases this is the over-long row; the
    // others have 0, 4097 and 5 rows.
    if (r.commit.rows.size() == 1) {
      const Bytes key = encode_physical_key(r.commit.rows[0].key);
      WalCommitRef ref = wal_commit_ref(r.commit);
      ref.row_key = key;
      auto written = encode_wal_commit_envelope(ref, out);
      ASSERT_FALSE(written.has_value()) << r.field;
      EXPECT_EQ(written.error().message(), expected.error().message());
    }
    // The empty commit is refused as InvalidValue and the over-long ones as InvalidLength, so the
    // field is read from whichever matched.
    const auto* value = got.error().get_if<Err::InvalidValue>();
    const auto* length = got.error().get_if<Err::InvalidLength>();
    ASSERT_TRUE(value != nullptr || length != nullptr) << got.error().message();
    EXPECT_EQ(value != nullptr ? value->field : length->field, std::string_view(r.field));
  }
}

TEST(WalRecordFormat, FlippedBytesFailTheirChecksum) {
  const Bytes record = record_of(commit(5, 2));
  // With the length field left out of its own count, this value is also the offset of the trailing
  // CRC's first byte, and record_len - 1 is the last payload byte.
  const std::uint32_t record_len = get_u32_le(record.data());
  // One byte to damage and the checksum that must catch it. Offsets 0 to 3 are the length and 5 to
  // 8 its CRC; 4 is the kind, 9 the first byte of the version, and 20 lies in the branch id.
  struct Case {
    std::size_t offset;
    const char* format;
  };
  // The length CRC is checked first, so a flip in record_len or in the
  // length CRC is "wal_record_len"; anything else up to the payload's end
  // breaks the trailing CRC.
  const Case cases[] = {{0, "wal_record_len"}, {3, "wal_record_len"},  {5, "wal_record_len"},
                        {8, "wal_record_len"}, {4, "wal_record"},      {9, "wal_record"},
                        {20, "wal_record"},    {49, "wal_record"},     {record_len - 1, "wal_record"},
                        {record_len, "wal_record"}};
  for (const Case& c : cases) {
    Bytes damaged = record;
    // Flips a single bit, which a CRC-32 is certain to detect.
    damaged[c.offset] ^= 0x40;
    auto decoded = decode_wal_record(damaged);
    ASSERT_FALSE(decoded.has_value()) << c.offset;
    const auto* mismatch = decoded.error().get_if<Err::ChecksumMismatch>();
    ASSERT_NE(mismatch, nullptr) << c.offset << ": " << decoded.error().message();
    EXPECT_EQ(mismatch->format, std::string_view(c.format)) << c.offset;
  }
}

TEST(WalRecordFormat, RowsMustCarryTheRecordsCommitFacts) {
  // One edit that makes a row disagree with its record, and the field the decoder must name.
  struct Case {
    std::function<void(StorageRow&)> change;
    const char* field;
  };
  const Case cases[] = {
      {[](StorageRow& r) { r.commit_version = 6; }, "commit_version"},
      {[](StorageRow& r) { r.key.branch_id = wal_branch(9); }, "branch_id"},
      {[](StorageRow& r) { r.timestamp = 1; }, "commit_timestamp"},
  };
  for (const Case& c : cases) {
    WalCommit bad = commit(5, 2);
    // Only the second row is changed, so a decoder that compared just the first would miss it.
    c.change(bad.rows[1]);
    // The encoder accepts the mismatch and computes valid checksums over it, so the refusal comes
    // from the decoder comparing each row with the record.
    auto decoded = decode_wal_record(record_of(bad));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().get_if<Err::InvalidValue>()->field, std::string_view(c.field));
  }
}

TEST(WalRecordFormat, RefusesOldAndFutureVersions) {
  const DatabaseId db = database(1);
  // Builds a valid header for segment 7, overwrites the version at offset 4, and redoes the CRC at
  // offset 32 over the 32 bytes before it. Without the new CRC the version check could be hidden
  // by a checksum error.
  auto header_with_version = [&](std::uint32_t version) {
    Bytes h = encode_wal_segment_header(7, db);
    patch_u32_le(h, 4, version);
    patch_u32_le(h, 32, crc32_of(BytesView(h.data(), 32)));
    return decode_wal_segment_header(h, 7);
  };
  // Header versions do not simply count upward: 2 is treated as older than the current format,
  // while 4 is from the future and the error gives 1 as the highest supported.
  EXPECT_TRUE(header_with_version(2).error().is<Err::PreV1Format>());
  const auto future = header_with_version(4);
  ASSERT_TRUE(future.error().is<Err::FutureFormat>());
  EXPECT_EQ(future.error().get_if<Err::FutureFormat>()->max_supported, 1u);

  // The header is intact but belongs to segment 7, so reading it as segment 8 fails on the id and
  // not on a checksum.
  auto wrong_id = decode_wal_segment_header(encode_wal_segment_header(7, db), 8);
  EXPECT_EQ(wrong_id.error().get_if<Err::InvalidValue>()->field, "segment_id");
  Bytes flipped = encode_wal_segment_header(7, db);
  // Here the CRC is left alone on purpose: offset 20 is within the 32 covered bytes, so the
  // mismatch must be reported.
  flipped[20] ^= 1;
  EXPECT_TRUE(decode_wal_segment_header(flipped, 7).error().is<Err::ChecksumMismatch>());

  Bytes payload, rowbuf;
  ASSERT_TRUE(encode_wal_commit_payload(commit(1).rows, payload, rowbuf).has_value());
  // No checksum is redone after this patch, and the version is still what the payload decoder
  // reports.
  patch_u32_le(payload, 4, 2);  // payload versions 2 and 3 are future, unlike the header's
  EXPECT_TRUE(decode_wal_commit_payload(payload).error().is<Err::FutureFormat>());
  patch_u32_le(payload, 4, 0);
  EXPECT_TRUE(decode_wal_commit_payload(payload).error().is<Err::PreV1Format>());
}

TEST(WalSegmentFormat, DecodesWholeSegmentsAndRefusesShortTails) {
  const DatabaseId db = database(2);
  const ObjectName name = segment_name(3);
  // A segment holding only its header is valid and yields no records.
  auto empty = decode_wal_segment(db, 3, name, encode_wal_segment_header(3, db), "identity", WalOperation::Read);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // An envelope needs at least 8 bytes to be recognised, so every shorter tail, from 1 to 7 bytes,
  // must report the same shortfall.
  for (std::size_t extra = 1; extra <= 7; ++extra) {
    Bytes bytes = segment_bytes(3, db, {});
    bytes.resize(bytes.size() + extra, 0);
    auto decoded = decode_wal_segment(db, 3, name, bytes, "identity", WalOperation::Read);
    // Decoding a whole segment treats a short tail as an error, unlike the directory scan, which
    // reports a torn tail and still succeeds.
    const auto* shortfall = format_source<Err::InsufficientBytes>(decoded.error());
    ASSERT_NE(shortfall, nullptr);
    EXPECT_EQ(shortfall->format, "wal_record_envelope");
    EXPECT_EQ(shortfall->needed, 8u);
  }

  const Bytes two = segment_bytes(3, db, {commit(1), commit(2, 3)});
  auto decoded = decode_wal_segment(db, 3, name, two, "identity", WalOperation::Read);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[1].rows.size(), 3u);

  // The same bytes decoded for another database: the records are fine, and the id in the header
  // decides.
  auto foreign = decode_wal_segment(database(3), 3, name, two, "identity", WalOperation::Read);
  EXPECT_TRUE(foreign.error().is<WalServiceError::DatabaseMismatch>());
  EXPECT_EQ(foreign.error().message(), "WAL segment 3 at wal/0000000000000003 belongs to a different database");
  // The codec name is matched with case, so "Identity" is not "identity".
  auto codec = decode_wal_segment(db, 3, name, two, "Identity", WalOperation::Read);
  EXPECT_TRUE(codec.error().is<WalServiceError::InvalidConfig>());
}

TEST(WalSegmentFormat, EnvelopeLongerThanItsRecordIsTrailingData) {
  const DatabaseId db = database(2);
  Bytes record = record_of(commit(1));
  record.push_back(0);  // the envelope claims one byte more than the record holds
  Bytes env;
  // The envelope is built over the extra byte too, so its own length agrees with its content; the
  // fault appears only when the record inside ends one byte early.
  ASSERT_TRUE(encode_wal_record_envelope(record, env).has_value());
  Bytes bytes = encode_wal_segment_header(1, db);
  bytes.insert(bytes.end(), env.begin(), env.end());
  auto decoded = decode_wal_segment(db, 1, segment_name(1), bytes, "identity", WalOperation::Read);
  const auto* trailing = format_source<Err::TrailingData>(decoded.error());
  ASSERT_NE(trailing, nullptr);
  EXPECT_EQ(trailing->format, "wal_record");
  // This is the envelope's content less what the record consumed: the one added byte.
  EXPECT_EQ(trailing->remaining, 1u);
}

// A lone put or delete takes the one-row road with its physical key written
// already. Whatever the sizes of its key and value (empty, one byte, either
// side of a power of two, large), its envelope is the general form's byte
// for byte and decodes back to the row; a row of exactly the row limit is
// taken by both roads and one byte more is refused by both as "row_len".
TEST(WalRecordFormat, OneRowEnvelopeIsTheGeneralFormAtEdgeSizes) {
  const std::vector<std::size_t> sizes = {0, 1, 127, 128, 255, 256, 16383, 16384, 65535, 65536, 1u << 20};
  Bytes out;
  // Encodes through the ready-key road into the shared out, which the caller then compares; each
  // call replaces the previous result.
  auto one_row = [&](const WalCommit& c) {
    const Bytes key = encode_physical_key(c.rows[0].key);
    WalCommitRef ref = wal_commit_ref(c);
    ref.row_key = key;
    return encode_wal_commit_envelope(ref, out);
  };
  for (std::size_t key_len : sizes) {
    // Key and value sizes are crossed, 11 by 11, so all 121 pairs are tried.
    for (std::size_t value_len : sizes) {
      SCOPED_TRACE(::testing::Message() << "key " << key_len << " value " << value_len);
      WalCommit c = commit(11);
      // Version 11, branch and timestamp repeat the commit's own, or the decode below would refuse
      // the row.
      c.rows[0] = row(c.branch_id, 11, c.commit_timestamp, std::string(key_len, 'k'), std::string(value_len, 'v'));
      ASSERT_TRUE(one_row(c).has_value());
      ASSERT_EQ(out, envelope_of(c));
      // decode_wal_record expects the record's first byte, so the envelope's frame is skipped.
      auto decoded = decode_wal_record(BytesView(out).subspan(kWalEnvelopeFrameLen));
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      EXPECT_EQ(decoded->rows, c.rows);
      // Frame and record together account for the whole output, with no stray bytes after them.
      EXPECT_EQ(decoded->consumed + kWalEnvelopeFrameLen, out.size());
    }
  }

  // An encoded row is 38 bytes besides its physical key and its value.
  WalCommit at_limit = commit(12);
  // The key's encoded length is measured rather than assumed, so the row lands on the limit even
  // if the helper's key changes.
  const std::size_t key_len = encode_physical_key(at_limit.rows[0].key).size();
  at_limit.rows[0].value.assign(kWalMaxRowLen - 38 - key_len, 'y');
  ASSERT_TRUE(one_row(at_limit).has_value());
  EXPECT_EQ(out, envelope_of(at_limit));
  // The same full-size row, now with row_key unset, takes the general road and must give the same
  // bytes.
  ASSERT_TRUE(encode_wal_commit_envelope(wal_commit_ref(at_limit), out).has_value());
  EXPECT_EQ(out, envelope_of(at_limit));
  at_limit.rows[0].value.push_back('y');
  // One byte over the limit, tried on both roads: neither may accept what the other refuses.
  for (bool key_written : {true, false}) {
    SCOPED_TRACE(key_written);
    auto over = key_written ? one_row(at_limit) : encode_wal_commit_envelope(wal_commit_ref(at_limit), out);
    ASSERT_FALSE(over.has_value());
    const auto* length = over.error().get_if<Err::InvalidLength>();
    ASSERT_NE(length, nullptr) << over.error().message();
    EXPECT_EQ(length->field, "row_len");
  }
}

}  // namespace
}  // namespace velmor::storage
