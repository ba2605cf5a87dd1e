/*
 * Checks how a write-ahead log is read back, judged torn or corrupt, and repaired. The tests build
 * segments by hand in a memory backend, damage their bytes, and run the scan with a visitor that
 * collects commit versions. A scan ends in one of three ways: no tail, a torn tail with the offset
 * where whole records end, or an error. The repair tests hand such a tail to an opened service and
 * then append again. Offsets are measured before damage is added, because the expected valid end
 * is the size the object had until then.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/base/byte_io.h"
#include "storage/wal/wal_open.h"
#include "storage/wal/wal_scan.h"
#include "wal_test_support.h"

namespace velmor::storage {
namespace {

using namespace wal_test;
using Err = StorageFormatError;

// Segments and views must carry the same id: the segment header is encoded with it and the scan is
// given it too.
const DatabaseId kScanDb = database(1);

// The two fields are independent: versions holds what the visitor saw before the scan ended, even
// when outcome is an error.
struct ScanResult {
  // Filled in visiting order, so comparing it with a list checks order as well as content.
  std::vector<std::uint64_t> versions;
  // An error means the log was refused. A value with an empty optional means it ended at a whole
  // record, and a filled one tells where the torn tail lies.
  std::expected<std::optional<WalTornTail>, WalServiceError> outcome;
};

// Runs a whole scan without opening a service, so nothing is repaired or appended on the way. A
// replay start of 0 skips none of the commits used here, whose versions begin at 1.
ScanResult scan_all(BackendHandle backend, std::uint64_t replay_start = 0) {
  WalService view;  // a reader's view: backend, database id and codec only
  view.backend = std::move(backend);
  view.database_id = kScanDb;
  ScanResult result{{}, std::nullopt};
  result.outcome = scan_wal_segments(view, replay_start, [&](DecodedWalRecord& r) -> std::expected<WalVisit, WalServiceError> {
    result.versions.push_back(r.commit_version);
    // Answering Continue throughout means an early end can only come from the scan itself.
    return WalVisit::Continue;
  });
  return result;
}

// Two segments: 1 holds commits 1-3, 2 holds 4-6.
std::shared_ptr<MemoryBackend> two_segments() {
  auto backend = appending_backend();
  backend->write_object(segment_name(1), segment_bytes(1, kScanDb, {commit(1), commit(2), commit(3)}));
  // Commit 5 is built with a second argument of 3, so its envelope differs from its neighbours'. A
  // test that computes envelope sizes has to build it the same way.
  backend->write_object(segment_name(2), segment_bytes(2, kScanDb, {commit(4), commit(5, 3), commit(6)}));
  return backend;
}

// Adds bytes behind a segment's end exactly as given, with no framing or checksum of its own,
// which is how the tests plant cut or false envelopes. The assertion returns from this helper, not
// from the test that called it.
void append_raw(MemoryBackend& backend, std::uint64_t id, BytesView bytes) {
  ASSERT_TRUE(backend.append_object(segment_name(id), bytes).has_value());
}

TEST(WalScan, ReplaysEverySegmentInOrderFromTheReplayStart) {
  auto backend = two_segments();
  // The versions run on from 3 to 4 across the segment boundary, with no gap and no repeat.
  EXPECT_EQ(scan_all(backend).versions, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  // Records at or below the replay start are passed over.
  EXPECT_EQ(scan_all(backend, 4).versions, (std::vector<std::uint64_t>{5, 6}));
}

TEST(WalScan, StopLeavesOneSegmentAbortEndsTheScan) {
  auto backend = two_segments();
  WalService view;
  view.backend = backend;
  view.database_id = kScanDb;
  // Both answers are given at the same record, commit 2, so the difference in what follows comes
  // from the answer alone.
  for (WalVisit answer : {WalVisit::Stop, WalVisit::Abort}) {
    std::vector<std::uint64_t> seen;
    auto tail = scan_wal_segments(view, 0, [&](DecodedWalRecord& r) -> std::expected<WalVisit, WalServiceError> {
      seen.push_back(r.commit_version);
      return r.commit_version == 2 ? answer : WalVisit::Continue;
    });
    // Neither answer is a failure: even after Abort the scan returns a value.
    ASSERT_TRUE(tail.has_value());
    // Stop at commit 2 passes over commit 3, the rest of segment 1, and goes on with 4 in segment
    // 2. Abort visits nothing more.
    EXPECT_EQ(seen, answer == WalVisit::Stop ? (std::vector<std::uint64_t>{1, 2, 4, 5, 6})
                                             : (std::vector<std::uint64_t>{1, 2}));
  }
}

TEST(WalScan, ScanWindowCrossesChunkBoundaries) {
  // Records larger than half the 4 MiB window force refills mid-record.
  auto backend = appending_backend();
  std::vector<WalCommit> commits;
  // At 3 MiB each, a second record cannot fit in the window behind the first, so the scan has to
  // refill while part of a record is already in it.
  for (std::uint64_t v = 1; v <= 5; ++v) commits.push_back(commit(v, 1, 1, 3 * 1024 * 1024));
  backend->write_object(segment_name(1), segment_bytes(1, kScanDb, commits));
  auto result = scan_all(backend);
  ASSERT_TRUE(result.outcome.has_value()) << result.outcome.error().message();
  EXPECT_EQ(result.versions.size(), 5u);
}

TEST(WalScan, PartialFinalEnvelopeIsATornTailOnlyInTheLastSegment) {
  // Commit 7 would be the next one in the log. Since it is only ever appended in part, it must not
  // show up among the replayed versions.
  const Bytes next = envelope_of(commit(7));
  // A tail cut 3 bytes into the frame, and one cut inside the record.
  for (std::size_t cut : {std::size_t{3}, next.size() - 1}) {
    auto backend = two_segments();
    // Read before the append: this is the offset behind commit 6, where the tail must be reported
    // to begin.
    const std::uint64_t valid_end = backend->object_metadata(segment_name(2))->size_bytes;
    append_raw(*backend, 2, BytesView(next).subspan(0, cut));
    auto result = scan_all(backend);
    ASSERT_TRUE(result.outcome.has_value()) << result.outcome.error().message();
    ASSERT_TRUE(result.outcome->has_value());
    // The tail names the segment, the end of its last whole record and the end of the object. With
    // a cut of 3 it covers exactly the 3 bytes from valid_end on.
    EXPECT_EQ(**result.outcome, (WalTornTail{2, valid_end, valid_end + cut}));
    EXPECT_EQ(result.versions, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));

    // The same bytes at the end of an earlier segment are corruption.
    auto earlier = two_segments();
    // Segment 2 still follows here, so the shortfall sits in the middle of the log and commits 4
    // to 6 come after it. Calling it a tail would drop them without an error.
    append_raw(*earlier, 1, BytesView(next).subspan(0, cut));
    auto refused = scan_all(earlier);
    ASSERT_FALSE(refused.outcome.has_value());
    const auto* shortfall = format_source<Err::InsufficientBytes>(refused.outcome.error());
    // The null check comes first because the next line reads through the pointer; a null means the
    // error has some other source.
    ASSERT_NE(shortfall, nullptr) << refused.outcome.error().message();
    EXPECT_EQ(shortfall->format, "wal_record_envelope");
  }
}

TEST(WalScan, CutAtEveryOffsetOfTheLastSegmentReplaysAPrefix) {
  // A crash may stop an append after any byte: every cut past the header
  // replays exactly the whole envelopes before it, never an error.
  auto pristine = two_segments();
  // A copy of the undamaged bytes, from which each round takes its prefix.
  const Bytes full = *pristine->read_object(segment_name(2));
  // The entry at index n is the offset behind n whole envelopes, so index 0 is the bare header.
  std::vector<std::uint64_t> boundaries = {kWalSegmentHeaderLen};
  for (std::uint64_t v : {4u, 5u, 6u}) {
    // The second argument must follow two_segments(), 3 for commit 5 and 1 for the others, or the
    // sums would miss the real envelope ends.
    boundaries.push_back(boundaries.back() + envelope_of(commit(v, v == 5 ? 3 : 1)).size());
  }
  // Proves that the computed boundaries add up to the real segment before the loop relies on them.
  ASSERT_EQ(boundaries.back(), full.size());
  // Starts at the header's end, since a cut inside the header is an error and not a shorter log.
  // The last round, at full.size(), leaves the segment whole.
  for (std::size_t cut = kWalSegmentHeaderLen; cut <= full.size(); ++cut) {
    auto backend = two_segments();
    backend->write_object(segment_name(2), BytesView(full).subspan(0, cut));
    auto result = scan_all(backend);
    ASSERT_TRUE(result.outcome.has_value()) << cut << ": " << result.outcome.error().message();
    // Counts the envelopes that end at or before the cut. A cut equal to boundaries[1] gives
    // upper_bound index 2, so whole is 1; one byte less gives index 1, so whole is 0.
    const std::size_t whole = static_cast<std::size_t>(
        std::upper_bound(boundaries.begin(), boundaries.end(), cut) - boundaries.begin() - 1);
    // The 3 are the commits of segment 1, which stay untouched in each round.
    EXPECT_EQ(result.versions.size(), 3 + whole) << cut;
    // A cut right on a boundary looks like a log that simply ended there, so no tail is reported.
    // One byte to either side there is one.
    EXPECT_EQ(result.outcome->has_value(), cut != boundaries[whole]) << cut;
    if (*result.outcome) {
      EXPECT_EQ((*result.outcome)->valid_end_offset, boundaries[whole]);
    }
  }
}

// A single changed bit must not shorten the log quietly. This covers the length fields too, where
// a larger value makes the last envelope run past the object's end and look like a cut append.
TEST(WalScan, FlippedByteAnywhereInTheLogIsCorruptionNeverLessData) {
  auto pristine = two_segments();
  const Bytes segment1 = *pristine->read_object(segment_name(1));
  const Bytes segment2 = *pristine->read_object(segment_name(2));
  // Every byte of both segments, each flipped alone, must fail the scan.
  for (std::uint64_t id : {1u, 2u}) {
    const Bytes& original = id == 1 ? segment1 : segment2;
    for (std::size_t at = 0; at < original.size(); ++at) {
      // A fresh log for each byte, so that exactly one byte differs from the good segments.
      auto backend = two_segments();
      Bytes damaged = original;
      damaged[at] ^= 0x01;
      backend->write_object(segment_name(id), damaged);
      auto result = scan_all(backend);
      // The message gives the number of commits visited, which shows how far a wrongly accepted
      // log was read.
      ASSERT_FALSE(result.outcome.has_value()) << "segment " << id << " byte " << at << " was read as "
                                               << result.versions.size() << " commits";
    }
  }
}

TEST(WalScan, WrongLengthCrcOnTheFinalEnvelopeIsCorruption) {
  auto backend = two_segments();
  Bytes frame = envelope_of(commit(7));
  frame[6] ^= 0x10;  // the length CRC; the envelope is otherwise complete
  append_raw(*backend, 2, frame);
  auto result = scan_all(backend);
  ASSERT_FALSE(result.outcome.has_value());
  // The kind of error matters: the frame must fail on its checksum, not be taken for an envelope
  // that lacks bytes.
  EXPECT_NE(format_source<Err::ChecksumMismatch>(result.outcome.error()), nullptr);

  // A zero length at the end is corruption as well.
  auto zero = two_segments();
  // Eight zeros make a complete frame, four bytes of length and four of CRC, so this is not the
  // case of a frame cut short.
  Bytes zeros(8, 0);
  append_raw(*zero, 2, zeros);
  EXPECT_FALSE(scan_all(zero).outcome.has_value());
}

TEST(WalScan, AWholeFinalEnvelopeHoldingMoreThanItsRecordOrAMarkAheadOfItselfIsCorruption) {
  // Bytes complete to the object's end that are no cut: an envelope whose
  // length (its CRC right) runs a byte past its record, and a sync mark
  // claiming bytes written after it. A mark for the bytes before it is read.
  const Bytes record = envelope_of(commit(7));
  // Drops the 8-byte frame and keeps the record, so that a new frame can be built around the
  // record and one extra byte.
  Bytes padded(record.begin() + 8, record.end());
  padded.push_back(0x00);
  Bytes longer;
  put_u32_le(longer, static_cast<std::uint32_t>(padded.size()));
  // Must run while longer holds just the four length bytes, because the CRC in the frame covers
  // the length and not the record.
  append_crc32(longer);
  longer.insert(longer.end(), padded.begin(), padded.end());
  // This is also the offset at which each tail will start, so a mark for exactly this many bytes
  // covers all that lies before it.
  const std::uint64_t end = two_segments()->object_metadata(segment_name(2))->size_bytes;
  Bytes ahead;
  // Claims one byte more than lies before the mark, which is the smallest false claim.
  append_wal_sync_mark(end + 1, ahead);
  Bytes marked;
  append_wal_sync_mark(end, marked);
  struct Case {
    const char* name;
    Bytes tail;
    bool read;
  };
  for (const Case& c : {Case{"an envelope a byte longer than its record", longer, false},
                        Case{"a mark ahead of itself", ahead, false}, Case{"a mark for the bytes before it", marked, true}}) {
    SCOPED_TRACE(c.name);
    auto backend = two_segments();
    append_raw(*backend, 2, c.tail);
    auto result = scan_all(backend);
    ASSERT_EQ(result.outcome.has_value(), c.read) << (result.outcome ? "" : result.outcome.error().message());
    if (c.read) {
      // A sync mark that is accepted is neither a commit nor a torn tail: the log ends cleanly
      // behind it.
      EXPECT_FALSE(result.outcome->has_value());
    }
  }
}

// Calls the single-segment scan directly, so that the tail rules can be set by hand. One lone
// object can then stand for the last segment or for an earlier one.
TEST(WalScan, ACutOffTheReservationBoundaryIsTornOnlyInTheLastSegmentsFirstRecord) {
  // Segments reserved ahead of their appends: a size off the reservation
  // boundary is the writer's cut after its last write, so a record running
  // past it is damage, except the first record of the last segment, which a
  // crash may cut with the unsynced size of the fresh segment's reservation.
  const Bytes first = envelope_of(commit(6));
  const Bytes cut = envelope_of(commit(7));
  const std::size_t part = cut.size() / 2;
  struct Case {
    const char* name;
    // Puts a whole record in front of the cut one, which is what separates a segment's first
    // record from a later one.
    bool after_a_record;
    bool last_segment;
    bool torn;
  };
  for (const Case& c : {Case{"the last segment's first record", false, true, true},
                        Case{"an earlier segment's first record", false, false, false},
                        Case{"a later record of the last segment", true, true, false}}) {
    SCOPED_TRACE(c.name);
    Bytes bytes = encode_wal_segment_header(2, kScanDb);
    if (c.after_a_record) bytes.insert(bytes.end(), first.begin(), first.end());
    // Taken before the cut record is added. In the torn case no record precedes it, so this is the
    // header's length and the repair point lies directly behind the header.
    const std::uint64_t records_end = bytes.size();
    bytes.insert(bytes.end(), cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(part));
    // On a reservation boundary the size would not show that the writer had cut the segment, and
    // the cases would test some other rule.
    ASSERT_NE(bytes.size() % kWalReserveAlignment, 0u);
    auto backend = appending_backend();
    backend->write_object(segment_name(2), bytes);
    // Only the last of the three rules changes between the cases: whether the segment counts as
    // the last of the log.
    WalTailRules rules{true, 64 * 1024, c.last_segment};
    auto tail = scan_wal_segment(*backend, kScanDb, 2, segment_name(2), true, kWalIdentityCodec,
                                 [](DecodedWalRecord&) -> std::expected<WalVisit, WalServiceError> { return WalVisit::Continue; },
                                 nullptr, rules);
    ASSERT_EQ(tail.has_value(), c.torn) << (tail ? "" : tail.error().message());
    if (c.torn) {
      ASSERT_TRUE(tail->has_value());
      EXPECT_EQ((*tail)->valid_end_offset, records_end);
    }
  }
}

TEST(WalScan, ALastRecordDamagedInPlaceBeforeReservedZerosIsCorruption) {
  // The last record of a segment reserved ahead of its appends, whole up to
  // where the zeros begin, with a byte of its record changed: its length
  // holds and nothing of it lies in the zeros, so a crash cannot have cut
  // it. It may be an acknowledged commit: the scan refuses it.
  const Bytes last = envelope_of(commit(7));
  // Starts at 8 to leave the frame intact, so the length and its CRC still hold. The step of 7
  // samples the record instead of trying each byte.
  for (std::size_t at = 8; at < last.size(); at += 7) {
    SCOPED_TRACE(at);
    Bytes bytes = encode_wal_segment_header(2, kScanDb);
    const Bytes first = envelope_of(commit(6));
    bytes.insert(bytes.end(), first.begin(), first.end());
    Bytes damaged = last;
    damaged[at] ^= 0x01;
    bytes.insert(bytes.end(), damaged.begin(), damaged.end());
    // Pads with zeros up to one reservation block, as a writer that reserves ahead would leave the
    // segment. This relies on the header and both records being shorter than the block; otherwise
    // resize would cut them.
    bytes.resize(kWalReserveAlignment, 0x00);
    auto backend = appending_backend();
    backend->write_object(segment_name(2), bytes);
    auto tail = scan_wal_segment(*backend, kScanDb, 2, segment_name(2), true, kWalIdentityCodec,
                                 [](DecodedWalRecord&) -> std::expected<WalVisit, WalServiceError> { return WalVisit::Continue; },
                                 nullptr, WalTailRules{true, 64 * 1024, true});
    // Both other readings would be wrong: "whole" would accept changed data, and "a torn tail"
    // would let a repair cut off a finished record.
    EXPECT_FALSE(tail.has_value()) << "read as " << (tail && *tail ? "a torn tail" : "whole");
  }
}

// The last segment is where a cut record counts as a torn tail. A cut header does not get that
// treatment and fails the scan for lack of bytes.
TEST(WalScan, TornHeaderFailsEvenInTheLastSegment) {
  auto backend = two_segments();
  Bytes header = encode_wal_segment_header(3, kScanDb);
  // Keeps the first 20 bytes, fewer than a full header has.
  header.resize(20);
  backend->write_object(segment_name(3), header);
  auto result = scan_all(backend);
  ASSERT_FALSE(result.outcome.has_value());
  EXPECT_NE(format_source<Err::InsufficientBytes>(result.outcome.error()), nullptr);
}

// The listing checks names and the contiguity check looks for gaps; the two are tested apart
// because they answer differently to the same log.
TEST(WalScan, ListingRefusesForeignNamesAndGaps) {
  struct Case {
    const char* name;
    const char* message;
  };
  // In order: an id of zero, too few digits, an uppercase hex digit, and a valid segment name with
  // something below it.
  const Case cases[] = {
      {"wal/0000000000000000", "WAL segment object id must be nonzero"},
      {"wal/12", "WAL segment object has invalid component"},
      {"wal/000000000000000A", "WAL segment object has invalid component"},
      {"wal/0000000000000001/x", "WAL segment object has invalid component"},
  };
  for (const Case& c : cases) {
    auto backend = two_segments();
    // The bad name stands beside two good segments, so one such object is enough to fail the whole
    // listing instead of being skipped.
    backend->write_object(ObjectName::from_trusted(c.name), bytes_of("x"));
    auto listed = list_wal_segments(*backend);
    ASSERT_FALSE(listed.has_value()) << c.name;
    const auto* failure = listed.error().get_if<WalServiceError::Backend>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->operation, WalOperation::List);
    EXPECT_EQ(failure->source.kind(), BackendErrorKind::InvalidObjectName);
    EXPECT_EQ(failure->source.text(), c.message) << c.name;
  }

  auto gap = appending_backend();
  // Ids 3, 4 and 6 leave 5 as the one gap. Starting at 3 is no gap: the log may begin above 1.
  for (std::uint64_t id : {3u, 4u, 6u}) gap->write_object(segment_name(id), segment_bytes(id, kScanDb, {}));
  auto checked = check_wal_segment_contiguity(*gap);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), "WAL segment 5 is missing from an otherwise contiguous log");
  // The plain listing succeeds on the same log and returns its segments sorted by id. A caller
  // that needs them without gaps has to run the contiguity check as well.
  auto listed = list_wal_segments(*gap);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->front().segment_id, 3u);
  EXPECT_EQ(listed->back().segment_id, 6u);
}

TEST(WalScan, SegmentsMissingOnlyForAnExistingDatabaseWithoutSegments) {
  auto backend = appending_backend();
  // A database that does not exist yet may have no segments, so the same empty backend gives false
  // here and true for an existing database.
  auto fresh = wal_segments_missing(false, backend.get());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(*fresh);
  EXPECT_TRUE(*wal_segments_missing(true, backend.get()));
  backend->write_object(segment_name(1), segment_bytes(1, kScanDb, {}));
  EXPECT_FALSE(*wal_segments_missing(true, backend.get()));
  backend->write_object(ObjectName::from_trusted("wal/0000000000000000"), bytes_of("x"));
  // The answer is an error even though segment 1 is there: a malformed name is not passed over in
  // favour of the good one.
  EXPECT_FALSE(wal_segments_missing(true, backend.get()).has_value());
}

// Opens a service on a log whose last segment ends in a torn tail. A fatal failure in SetUp keeps
// the test body from running, so the tests may use wal without checking it.
class WalTornTailRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = two_segments();
    valid_end = backend->object_metadata(segment_name(2))->size_bytes;
    const Bytes next = envelope_of(commit(7));
    // Ten bytes are the whole 8-byte frame and 2 bytes of the record behind it.
    append_raw(*backend, 2, BytesView(next).subspan(0, 10));
    auto opened = open_wal_service(backend, kScanDb, 1, small_settings(1 << 20));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    wal.emplace(std::move(*opened));
  }
  std::shared_ptr<MemoryBackend> backend;
  // The size of segment 2 before the torn bytes, so the object is valid_end + 10 bytes long when a
  // test begins.
  std::uint64_t valid_end = 0;
  std::optional<WalService> wal;
};

TEST_F(WalTornTailRepair, OpenStopsAtTheValidEndAndRepairCutsTheTail) {
  EXPECT_EQ(wal->active_segment_id, 2u);
  EXPECT_EQ(wal->append_offset, valid_end);
  // Counts the active segment alone: commits 4 to 6, not all six.
  EXPECT_EQ(wal->stats.commit_count, 3u);
  auto tail = scan_wal_segments(*wal, 0, [](DecodedWalRecord&) -> std::expected<WalVisit, WalServiceError> {
    return WalVisit::Continue;
  });
  // Opening cuts nothing: the tail is still found by a scan afterwards, and that scan supplies the
  // facts the repair needs.
  ASSERT_TRUE(tail.has_value() && tail->has_value());
  auto repaired = repair_wal_torn_tail(*wal, **tail);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message();
  EXPECT_EQ(repaired->new_size, valid_end);
  EXPECT_EQ(repaired->bytes_cut, 10u);
  EXPECT_EQ(backend->object_metadata(segment_name(2))->size_bytes, valid_end);
  // The repair keeps the statistics of the surviving records, so they still run from commit 4 to
  // commit 6.
  EXPECT_EQ(wal->stats.min_commit_version, 4u);
  EXPECT_EQ(wal->stats.max_commit_version, 6u);

  // The repaired segment takes appends again at the valid end.
  auto out = append_commit_record(*wal, commit(7), false);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->offset, valid_end);
  EXPECT_EQ(scan_all(backend).versions, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

// A repair cuts bytes for good, so it checks the tail against the active segment and the object as
// it is now. Each refusal here has a different cause and error.
TEST_F(WalTornTailRepair, RefusesATailOfAnotherSegmentOrAnObjectThatChanged) {
  const std::uint64_t size = valid_end + 10;
  auto mismatch = repair_wal_torn_tail(*wal, WalTornTail{1, valid_end, size});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "WAL truncation fact for segment 1 does not match active segment 2");
  // The valid end equals the object's end, so there would be nothing to cut. That is an invalid
  // request, not a repair of zero bytes.
  auto invalid = repair_wal_torn_tail(*wal, WalTornTail{2, size, size});
  EXPECT_TRUE(invalid.error().is<WalServiceError::InvalidTruncation>());

  // Four more bytes make the object longer than the tail says, so the tail no longer describes it.
  append_raw(*backend, 2, bytes_of("more"));
  auto grown = repair_wal_torn_tail(*wal, WalTornTail{2, valid_end, size});
  ASSERT_FALSE(grown.has_value());
  EXPECT_TRUE(grown.error().is<WalServiceError::UnexpectedAppendOffset>());
  // The refused repair left the object alone: the 10 torn bytes and the 4 new ones are still
  // there.
  EXPECT_EQ(backend->object_metadata(segment_name(2))->size_bytes, size + 4);
}

// Follows the uncertain state through its whole course: a failed publish sets the flag, the flag
// blocks appends, and a repair that succeeds clears it.
TEST(WalTornTailRepairFailure, UnconfirmedRepublicationHaltsAppendsUntilARepairSucceeds) {
  auto memory = two_segments();
  const std::uint64_t valid_end = memory->object_metadata(segment_name(2))->size_bytes;
  // Three bytes are less than a frame, so they can only be a torn tail.
  append_raw(*memory, 2, bytes_of("abc"));
  auto backend = std::make_shared<FaultBackend>(memory);
  auto opened = open_wal_service(backend, kScanDb, 1, small_settings(1 << 20));
  ASSERT_TRUE(opened.has_value());
  WalService wal = std::move(*opened);
  const WalTornTail tail{2, valid_end, valid_end + 3};
  // Makes the first repair fail while it publishes the shortened segment; the second repair below
  // is no longer affected.
  backend->fail(FaultBackend::Op::Publish, BackendError(BackendErrorKind::Unavailable, "busy"));
  EXPECT_TRUE(repair_wal_torn_tail(wal, tail).error().is<WalServiceError::Publish>());
  EXPECT_TRUE(wal.repair_uncertain);
  EXPECT_EQ(append_commit_record(wal, commit(7), false).error().message(),
            "WAL segment 2 repair durability is uncertain; reopen before appending");
  // Repeats the repair with the same tail. Its success is what allows appends again, here without
  // a reopen.
  ASSERT_TRUE(repair_wal_torn_tail(wal, tail).has_value());
  EXPECT_FALSE(wal.repair_uncertain);
  EXPECT_TRUE(append_commit_record(wal, commit(7), false).has_value());
}

TEST(WalReplayHelpers, CountsRowsByClassAndPartitionsByBranch) {
  const BranchId b = wal_branch(1);
  // Two plain rows, one delete and one timeline row. The timeline row has a value and is no
  // delete, yet it is left out of the puts, so the counts are 2, 1 and 1.
  std::vector<StorageRow> rows = {row(b, 1, 1, "a"), row(b, 1, 1, "b", "", true), row(b, 1, 1, "t", "x", false, 1),
                                  row(b, 1, 1, "c")};
  auto counts = count_replay_rows(rows);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->puts, 2u);
  EXPECT_EQ(counts->deletes, 1u);
  EXPECT_EQ(counts->timeline_rows, 1u);

  std::vector<DecodedWalRecord> records(5);
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].commit_version = i + 1;
    // Index 0, 2 and 4 go to branch 1, which gives it versions 1, 3 and 5; versions 2 and 4 go to
    // branch 2.
    records[i].branch_id = wal_branch(i % 2 == 0 ? 1 : 2);
  }
  auto [mine, rest] = partition_records_by_branch(std::move(records), wal_branch(1));
  ASSERT_EQ(mine.size(), 3u);
  ASSERT_EQ(rest.size(), 2u);
  // Both parts keep the order of the input: the third record of branch 1 is version 5 and the
  // first of the rest is version 2.
  EXPECT_EQ(mine[2].commit_version, 5u);
  EXPECT_EQ(rest[0].commit_version, 2u);
}

}  // namespace
}  // namespace velmor::storage
