/*
 * Drives a write-ahead log writer through open, append, flush, sync, rotation and close over
 * in-memory backends, then compares its counters with what the backend holds. The writer is a
 * WalService value: free functions update its fields and the tests read them directly. A record
 * goes from append, through a buffer if one is configured, to the active segment object; a flush
 * writes the buffer out and returns a ticket, and completing that ticket after its sync marks the
 * records durable. Buffer age and sync deadlines are tested by passing in time points, so nothing
 * sleeps. The last test pins down the memory backend's own append and publish behaviour.
 */
#include <gtest/gtest.h>

#include "storage/wal/wal_open.h"
#include "storage/wal/wal_scan.h"
#include "storage/wal/wal_watermark.h"
#include "wal_test_support.h"

namespace velmor::storage {
namespace {

using namespace wal_test;

// The defaults matter when a test reopens a backend: the same database(1) must be given again,
// because a segment written for another database is refused at open.
WalService open_service(BackendHandle backend, const WalSettings& settings, std::uint64_t manifest_segment = 1,
                        const DatabaseId& db = database(1)) {
  auto service = open_wal_service(std::move(backend), db, manifest_segment, settings);
  EXPECT_TRUE(service.has_value()) << service.error().message();
  return std::move(*service);
}

// A writer in standard mode that keeps appends in a 1 MiB buffer until a
// flush, or until the buffer is 500 ms old, over a backend that hands out no
// append handles (every write is counted as one backend append).
WalService buffering_service(const std::shared_ptr<FaultBackend>& backend) {
  // Set before the open, so the writer has no chance to pick up an append handle whose writes
  // would bypass the append count.
  backend->no_append_handles();
  // Segment and buffer are both 1 MiB, so the handful of small commits in these tests neither
  // rotates nor fills the buffer; what reaches the backend does so through an explicit write or
  // flush.
  WalSettings settings = small_settings(1 << 20);
  settings.append_buffer_bytes = 1 << 20;
  settings.append_flush_interval = std::chrono::milliseconds(500);
  return open_service(backend, settings);
}

// Collects versions in the order the scan delivers them, so comparing the result checks order and
// duplicates as well as presence. replay_start is exclusive: with commits 1 to 5, a start of 3
// gives 4 and 5.
std::vector<std::uint64_t> replayed_versions(const WalService& service, std::uint64_t replay_start = 0) {
  std::vector<std::uint64_t> versions;
  auto tail = scan_wal_segments(service, replay_start, [&](DecodedWalRecord& r) -> std::expected<WalVisit, WalServiceError> {
    versions.push_back(r.commit_version);
    return WalVisit::Continue;
  });
  EXPECT_TRUE(tail.has_value()) << tail.error().message();
  return versions;
}

TEST(WalWriter, OpenCreatesFirstSegmentAndAppendsRoundTrip) {
  auto backend = appending_backend();
  WalService wal = open_service(backend, small_settings());
  EXPECT_EQ(wal.active_segment_id, 1u);
  EXPECT_EQ(wal.append_offset, kWalSegmentHeaderLen);
  // The header is already in the object before the first append, which is why the first record
  // lands at kWalSegmentHeaderLen and not at 0.
  EXPECT_EQ(backend->read_object(segment_name(1))->size(), kWalSegmentHeaderLen);

  for (std::uint64_t v = 1; v <= 5; ++v) {
    // The last argument defers the sync. Passing false leaves the choice to the writer's mode, and
    // these settings do not sync on append, so the result reports synced as false.
    auto out = append_commit_record(wal, commit(v, 2), false);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->segment_id, 1u);
    EXPECT_FALSE(out->synced);
  }
  EXPECT_EQ(wal.append_sequence, 5u);
  EXPECT_EQ(wal.unsynced_records, 5u);
  // append_sequence moves with each accepted append, durable_sequence only once a sync covers it.
  // The gap between them, here 5 against 0, is what a crash could lose.
  EXPECT_EQ(wal.durable_sequence->load(), 0u);
  // Equal sizes show that these settings hold nothing back in a buffer: the bytes are in the
  // object, though not yet synced.
  EXPECT_EQ(backend->object_metadata(segment_name(1))->size_bytes, wal.append_offset);
  EXPECT_EQ(replayed_versions(wal), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(replayed_versions(wal, 3), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(wal.stats.min_commit_version, 1u);
  EXPECT_EQ(wal.stats.max_commit_version, 5u);
  EXPECT_EQ(wal.stats.commit_count, 5u);

  ASSERT_TRUE(sync_wal_writer(wal).has_value());
  EXPECT_EQ(wal.unsynced_bytes, 0u);
  EXPECT_EQ(wal.durable_sequence->load(), 5u);
}

TEST(WalWriter, AlwaysModeSyncsEveryAppendUnlessDeferred) {
  auto backend = std::make_shared<FaultBackend>(appending_backend());
  // Without handles the syncs go through the wrapper's own calls, where they are counted.
  backend->no_append_handles();
  WalSettings settings = small_settings();
  settings.sync_each_append = true;
  WalService wal = open_service(backend, settings);
  auto synced = append_commit_record(wal, commit(1), false);
  ASSERT_TRUE(synced.has_value());
  EXPECT_TRUE(synced->synced);
  EXPECT_EQ(synced->unsynced_bytes, 0u);
  EXPECT_EQ(backend->calls(FaultBackend::Op::Sync), 1);
  EXPECT_EQ(wal.durable_sequence->load(), 1u);

  // A write group defers and covers its members with one sync outside the lock.
  ASSERT_TRUE(append_commit_record(wal, commit(2), true).has_value());
  ASSERT_TRUE(append_commit_record(wal, commit(3), true).has_value());
  // Deferral overrides sync_each_append: two more records are in, yet the count is still the one
  // from commit 1.
  EXPECT_EQ(backend->calls(FaultBackend::Op::Sync), 1);
  // The ticket captures what is outstanding at this moment. Commit 1 was synced by its own append,
  // so two records remain, while append_sequence counts all three.
  auto ticket = flush_wal_appends(wal);
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(ticket->unsynced_records, 2u);
  EXPECT_EQ(ticket->append_sequence, 3u);
  // The sync needs only the ticket, not the service, which is what lets it run outside the
  // writer's lock. Completing is the separate step that updates the service, so it must follow a
  // sync that succeeded: it moves durable_sequence to 3.
  ASSERT_TRUE(sync_wal_ticket(*ticket).has_value());
  complete_wal_sync_ticket(wal, *ticket);
  EXPECT_EQ(backend->calls(FaultBackend::Op::Sync), 2);
  EXPECT_EQ(wal.unsynced_records, 0u);
  EXPECT_EQ(wal.durable_sequence->load(), 3u);
}

TEST(WalWriter, StandardModeHandsAGroupToTheBackendInOneWriteAndDefersOnlyTheSync) {
  auto backend = std::make_shared<FaultBackend>(appending_backend());
  WalService wal = buffering_service(backend);

  for (std::uint64_t v = 1; v <= 4; ++v) ASSERT_TRUE(append_commit_record(wal, commit(v), false).has_value());
  EXPECT_EQ(backend->calls(FaultBackend::Op::Append), 0);
  // inner() reads the wrapped backend directly. Only the header is there, so the four accepted
  // records exist in memory alone until the flush.
  EXPECT_EQ(backend->inner().object_metadata(segment_name(1))->size_bytes, kWalSegmentHeaderLen);
  // The group ends: one write of all four envelopes.
  auto ticket = flush_wal_appends(wal);
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(backend->calls(FaultBackend::Op::Append), 1);
  // Once the buffer is out, the object's size and append_offset agree again; the next append
  // relies on that match.
  EXPECT_EQ(backend->inner().object_metadata(segment_name(1))->size_bytes, wal.append_offset);
  EXPECT_EQ(backend->calls(FaultBackend::Op::Sync), 0);

  // The fsync waits for the timer: due once the oldest unsynced append is
  // one interval old, and not before.
  const auto deadline = wal_sync_deadline(wal);
  ASSERT_TRUE(deadline.has_value());
  // Both checks take the time as an argument, which pins the boundary to the exact millisecond:
  // the deadline itself counts as due.
  EXPECT_FALSE(wal_sync_due(wal, *deadline - std::chrono::milliseconds(1)));
  EXPECT_TRUE(wal_sync_due(wal, *deadline));
  ASSERT_TRUE(sync_wal_writer(wal).has_value());
  EXPECT_EQ(backend->calls(FaultBackend::Op::Sync), 1);
  // With nothing unsynced there is no oldest append to date a deadline from, so the timer has
  // nothing to wait for.
  EXPECT_FALSE(wal_sync_deadline(wal).has_value());
  EXPECT_EQ(wal.durable_sequence->load(), 4u);
}

// Completing a ticket must not simply subtract its count or overwrite the sequence. Here the late
// ticket covers 1 record up to sequence 1; subtracting would take the one unsynced record (commit
// 3) to 0 and drop its deadline, and overwriting would move durable_sequence back from 2 to 1.
TEST(WalWriter, TicketsCompletingOutOfOrderNeverHideUnsyncedAppends) {
  auto backend = appending_backend();
  WalService wal = open_service(backend, small_settings(1 << 20));
  ASSERT_TRUE(append_commit_record(wal, commit(1), true).has_value());
  auto first = flush_wal_appends(wal);  // group A captures its ticket
  ASSERT_TRUE(append_commit_record(wal, commit(2), true).has_value());
  auto second = flush_wal_appends(wal);  // group B covers both
  ASSERT_TRUE(first && second);
  // Tickets are completed here without a real sync, since only the bookkeeping is under test;
  // completing does not itself check that the bytes were synced.
  complete_wal_sync_ticket(wal, *second);
  EXPECT_EQ(wal.unsynced_records, 0u);
  ASSERT_TRUE(append_commit_record(wal, commit(3), true).has_value());  // group C, not yet synced
  complete_wal_sync_ticket(wal, *first);                               // A finishes late
  EXPECT_EQ(wal.durable_sequence->load(), 2u);
  EXPECT_EQ(wal.unsynced_records, 1u);
  EXPECT_TRUE(wal_sync_deadline(wal).has_value());
}

TEST(WalWriter, BufferFlushesAtItsLimitAndAtTheInterval) {
  auto backend = std::make_shared<FaultBackend>(appending_backend());
  backend->no_append_handles();
  const std::uint64_t env = envelope_of(commit(1)).size();
  WalSettings settings = small_settings(1 << 20);
  // The limit is exactly three envelopes, so the third append reaches it without passing it and
  // must still trigger the write. The one-hour interval keeps age from causing a flush first.
  settings.append_buffer_bytes = env * 3;
  settings.append_flush_interval = std::chrono::hours(1);
  WalService wal = open_service(backend, settings);
  ASSERT_TRUE(append_commit_record(wal, commit(1), false).has_value());
  ASSERT_TRUE(append_commit_record(wal, commit(2), false).has_value());
  EXPECT_EQ(backend->calls(FaultBackend::Op::Append), 0);
  ASSERT_TRUE(append_commit_record(wal, commit(3), false).has_value());
  EXPECT_EQ(backend->calls(FaultBackend::Op::Append), 1);
  EXPECT_TRUE(wal.append_buffer.empty());

  ASSERT_TRUE(append_commit_record(wal, commit(4), false).has_value());
  // Commit 4 is far younger than an hour, so this call succeeds without writing. Success therefore
  // does not mean that the buffer is empty.
  ASSERT_TRUE(flush_wal_if_interval_passed(wal, WalClock::now()).has_value());
  EXPECT_EQ(wal.append_buffer.size(), env);
  ASSERT_TRUE(flush_wal_if_interval_passed(wal, WalClock::now() + std::chrono::hours(2)).has_value());
  EXPECT_TRUE(wal.append_buffer.empty());
  EXPECT_EQ(replayed_versions(wal), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST(WalWriter, RotatesBeforeAnAppendThatWouldPassTheSegmentSize) {
  auto backend = appending_backend();
  const std::uint64_t env = envelope_of(commit(1)).size();
  // Room for exactly two envelopes after the header.
  WalService wal = open_service(backend, small_settings(std::max<std::uint64_t>(1024, kWalSegmentHeaderLen + 2 * env)));
  // Derived from the size in force, because the 1024-byte minimum can win. With an envelope of 100
  // bytes, 36 + 200 = 236 is raised to 1024, and (1024 - 36) / 100 = 9 records fit.
  const std::uint64_t per_segment = (wal.segment_size - kWalSegmentHeaderLen) / env;
  for (std::uint64_t v = 1; v <= per_segment; ++v) {
    ASSERT_EQ(append_commit_record(wal, commit(v), false)->segment_id, 1u);
  }
  EXPECT_FALSE(backend->object_metadata(wal_watermark_object_name()).has_value());
  // One more envelope would cross the end of segment 1, so the writer switches first and the
  // record starts right after the new header. A record is not split across segments.
  auto rotated = append_commit_record(wal, commit(per_segment + 1), false);
  ASSERT_TRUE(rotated.has_value());
  EXPECT_EQ(rotated->segment_id, 2u);
  EXPECT_EQ(rotated->offset, kWalSegmentHeaderLen);
  EXPECT_EQ(wal.active_segment_id, 2u);
  // The rotation prepared segment 2 itself and left segment 1 to the next
  // sync, which writes the watermark naming its last commit.
  EXPECT_EQ(wal.durable_sequence->load(), 0u);
  ASSERT_EQ(wal.pending_seals.size(), 1u);
  EXPECT_FALSE(backend->object_metadata(wal_watermark_object_name()).has_value());
  // The stats describe the active segment only and start afresh at rotation, so the minimum is the
  // first version in segment 2.
  EXPECT_EQ(wal.stats.min_commit_version, per_segment + 1);
  EXPECT_EQ(replayed_versions(wal).size(), per_segment + 1);
  ASSERT_TRUE(sync_wal_at_close(wal).has_value());
  // The close handles the pending seal and also covers the active segment, so the watermark names
  // the last commit overall, not the last one in segment 1.
  EXPECT_EQ(*load_wal_watermark(*backend), std::optional<std::uint64_t>(per_segment + 1));
  EXPECT_TRUE(wal.pending_seals.empty());
}

TEST(WalWriter, RecordTooLargeForTheSegmentIsRefusedBeforeAnyWrite) {
  auto backend = appending_backend();
  WalService wal = open_service(backend, small_settings(1024));
  WalCommit big = commit(1, 1);
  // Measured first, so the row value can be padded by the exact shortfall. The target is 1024 - 36
  // = 988 bytes, and the assertion below confirms that padding grew the envelope byte for byte.
  const std::uint64_t base = envelope_of(big).size();
  // An envelope of exactly segment_size - 36 bytes fits an empty segment.
  big.rows[0].value.resize(big.rows[0].value.size() + (1024 - kWalSegmentHeaderLen - base), 'z');
  ASSERT_EQ(envelope_of(big).size(), 1024 - kWalSegmentHeaderLen);
  ASSERT_TRUE(append_commit_record(wal, big, false).has_value());
  // Filling the segment to its last byte is allowed: the limit is inclusive.
  EXPECT_EQ(wal.append_offset, 1024u);

  WalCommit bigger = commit(2, 1);
  // One byte more makes the envelope 989 bytes, which not even an empty segment could hold.
  // Rotating would not help, so the writer must refuse.
  bigger.rows[0].value.resize(big.rows[0].value.size() + 1, 'z');
  auto refused = append_commit_record(wal, bigger, false);
  ASSERT_FALSE(refused.has_value());
  const auto* too_large = refused.error().get_if<WalServiceError::RecordTooLarge>();
  ASSERT_NE(too_large, nullptr);
  EXPECT_EQ(too_large->bytes, 1024 - kWalSegmentHeaderLen + 1);
  // The refusal comes before rotation and counting: segment 1 was full, yet it stays active and
  // the sequence still stands at 1.
  EXPECT_EQ(wal.active_segment_id, 1u);
  EXPECT_EQ(wal.append_sequence, 1u);
}

TEST(WalWriter, ResumesTheLargerOfManifestAndListedSegment) {
  const DatabaseId db = database(1);
  struct Case {
    std::vector<std::uint64_t> listed;
    std::uint64_t manifest;
    std::uint64_t resumed;
  };
  // In order: the listing is ahead of the manifest (5 over 3), the manifest is ahead (3 over 2, so
  // segment 3 is created), nothing is listed, and a lone segment 7 beats manifest 2.
  const Case cases[] = {{{1, 2, 3, 4, 5}, 3, 5}, {{1, 2}, 3, 3}, {{}, 1, 1}, {{7}, 2, 7}};
  for (const Case& c : cases) {
    auto backend = appending_backend();
    for (std::uint64_t id : c.listed) {
      // Each stored segment holds a single commit, version id * 10, so a commit count of 1 after
      // opening shows that the stats were rebuilt from the resumed segment alone.
      backend->write_object(segment_name(id), segment_bytes(id, db, {commit(id * 10)}));
    }
    WalService wal = open_service(backend, small_settings(), c.manifest, db);
    EXPECT_EQ(wal.active_segment_id, c.resumed);
    ASSERT_TRUE(backend->object_metadata(segment_name(c.resumed)).has_value());
    const bool listed = std::find(c.listed.begin(), c.listed.end(), c.resumed) != c.listed.end();
    EXPECT_EQ(wal.stats.commit_count, listed ? 1u : 0u);
    // Appends continue at the resumed segment's end.
    auto out = append_commit_record(wal, commit(1000), false);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->segment_id, c.resumed);
  }
}

TEST(WalWriter, OpenRefusals) {
  auto backend = appending_backend();
  const DatabaseId db = database(1);
  // 1023 and 1024 straddle the smallest accepted segment size.
  WalSettings s = small_settings(1023);
  EXPECT_TRUE(open_wal_service(backend, db, 1, s).error().is<WalServiceError::InvalidConfig>());
  s = small_settings(1024);
  EXPECT_TRUE(open_wal_service(backend, db, 1, s).has_value());
  // Codec ids are matched case-sensitively: the upper-case form is refused, while the lower-case
  // one below gets past the config check to the segment id error.
  s.codec_id = "IDENTITY";
  EXPECT_EQ(open_wal_service(backend, db, 1, s).error().message(), "invalid WAL config field codec_id");
  s.codec_id = "identity";
  EXPECT_EQ(open_wal_service(backend, db, 0, s).error().message(), "WAL segment id 0 is invalid");

  // A backend without append support is turned away at open, before a writer exists that could
  // fail on its first commit.
  auto plain = std::make_shared<MemoryBackend>();
  auto missing = open_wal_service(plain, db, 1, s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().get_if<WalServiceError::UnsupportedCapability>()->capability,
            BackendCapability::AppendObject);

  // A segment written by another database is not resumed.
  auto foreign = appending_backend();
  foreign->write_object(segment_name(1), segment_bytes(1, database(9), {commit(1)}));
  EXPECT_TRUE(open_wal_service(foreign, db, 1, s).error().is<WalServiceError::DatabaseMismatch>());
}

TEST(WalWriter, VanishedActiveObjectHaltsTheWriter) {
  auto backend = appending_backend();
  WalService wal = open_service(backend, small_settings());
  ASSERT_TRUE(append_commit_record(wal, commit(1), false).has_value());
  // The writer is not told about the deletion; it finds out at the next sync, which must fail
  // because commit 1 is gone.
  ASSERT_TRUE(backend->delete_object(segment_name(1)).has_value());
  auto sync = sync_wal_writer(wal);
  ASSERT_FALSE(sync.has_value());
  EXPECT_EQ(sync.error().message(),
            "active WAL segment 1 vanished under a live writer; the log cannot be synced again");
  EXPECT_TRUE(wal.active_object_lost);
  // Even once the object is back, the halted writer stays halted.
  backend->write_object(segment_name(1), encode_wal_segment_header(1, database(1)));
  EXPECT_TRUE(append_commit_record(wal, commit(2), false).error().is<WalServiceError::ActiveObjectLost>());
}

TEST(WalWriter, FailedDirectAppendIsNotCountedAndTheNextAppendChecksTheSize) {
  auto backend = std::make_shared<FaultBackend>(appending_backend());
  backend->no_append_handles();
  WalService wal = open_service(backend, small_settings());
  ASSERT_TRUE(append_commit_record(wal, commit(1), false).has_value());
  const std::uint64_t offset = wal.append_offset;
  backend->fail(FaultBackend::Op::Append, BackendError(BackendErrorKind::NoSpace, "disk full"));
  auto failed = append_commit_record(wal, commit(2), false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "failed to append WAL record at wal/0000000000000001: disk full");
  // Offset and sequence move only after the write succeeds. Had they moved here, the next record
  // would be placed after bytes that were never stored.
  EXPECT_EQ(wal.append_offset, offset);
  EXPECT_EQ(wal.append_sequence, 1u);

  // Bytes that reached the object behind the writer's back are noticed.
  backend->inner().append_object(segment_name(1), bytes_of("junk"));
  auto noticed = append_commit_record(wal, commit(3), false);
  ASSERT_FALSE(noticed.has_value());
  EXPECT_TRUE(noticed.error().is<WalServiceError::UnexpectedAppendOffset>()) << noticed.error().message();
}

TEST(WalWriter, FailedFlushKeepsTheBufferForTheNextFlush) {
  auto backend = std::make_shared<FaultBackend>(appending_backend());
  backend->no_append_handles();
  WalSettings settings = small_settings(1 << 20);
  settings.append_buffer_bytes = 1 << 20;
  WalService wal = open_service(backend, settings);
  ASSERT_TRUE(append_commit_record(wal, commit(1), false).has_value());
  // The injected failure hits one call only, so the sync below can succeed where this flush did
  // not.
  backend->fail(FaultBackend::Op::Append, BackendError(BackendErrorKind::Interrupted, "interrupted"));
  EXPECT_FALSE(flush_wal_appends(wal).has_value());
  EXPECT_FALSE(wal.append_buffer.empty());
  // The sync writes out the kept buffer before syncing. Replay then shows version 1 exactly once:
  // it was neither lost with the failed flush nor written twice.
  ASSERT_TRUE(sync_wal_writer(wal).has_value());
  EXPECT_EQ(replayed_versions(wal), (std::vector<std::uint64_t>{1}));
}

// A commit outside any group appends and writes out in one call: each record
// reaches the backend at once and nothing stays buffered; a write that fails
// leaves the record buffered and dated, as a failed flush would, for the
// timer's flush of old buffers to write.
TEST(WalWriter, WrittenAppendHandsEachRecordOverAtOnceAndKeepsAFailedOneForTheNextFlush) {
  auto backend = std::make_shared<FaultBackend>(appending_backend());
  WalService wal = buffering_service(backend);

  for (std::uint64_t v = 1; v <= 2; ++v) {
    const WalCommit c = commit(v);
    // The result has two parts because they can fail separately: appended says whether the record
    // was accepted, written whether its bytes reached the backend.
    WalWrittenAppend done = append_commit_record_written(wal, wal_commit_ref(c));
    ASSERT_TRUE(done.appended.has_value()) << done.appended.error().message();
    ASSERT_TRUE(done.written.has_value()) << done.written.error().message();
    EXPECT_FALSE(done.appended->synced);
    // The 1 MiB buffer is nowhere near full, so a count equal to v shows that this call writes at
    // once and does not wait for the limit.
    EXPECT_EQ(backend->calls(FaultBackend::Op::Append), static_cast<int>(v));
    EXPECT_TRUE(wal.append_buffer.empty());
    EXPECT_FALSE(wal.first_buffered_at.has_value());
    EXPECT_EQ(backend->inner().object_metadata(segment_name(1))->size_bytes, wal.append_offset);
  }
  // The sync still waits for the timer, dated from the first unsynced record.
  EXPECT_EQ(backend->calls(FaultBackend::Op::Sync), 0);
  EXPECT_EQ(wal.unsynced_records, 2u);
  ASSERT_TRUE(wal.first_unsynced_at.has_value());
  EXPECT_TRUE(wal_sync_deadline(wal).has_value());

  backend->fail(FaultBackend::Op::Append, BackendError(BackendErrorKind::Interrupted, "interrupted"));
  const WalCommit third = commit(3);
  WalWrittenAppend failed = append_commit_record_written(wal, wal_commit_ref(third));
  // Accepted but not written: the record already has its place in the log, so the caller must not
  // append it again. The later flush writes it, and replay shows version 3 once.
  ASSERT_TRUE(failed.appended.has_value());
  ASSERT_FALSE(failed.written.has_value());
  const auto* cause = failed.written.error().get_if<WalServiceError::Backend>();
  ASSERT_NE(cause, nullptr) << failed.written.error().message();
  EXPECT_EQ(cause->operation, WalOperation::Flush);
  EXPECT_FALSE(wal.append_buffer.empty());
  ASSERT_TRUE(wal.first_buffered_at.has_value());
  // Exactly one interval after the buffering time already counts as passed, so no margin is added.
  ASSERT_TRUE(flush_wal_if_interval_passed(wal, *wal.first_buffered_at + wal.append_flush_interval).has_value());
  EXPECT_TRUE(wal.append_buffer.empty());
  EXPECT_EQ(replayed_versions(wal), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(WalWriter, CloseSyncsAndWritesTheWatermarkOnlyWhenItAdvances) {
  auto backend = appending_backend();
  {
    WalService wal = open_service(backend, small_settings());
    // Closing with no commits writes no watermark, as there is no version to name.
    ASSERT_TRUE(sync_wal_at_close(wal).has_value());
    EXPECT_FALSE(backend->object_metadata(wal_watermark_object_name()).has_value());
  }
  WalService wal = open_service(backend, small_settings());
  ASSERT_TRUE(append_commit_record(wal, commit(12), false).has_value());
  ASSERT_TRUE(sync_wal_at_close(wal).has_value());
  EXPECT_EQ(*load_wal_watermark(*backend), std::optional<std::uint64_t>(12));
  // The watermark holds a commit version (12), while durable_sequence counts appends by this
  // writer (1). The two are not interchangeable.
  EXPECT_EQ(wal.durable_sequence->load(), 1u);

  // Reopening takes last_watermark from the stored object and rebuilds the stats from the segment,
  // so both survive without the first writer.
  WalService reopened = open_service(backend, small_settings());
  EXPECT_EQ(reopened.last_watermark, std::optional<std::uint64_t>(12));
  EXPECT_EQ(reopened.stats.max_commit_version, 12u);
}

// Covered means that the given version is at or above the segment's highest commit: for a segment
// ending at 50, 49 leaves it active and 50 seals it and moves on to segment 2. An empty segment
// stays active even at 100.
TEST(WalWriter, SealsTheActiveSegmentOnlyWhenCovered) {
  auto backend = appending_backend();
  WalService wal = open_service(backend, small_settings());
  ASSERT_TRUE(seal_active_segment_if_covered(wal, 100).has_value());
  EXPECT_EQ(wal.active_segment_id, 1u);  // no commits: nothing to seal
  ASSERT_TRUE(append_commit_record(wal, commit(50), false).has_value());
  ASSERT_TRUE(seal_active_segment_if_covered(wal, 49).has_value());
  EXPECT_EQ(wal.active_segment_id, 1u);
  ASSERT_TRUE(seal_active_segment_if_covered(wal, 50).has_value());
  EXPECT_EQ(wal.active_segment_id, 2u);
}

}  // namespace
}  // namespace velmor::storage

namespace velmor::storage {
namespace {

TEST(MemoryBackendAppendingMode, OffersDurablePathsOnlyWhenAsked) {
  using namespace wal_test;
  const ObjectName name = segment_name(1);
  auto plain = std::make_shared<MemoryBackend>();
  EXPECT_EQ(plain->capabilities(), 0x3Fu);
  EXPECT_EQ(plain->publish_object(name, bytes_of("a"), PublishMode::Create).error().kind(), PublishErrorKind::Unsupported);
  EXPECT_EQ(plain->append_object(name, bytes_of("a")).error().kind(), BackendErrorKind::UnsupportedOperation);
  // A backend without handles reports success with a null handle, not an error, so callers must
  // check both the result and the pointer, as is done further down.
  EXPECT_EQ(plain->open_append(name, 0)->get(), nullptr);

  auto backend = appending_backend();
  EXPECT_EQ(backend->capabilities(), 0xA7Fu);
  // Append does not create the object. It has to be published first, and Create refuses a name
  // that already exists, so a segment cannot be overwritten by accident.
  EXPECT_EQ(backend->append_object(name, bytes_of("a")).error().kind(), BackendErrorKind::NotFound);
  auto created = backend->publish_object(name, bytes_of("head"), PublishMode::Create);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->durability, PublishDurability::Durable);
  EXPECT_EQ(backend->publish_object(name, bytes_of("x"), PublishMode::Create).error().kind(),
            PublishErrorKind::PreconditionFailed);

  // The handle is opened at 4, the length of "head". Two bytes then take it from position 4 to 6.
  auto appender = backend->open_append(name, 4);
  ASSERT_TRUE(appender.has_value() && *appender);
  auto appended = (*appender)->append(bytes_of("12"));
  ASSERT_TRUE(appended.has_value());
  EXPECT_EQ(appended->position_before, 4u);
  EXPECT_EQ(appended->position_after, 6u);
  // Bytes added behind the handle's back make it refuse rather than misplace.
  ASSERT_TRUE(backend->append_object(name, bytes_of("3")).has_value());
  // The handle expects the end at 6, but the direct append of "3" moved it to 7. The refusal
  // leaves the object untouched, so "4" is missing from the contents below, and the handle can
  // still sync.
  EXPECT_FALSE((*appender)->append(bytes_of("4")).has_value());
  EXPECT_EQ(*backend->read_object(name), bytes_of("head123"));
  EXPECT_TRUE((*appender)->sync().has_value());
  EXPECT_EQ(backend->delete_object(name)->durability, PublishDurability::Durable);
  EXPECT_EQ(backend->durable_sync(name).error().kind(), BackendErrorKind::NotFound);
}

}  // namespace
}  // namespace velmor::storage
