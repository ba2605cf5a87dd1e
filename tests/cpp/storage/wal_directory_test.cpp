/*
 * Runs the write-ahead log against real files in a temporary directory and checks what it reports
 * after a close, a torn write, a damaged byte, or a segment file removed or replaced. Each test
 * opens a service through the fixture, appends commits, then flushes or syncs, and may change the
 * segment file by path while the service still holds it. Flushing yields a ticket, syncing the
 * ticket touches the file, and completing it updates the service, in that order. Reading back goes
 * through one scan helper that collects commit versions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "directory_test_support.h"
#include "storage/wal/wal_open.h"
#include "storage/wal/wal_scan.h"
#include "storage/wal/wal_watermark.h"
#include "wal_test_support.h"

namespace velmor::storage {
namespace {

using namespace wal_test;

const DatabaseId kDirectoryDb = database(4);

class WalOverDirectory : public TemporaryDirectoryTest {
 protected:
  void SetUp() override {
    TemporaryDirectoryTest::SetUp();
    std::filesystem::create_directories(root_);
  }

  // The 2048 default is small enough for 40 two-row commits to rotate more than once; tests that
  // need everything in segment 1 pass 1 << 20 instead. An ASSERT_ macro cannot be used here
  // because the function returns a value.
  WalService open(std::uint64_t manifest_segment = 1, WalSettings settings = small_settings(2048)) {
    auto service = open_wal_service(backend_, kDirectoryDb, manifest_segment, settings);
    EXPECT_TRUE(service.has_value()) << service.error().message();
    return std::move(*service);
  }

  // Drops the leading "wal/" of the object name and adds the file suffix, so segment 1 becomes
  // wal/0000000000000001.object@ under root_.
  std::filesystem::path segment_file(std::uint64_t id) const {
    return root_ / "wal" / (segment_name(id).text().substr(4) + ".object@");
  }

  // The result has three outcomes: an error when the scan fails, an empty optional when the log
  // ends on a whole record, and a WalTornTail when it ends in a partial one. The visitor never
  // stops early, so versions holds every commit the scan reached.
  std::expected<std::optional<WalTornTail>, WalServiceError> scan(const WalService& wal,
                                                                  std::vector<std::uint64_t>& versions) {
    versions.clear();
    return scan_wal_segments(wal, 0, [&](DecodedWalRecord& r) -> std::expected<WalVisit, WalServiceError> {
      versions.push_back(r.commit_version);
      return WalVisit::Continue;
    });
  }
};

TEST_F(WalOverDirectory, CommitsSurviveCloseAndReopenAcrossRotations) {
  {
    WalService wal = open();
    for (std::uint64_t v = 1; v <= 40; ++v) ASSERT_TRUE(append_commit_record(wal, commit(v, 2), false).has_value());
    EXPECT_GT(wal.active_segment_id, 2u);
    ASSERT_TRUE(sync_wal_at_close(wal).has_value());
  }
  EXPECT_TRUE(std::filesystem::exists(segment_file(1)));
  // Segment 1 is passed again although the writer had moved past 2, so the open itself has to find
  // the later segments.
  WalService wal = open();
  EXPECT_EQ(wal.last_watermark, std::optional<std::uint64_t>(40));
  // The next append must start exactly at the file's end; a lower offset would overwrite records
  // and a higher one would leave a gap.
  EXPECT_EQ(wal.append_offset, std::filesystem::file_size(segment_file(wal.active_segment_id)));
  ASSERT_TRUE(check_wal_segment_contiguity(*backend_).has_value());
  std::vector<std::uint64_t> versions;
  auto tail = scan(wal, versions);
  ASSERT_TRUE(tail.has_value()) << tail.error().message();
  EXPECT_FALSE(tail->has_value());
  ASSERT_EQ(versions.size(), 40u);
  EXPECT_EQ(versions.back(), 40u);
  // New commits continue in the resumed segment.
  ASSERT_TRUE(append_commit_record(wal, commit(41), false).has_value());
  ASSERT_TRUE(sync_wal_writer(wal).has_value());
  ASSERT_TRUE(scan(wal, versions).has_value());
  EXPECT_EQ(versions.back(), 41u);
}

TEST_F(WalOverDirectory, StandardGroupReachesTheFileBeforeAnySync) {
  WalSettings settings = small_settings(1 << 20);
  // Three small commits fit in this buffer with room to spare, so the file size checked below
  // depends on the flush, not on a full buffer.
  settings.append_buffer_bytes = 1 << 20;
  WalService wal = open(1, settings);
  for (std::uint64_t v = 1; v <= 3; ++v) ASSERT_TRUE(append_commit_record(wal, commit(v), false).has_value());
  ASSERT_TRUE(flush_wal_appends(wal).has_value());
  // A killed process leaves the file as it is now: every acknowledged commit is in it.
  EXPECT_EQ(std::filesystem::file_size(segment_file(1)), wal.append_offset);
  // Flushing hands bytes to the file but does not count them as durable.
  EXPECT_GT(wal.unsynced_records, 0u);
  auto ticket = flush_wal_appends(wal);
  ASSERT_TRUE(sync_wal_ticket(*ticket).has_value());
  // sync_wal_ticket sees only the ticket, so the service learns of the finished sync here;
  // durable_sequence is read after this step.
  complete_wal_sync_ticket(wal, *ticket);
  EXPECT_EQ(wal.durable_sequence->load(), 3u);
}

TEST_F(WalOverDirectory, TornTailIsCutAndAFlippedByteIsRefused) {
  {
    WalService wal = open(1, small_settings(1 << 20));
    for (std::uint64_t v = 1; v <= 5; ++v) ASSERT_TRUE(append_commit_record(wal, commit(v), false).has_value());
    ASSERT_TRUE(sync_wal_at_close(wal).has_value());
  }
  const auto valid_size = std::filesystem::file_size(segment_file(1));
  const std::string intact = read_file(segment_file(1));
  const Bytes partial = envelope_of(commit(6));
  {
    std::ofstream out(segment_file(1), std::ios::binary | std::ios::app);
    // Half an envelope stands for a write cut off partway.
    out.write(reinterpret_cast<const char*>(partial.data()), static_cast<std::streamsize>(partial.size() / 2));
  }
  {
    WalService wal = open(1, small_settings(1 << 20));
    // The file is longer than this: the open placed the offset after the last whole record, not at
    // the file's end.
    EXPECT_EQ(wal.append_offset, valid_size);
    std::vector<std::uint64_t> versions;
    auto tail = scan(wal, versions);
    ASSERT_TRUE(tail.has_value() && tail->has_value());
    EXPECT_EQ(versions.size(), 5u);
    // The scan only reports the tail; this call shortens the file. It runs before the next append
    // so that commit 6 lands where the torn half began.
    ASSERT_TRUE(repair_wal_torn_tail(wal, **tail).has_value());
    EXPECT_EQ(std::filesystem::file_size(segment_file(1)), valid_size);
    ASSERT_TRUE(append_commit_record(wal, commit(6), false).has_value());
    ASSERT_TRUE(sync_wal_at_close(wal).has_value());
  }

  // One byte flipped in the middle of the log: the scan fails, and the
  // object is left exactly as it was.
  std::string damaged = read_file(segment_file(1));
  // Halfway through six commits, whole records still follow the damage, so it cannot pass for a
  // torn tail.
  const std::size_t middle = damaged.size() / 2;
  damaged[middle] = static_cast<char>(damaged[middle] ^ 0x20);
  std::filesystem::remove(segment_file(1));
  write_file(segment_file(1), damaged);
  // Filled in by hand rather than opened, so the byte comparison below tests the scan alone, with
  // no open or repair in between.
  WalService view;
  view.backend = backend_;
  view.database_id = kDirectoryDb;
  std::vector<std::uint64_t> versions;
  auto refused = scan(view, versions);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<WalServiceError::Format>()) << refused.error().message();
  EXPECT_EQ(read_file(segment_file(1)), damaged);
  EXPECT_NE(intact, damaged);
}

TEST_F(WalOverDirectory, SegmentUnlinkedUnderTheWriterHaltsIt) {
  WalService wal = open(1, small_settings(1 << 20));
  ASSERT_TRUE(append_commit_record(wal, commit(1), false).has_value());
  ASSERT_NE(wal.appender, nullptr);
  // On POSIX this removes only the name; the appender's open file stays writable, which is why the
  // loss shows at the sync and not at the next append.
  std::filesystem::remove(segment_file(1));
  ASSERT_TRUE(append_commit_record(wal, commit(2), false).has_value());  // still lands in the open file
  auto sync = sync_wal_writer(wal);
  ASSERT_FALSE(sync.has_value());
  EXPECT_TRUE(sync.error().is<WalServiceError::ActiveObjectLost>()) << sync.error().message();
  // The failed sync leaves the writer halted: later appends get the same error.
  EXPECT_TRUE(append_commit_record(wal, commit(3), false).error().is<WalServiceError::ActiveObjectLost>());
}

TEST_F(WalOverDirectory, CoveringSyncOfAnUnlinkedSegmentReportsItLost) {
  WalService wal = open(1, small_settings(1 << 20));
  ASSERT_TRUE(append_commit_record(wal, commit(1), true).has_value());
  auto ticket = flush_wal_appends(wal);
  ASSERT_TRUE(ticket.has_value());
  ASSERT_NE(ticket->sync_handle, nullptr);  // the kept handle, not a lookup by name
  // The ticket already exists, so only sync_wal_ticket can notice the loss.
  std::filesystem::remove(segment_file(1));
  auto synced = sync_wal_ticket(*ticket);
  ASSERT_FALSE(synced.has_value());
  EXPECT_TRUE(synced.error().is<WalServiceError::ActiveObjectLost>()) << synced.error().message();
}

TEST_F(WalOverDirectory, CoveringSyncsShareOneHandleAndNoticeAReplacedSegment) {
  WalService wal = open(1, small_settings(1 << 20));
  ASSERT_TRUE(append_commit_record(wal, commit(1), true).has_value());
  auto first = flush_wal_appends(wal);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(sync_wal_ticket(*first).has_value());
  ASSERT_TRUE(append_commit_record(wal, commit(2), true).has_value());
  auto second = flush_wal_appends(wal);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->sync_handle, second->sync_handle);
  // Another file renamed over the segment: the kept handle's file has no
  // name left, and its sync must not count as the log's.
  const auto other = segment_file(1).string() + ".other";
  // The copy has the same bytes under the same name after the rename, so a check of existence,
  // size or content would find nothing wrong; only the file's identity differs.
  std::filesystem::copy_file(segment_file(1), other);
  std::filesystem::rename(other, segment_file(1));
  auto synced = sync_wal_ticket(*second);
  ASSERT_FALSE(synced.has_value());
  EXPECT_TRUE(synced.error().is<WalServiceError::ActiveObjectLost>()) << synced.error().message();
}

}  // namespace
}  // namespace velmor::storage
