// Reserved space in the active WAL segment: the writer grows the segment
// ahead of its appends and fills the zeros (by writes in "always" mode,
// stores through a mapping in "standard" mode); sealed and closed segments
// end at their last record; a crash that leaves the zeros is no damage,
// while a cut-short append inside them is a torn tail and anything else
// still fails the scan.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "directory_test_support.h"
#include "forwarding_backend.h"
#include "storage/wal/wal_open.h"
#include "storage/wal/wal_scan.h"
#include "wal_test_support.h"

namespace velmor::storage {
namespace {

using namespace wal_test;

// Shared by open() and scan(), which have to agree on the id for the scan to accept the segments.
const DatabaseId kReservedDb = database(7);

// Settings that sync each append. Segments are 64 KiB, small enough for a test to fill several,
// and the reserving variant grows them 8 KiB at a time.
WalSettings settings(bool reserving) {
  WalSettings s;
  s.segment_size = 64 * 1024;
  s.sync_each_append = true;
  // Zero turns reservation off, which gives the plain writer whose files end at their last append
  // and serve as the reference.
  s.reserve_chunk_bytes = reserving ? 8 * 1024 : 0;
  return s;
}

// Works on real files, since the reserved zeros show in the size and bytes on disk. Tests write
// through a service, look at or change the file directly, and then scan it with a separate view.
class WalReservedSpace : public TemporaryDirectoryTest {
 protected:
  void SetUp() override {
    // The base class has to run first, because root_ is used on the next line.
    TemporaryDirectoryTest::SetUp();
    std::filesystem::create_directories(root_);
  }

  // Takes the backend as an argument so that a test can open a second log under another root, or
  // wrap the first backend. The overload below uses the fixture's own.
  static WalService open(BackendHandle backend, const WalSettings& s) {
    auto service = open_wal_service(std::move(backend), kReservedDb, 1, s);
    EXPECT_TRUE(service.has_value()) << service.error().message();
    return std::move(*service);
  }
  WalService open(bool reserving = true) { return open(backend_, settings(reserving)); }

  static std::filesystem::path segment_file(const std::filesystem::path& root, std::uint64_t id) {
    // Drops the leading "wal/" of the object name and adds the suffix the backend gives its files:
    // "wal/0000000000000001" becomes wal/0000000000000001.object@ under the root.
    return root / "wal" / (segment_name(id).text().substr(4) + ".object@");
  }
  // Asks the file system rather than the service, so reserved zeros behind the last record are
  // counted.
  std::uint64_t file_size(std::uint64_t id) const { return std::filesystem::file_size(segment_file(root_, id)); }

  // As with outcome, versions stays filled when the scan fails, up to the record before the
  // failure.
  struct Scanned {
    std::vector<std::uint64_t> versions;
    std::expected<std::optional<WalTornTail>, WalServiceError> outcome{std::nullopt};
  };
  // Builds its own view and leaves any open service alone, so it can run while a writer is active.
  // It sees only what has reached the file, not what still waits in an append buffer.
  Scanned scan() const {
    WalService view;
    view.backend = backend_;
    view.database_id = kReservedDb;
    Scanned out;
    out.outcome = scan_wal_segments(view, 0, [&](DecodedWalRecord& r) -> std::expected<WalVisit, WalServiceError> {
      out.versions.push_back(r.commit_version);
      return WalVisit::Continue;
    });
    return out;
  }


 public:
  // Public, like patch(), because the damage functions get a WalReservedSpace& and a derived test
  // cannot reach protected members through a reference to its base.
  std::string segment_text(std::uint64_t id) const { return read_file(segment_file(root_, id)); }
  void patch(std::uint64_t id, std::uint64_t offset, BytesView bytes) {
    // Opening for both input and output keeps the existing contents; output alone would empty the
    // file before the patch is written.
    std::fstream file(segment_file(root_, id), std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

// The process dies after its last append: nothing of the service runs any
// more (a dropped service would cut its reservation on the way out).
void die(WalService& wal) { wal.backend.reset(); }

// Both ends are included: range(1, 3) is 1, 2, 3. A last below first gives an empty list.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t v = first; v <= last; ++v) out.push_back(v);
  return out;
}

// Feeds the same commits to a reserving and a plain writer. Reservation must be visible while a
// segment is active and leave no trace once the segment is sealed or closed.
TEST_F(WalReservedSpace, SealedAndClosedSegmentsMatchAppendedOnesByteForByte) {
  const std::filesystem::path plain_root = base_ / "plain";
  std::filesystem::create_directories(plain_root);
  BackendHandle plain_backend = std::make_shared<LocalBackend>(plain_root);
  WalService reserving = open();
  WalService plain = open(plain_backend, settings(false));
  for (std::uint64_t v = 1; v <= 150; ++v) {
    const WalCommit c = commit(v, 1, 1, 1000);
    ASSERT_TRUE(append_commit_record(reserving, c, false).has_value());
    ASSERT_TRUE(append_commit_record(plain, c, false).has_value());
    // While it is active, the segment is larger than its records, by whole
    // reservation blocks, and never larger than the segment size.
    const std::uint64_t size = file_size(reserving.active_segment_id);
    // The two are equal when nothing is reserved beyond the records, and then the size need not be
    // a multiple of the block.
    if (size != reserving.append_offset) {
      EXPECT_EQ(size % kWalReserveAlignment, 0u) << v;
      EXPECT_EQ(size, reserving.reserved_end) << v;
    }
    EXPECT_GE(size, reserving.append_offset);
    // The reservation is capped at the segment size, even where another full chunk would go past
    // it.
    EXPECT_LE(size, reserving.segment_size);
    EXPECT_EQ(std::filesystem::file_size(segment_file(plain_root, plain.active_segment_id)), plain.append_offset);
  }
  // Makes sure that zeros are really there before the close, or the comparison after it would
  // prove nothing.
  EXPECT_NE(file_size(reserving.active_segment_id), reserving.append_offset);
  // At 1000 bytes each, 150 commits overflow two segments of 64 KiB, so at least two sealed ones
  // exist to compare.
  ASSERT_GE(reserving.active_segment_id, 3u);
  ASSERT_EQ(reserving.active_segment_id, plain.active_segment_id);
  for (std::uint64_t id = 1; id < reserving.active_segment_id; ++id) {
    EXPECT_EQ(read_file(segment_file(root_, id)), read_file(segment_file(plain_root, id))) << "sealed segment " << id;
  }
  // The close step cuts the reserved zeros off the active segment. Sealed segments lost theirs
  // when the writer moved on.
  ASSERT_TRUE(sync_wal_at_close(reserving).has_value());
  ASSERT_TRUE(sync_wal_at_close(plain).has_value());
  const std::uint64_t active = reserving.active_segment_id;
  EXPECT_EQ(read_file(segment_file(root_, active)), read_file(segment_file(plain_root, active)));
  EXPECT_EQ(scan().versions, range(1, 150));
}

TEST_F(WalReservedSpace, ZerosACrashLeftAreFilledByTheNextLifeWithoutATornTail) {
  std::uint64_t first_end = 0;
  {
    WalService wal = open();
    for (std::uint64_t v = 1; v <= 10; ++v) ASSERT_TRUE(append_commit_record(wal, commit(v), false).has_value());
    first_end = wal.append_offset;
    // Without this the service would cut its reservation as it leaves the block, and no zeros
    // would be left to find.
    die(wal);
  }
  // Confirms that the zeros outlived the writer, which the reopening below depends on.
  ASSERT_GT(file_size(1), first_end);
  {
    WalService wal = open();
    // The new writer goes on at the end of the records, not at the end of the file.
    EXPECT_EQ(wal.append_offset, first_end);
    // The zeros found in the file become the new writer's reservation, so it fills them before it
    // grows the segment.
    EXPECT_EQ(wal.reserved_end, file_size(1));
    auto scanned = scan();
    ASSERT_TRUE(scanned.outcome.has_value()) << scanned.outcome.error().message();
    // Zeros that begin right behind a whole record are unused space and not a torn tail, so no
    // repair is asked for.
    EXPECT_FALSE(scanned.outcome->has_value());
    EXPECT_EQ(scanned.versions, range(1, 10));
    for (std::uint64_t v = 11; v <= 15; ++v) ASSERT_TRUE(append_commit_record(wal, commit(v), false).has_value());
    die(wal);
  }
  std::uint64_t records_end = 0;
  {
    // A writer that does not reserve itself still fills what it found, and
    // a service dropped without its close step cuts the zeros on the way out.
    WalService wal = open(false);
    auto scanned = scan();
    ASSERT_TRUE(scanned.outcome.has_value()) << scanned.outcome.error().message();
    EXPECT_FALSE(scanned.outcome->has_value());
    EXPECT_EQ(scanned.versions, range(1, 15));
    ASSERT_TRUE(append_commit_record(wal, commit(16), false).has_value());
    // One more commit does not use up the old reservation, so zeros remain for the service to cut
    // as it is dropped.
    ASSERT_GT(file_size(1), wal.append_offset);
    records_end = wal.append_offset;
  }
  // The service has left its block without a close step, and the file now ends at its last record.
  EXPECT_EQ(file_size(1), records_end);
  EXPECT_EQ(scan().versions, range(1, 16));
}

// Damages the last record or the zeros behind it in ways a crash can and cannot cause. Bytes
// missing in whole sectors or from a boundary on count as an unfinished append; anything else
// fails the scan.
TEST_F(WalReservedSpace, DamageInsideTheZerosIsTornOnlyWhereACrashCouldHaveCutAnAppend) {
  enum class Expect { TornAtLastRecord, Corrupt };
  struct Case {
    const char* name;
    // Changes the segment; gets the last record's start and end.
    std::function<void(WalReservedSpace&, std::uint64_t, std::uint64_t)> damage;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"append cut at a page boundary inside the last record",
       [](WalReservedSpace& t, std::uint64_t start, std::uint64_t end) {
         // The first page boundary after the record's start. A start one and a half pages in gives
         // 2 pages, and a start exactly on a boundary gives the next one, so the front of the
         // record is kept.
         const std::uint64_t page = (start / kWalReserveAlignment + 1) * kWalReserveAlignment;
         ASSERT_LT(page + 8, end);
         t.patch(1, page, Bytes(end - page, 0));
       },
       Expect::TornAtLastRecord},
      {"a sector of the last write lost, a later one written (a power loss)",
       [](WalReservedSpace& t, std::uint64_t start, std::uint64_t end) {
         // Rounds start + 16 up to a sector boundary, so the 8-byte frame and at least 8 bytes of
         // the record stay in place before the hole.
         const std::uint64_t sector = (start + 16 + kWalSectorBytes - 1) / kWalSectorBytes * kWalSectorBytes;
         // The hole must end before the record does, so that written bytes follow it as they would
         // after a sector lost on its own.
         ASSERT_LT(sector + kWalSectorBytes, end);
         t.patch(1, sector, Bytes(kWalSectorBytes, 0));
       },
       Expect::TornAtLastRecord},
      {"append cut at a sector boundary that is not a page boundary",
       [](WalReservedSpace& t, std::uint64_t start, std::uint64_t end) {
         std::uint64_t sector = (start + 16 + kWalSectorBytes - 1) / kWalSectorBytes * kWalSectorBytes;
         // Moves off a page boundary, so the case shows that a cut at a mere sector boundary is
         // accepted too.
         if (sector % kWalReserveAlignment == 0) sector += kWalSectorBytes;
         ASSERT_LT(sector + 8, end);
         t.patch(1, sector, Bytes(end - sector, 0));
       },
       Expect::TornAtLastRecord},
      {"the sector holding the last record's start lost, later ones written",
       [](WalReservedSpace& t, std::uint64_t start, std::uint64_t end) {
         // The end of the sector in which the record starts. Clearing from the start up to here
         // takes the front of the envelope and leaves the earlier records and the later sectors.
         const std::uint64_t sector_end = (start / kWalSectorBytes + 1) * kWalSectorBytes;
         ASSERT_LT(sector_end + kWalSectorBytes, end);
         t.patch(1, start, Bytes(sector_end - start, 0));
       },
       Expect::TornAtLastRecord},
      {"garbage in the zeros after the last record",
       [](WalReservedSpace& t, std::uint64_t, std::uint64_t end) { t.patch(1, end + 50, Bytes{0x5a}); },
       Expect::Corrupt},
      {"a flipped byte in the last record",
       [](WalReservedSpace& t, std::uint64_t start, std::uint64_t) {
         const std::string bytes = t.segment_text(1);
         // Byte 20 lies past the 8-byte frame, so the length still holds and one bit of the record
         // is wrong. No sector is missing, so a cut append does not explain it.
         t.patch(1, start + 20, Bytes{static_cast<std::uint8_t>(bytes[start + 20] ^ 0x04)});
       },
       Expect::Corrupt},
      {"a zero length inside the written bytes",
       [](WalReservedSpace& t, std::uint64_t start, std::uint64_t) { t.patch(1, start, Bytes(8, 0)); },
       Expect::Corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an undamaged segment 1, so the directory is emptied and a new backend is
    // opened on it.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    backend_ = std::make_shared<LocalBackend>(root_);
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    {
      WalService wal = open();
      for (std::uint64_t v = 1; v <= 4; ++v) ASSERT_TRUE(append_commit_record(wal, commit(v), false).has_value());
      start = wal.append_offset;
      // A record of 6000 bytes is long enough to reach across the sector and page boundaries that
      // the cases look for; the four before it stay small.
      ASSERT_TRUE(append_commit_record(wal, commit(5, 1, 1, 6000), false).has_value());
      end = wal.append_offset;
      die(wal);
    }
    const std::uint64_t size = file_size(1);
    ASSERT_GT(size, end);
    c.damage(*this, start, end);
    auto scanned = scan();
    if (c.expect == Expect::Corrupt) {
      ASSERT_FALSE(scanned.outcome.has_value());
      // The error must come from the format of the bytes, not from the backend failing to read
      // them.
      EXPECT_TRUE(scanned.outcome.error().is<WalServiceError::Format>()) << scanned.outcome.error().message();
      continue;
    }
    ASSERT_TRUE(scanned.outcome.has_value()) << scanned.outcome.error().message();
    ASSERT_TRUE(scanned.outcome->has_value());
    // The tail reaches to the end of the file, not of the record, so a repair removes the reserved
    // zeros along with the damaged append.
    EXPECT_EQ(**scanned.outcome, (WalTornTail{1, start, size, false}));
    EXPECT_EQ(scanned.versions, range(1, 4));
    // The repair cuts the segment at its last whole record and the writer
    // appends there again.
    WalService wal = open();
    ASSERT_TRUE(repair_wal_torn_tail(wal, **scanned.outcome).has_value());
    // The cut lands where commit 5 began, and the new commit 5 is written at that same offset.
    EXPECT_EQ(file_size(1), start);
    ASSERT_TRUE(append_commit_record(wal, commit(5), false).has_value());
    ASSERT_TRUE(sync_wal_at_close(wal).has_value());
    EXPECT_EQ(scan().versions, range(1, 5));
  }
}

// Covers a log that ends in a segment which is not the last one. Zeros behind the records of
// segment 1 make the scan stop there, although segment 2 holds a whole commit.
TEST_F(WalReservedSpace, SealedSegmentWhoseCutWasLostEndsTheLogAtItsRecords) {
  std::uint64_t sealed_end = 0;
  {
    WalService wal = open();
    for (std::uint64_t v = 1; v <= 3; ++v) ASSERT_TRUE(append_commit_record(wal, commit(v), false).has_value());
    sealed_end = wal.append_offset;
    ASSERT_TRUE(seal_active_segment_if_covered(wal, 3).has_value());
    ASSERT_EQ(wal.active_segment_id, 2u);
    // Sealing has cut the reservation, so the zeros must be put back by hand below to stand for a
    // cut that never reached the disk.
    ASSERT_EQ(file_size(1), sealed_end);
    ASSERT_TRUE(append_commit_record(wal, commit(4), false).has_value());
    die(wal);
  }
  // The machine stopped before the cut of segment 1 reached the disk: it
  // still holds its reserved zeros, so commit 4 was never reported durable.
  std::filesystem::resize_file(segment_file(root_, 1), 2 * kWalReserveAlignment);
  auto scanned = scan();
  ASSERT_TRUE(scanned.outcome.has_value()) << scanned.outcome.error().message();
  ASSERT_TRUE(scanned.outcome->has_value());
  // The true in the last field sets this apart from the torn tails of an active segment, which
  // carry false and go through the other repair.
  EXPECT_EQ(**scanned.outcome, (WalTornTail{1, sealed_end, 2 * kWalReserveAlignment, true}));
  // Commit 4 lies whole in segment 2 but is not replayed: replay stops where the log ends.
  EXPECT_EQ(scanned.versions, range(1, 3));
  WalService wal = open();
  // This tail is in segment 1, while an ordinary torn-tail repair accepts only the active segment,
  // so a separate call deals with it.
  ASSERT_TRUE(repair_wal_early_end(wal, **scanned.outcome).has_value());
  EXPECT_EQ(file_size(1), sealed_end);
  auto repaired = scan();
  ASSERT_TRUE(repaired.outcome.has_value()) << repaired.outcome.error().message();
  EXPECT_FALSE(repaired.outcome->has_value());
  // The repair made the early end final: the scan now finds no tail, and commit 4 does not come
  // back.
  EXPECT_EQ(repaired.versions, range(1, 3));
}

// Append handles that cannot reserve (a full disk answers so).
class NoSpaceForReservations final : public testing::ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  // Kept on the backend and not on a handle, because a new handle is opened for each segment and
  // the test wants the total.
  int refusals = 0;

  std::expected<std::unique_ptr<ObjectAppender>, BackendError> open_append(const ObjectName& n,
                                                                           std::uint64_t start) override {
    auto inner = ForwardingBackend::open_append(n, start);
    // Errors and null handles go back as they are; only a real handle gets wrapped.
    if (!inner || !*inner) return inner;
    return std::unique_ptr<ObjectAppender>(std::make_unique<RefusingHandle>(std::move(*inner), refusals));
  }

 private:
  // Passes each operation on to the inner handle except reserve(), so appends, syncs and cuts
  // still reach the real file.
  class RefusingHandle final : public ObjectAppender {
   public:
    RefusingHandle(std::unique_ptr<ObjectAppender> inner, int& refusals) : inner_(std::move(inner)), refusals_(refusals) {}
    std::expected<Append, BackendError> append(BytesView bytes) override { return inner_->append(bytes); }
    std::expected<void, BackendError> sync() override { return inner_->sync(); }
    std::expected<Named, BackendError> still_named() override { return inner_->still_named(); }
    // Counts the call and refuses it without touching the inner handle, so the file does not grow.
    std::expected<void, BackendError> reserve(std::uint64_t, std::uint64_t, Space) override {
      ++refusals_;
      return std::unexpected(BackendError(BackendErrorKind::NoSpace, "No space left on device"));
    }
    std::expected<void, BackendError> cut(std::uint64_t size) override { return inner_->cut(size); }

   private:
    std::unique_ptr<ObjectAppender> inner_;
    // Refers to the counter inside the backend, so the backend has to outlive the handles it gave
    // out.
    int& refusals_;
  };
};

// Running out of space for a reservation must not fail a commit. Appends carry on by growing the
// file, and each is still synced.
TEST_F(WalReservedSpace, RefusedReservationFallsBackToAppendsThatGrowTheSegment) {
  auto backend = std::make_shared<NoSpaceForReservations>(backend_);
  {
    WalService wal = open(backend, settings(true));
    for (std::uint64_t v = 1; v <= 100; ++v) {
      auto appended = append_commit_record(wal, commit(v, 1, 1, 1000), false);
      ASSERT_TRUE(appended.has_value()) << appended.error().message();
      ASSERT_TRUE(appended->synced);
      // With no reservation the file ends exactly at the last append, in each segment.
      EXPECT_EQ(file_size(wal.active_segment_id), wal.append_offset);
    }
    // Each segment asks once and then grows by its appends.
    EXPECT_EQ(backend->refusals, static_cast<int>(wal.active_segment_id));
  }
  auto scanned = scan();
  ASSERT_TRUE(scanned.outcome.has_value()) << scanned.outcome.error().message();
  EXPECT_FALSE(scanned.outcome->has_value());
  EXPECT_EQ(scanned.versions, range(1, 100));
}

// "standard" mode: appends written into the reserved space, gathered in the
// append buffer and handed over a few at a time.
WalSettings reserved_settings() {
  // Unlike settings(), this does not ask for a sync on each append.
  WalSettings s;
  s.segment_size = 64 * 1024;
  s.reserve_chunk_bytes = 8 * 1024;
  // As large as a whole segment, so envelopes can gather here until a test hands them over with a
  // flush.
  s.append_buffer_bytes = 64 * 1024;
  return s;
}

TEST_F(WalReservedSpace, BufferedAppendsIntoReservedSpaceLeaveTheBytesPlainAppendsLeave) {
  const std::filesystem::path plain_root = base_ / "plain";
  std::filesystem::create_directories(plain_root);
  BackendHandle plain_backend = std::make_shared<LocalBackend>(plain_root);
  WalService reserved = open(backend_, reserved_settings());
  // The same syncs (none until close), so the same sync marks.
  WalSettings plain_settings = settings(false);
  // The reference writer must not sync more often than the reserved one: each extra sync would
  // leave a mark in the file and the bytes would differ.
  plain_settings.sync_each_append = false;
  WalService plain = open(plain_backend, plain_settings);
  for (std::uint64_t v = 1; v <= 150; ++v) {
    // The second argument runs through 2, 3, 1 as v grows, so envelopes of different sizes are
    // gathered together.
    const WalCommit c = commit(v, 1 + v % 3, 1, 700);
    ASSERT_TRUE(append_commit_record(reserved, c, false).has_value());
    ASSERT_TRUE(append_commit_record(plain, c, false).has_value());
    // Several envelopes go over in one hand-off now and then.
    if (v % 4 != 0) continue;
    // Hands the gathered envelopes to the file. Before this call the file may lack the latest
    // commits, so it is compared only afterwards.
    auto flushed = flush_wal_appends_position(reserved);
    ASSERT_TRUE(flushed.has_value()) << flushed.error().message();
    // What the reserved segment holds is what plain appends wrote.
    const std::uint64_t active = reserved.active_segment_id;
    ASSERT_EQ(active, plain.active_segment_id);
    // Compares up to the append offset alone, because behind it the reserved file still holds
    // zeros that the plain file lacks.
    EXPECT_EQ(segment_text(active).substr(0, reserved.append_offset),
              read_file(segment_file(plain_root, active)).substr(0, plain.append_offset))
        << v;
  }
  // Ensures that sealed segments exist, so the loop below has something to compare.
  ASSERT_GE(reserved.active_segment_id, 3u);
  for (std::uint64_t id = 1; id < reserved.active_segment_id; ++id) {
    EXPECT_EQ(segment_text(id), read_file(segment_file(plain_root, id))) << "sealed segment " << id;
  }
  ASSERT_TRUE(sync_wal_at_close(reserved).has_value());
  ASSERT_TRUE(sync_wal_at_close(plain).has_value());
  const std::uint64_t active = reserved.active_segment_id;
  EXPECT_EQ(segment_text(active), read_file(segment_file(plain_root, active)));
  EXPECT_EQ(scan().versions, range(1, 150));
}

// A process killed inside a mapped store leaves an envelope cut at any byte,
// its length's CRC (stored last) still zero; a power loss can write a later
// page and lose the one such an envelope began on. Either is the log's end,
// while other damage still fails the scan.
TEST_F(WalReservedSpace, UnfinishedMappedStoreIsATornTailAndOtherDamageIsNot) {
  struct Case {
    const char* name;
    // Changes the segment, given where each record starts and where the last ends.
    std::function<void(WalReservedSpace&, const std::vector<std::uint64_t>&, std::uint64_t)> damage;
    std::optional<std::size_t> torn_at;  // index of the record the log ends before; none: corrupt
  };
  // Clears the bytes from the first offset up to, but not including, the second.
  const auto zero = [](WalReservedSpace& t, std::uint64_t from, std::uint64_t to) {
    t.patch(1, from, Bytes(to - from, 0));
  };
  const std::vector<Case> cases = {
      {"killed after its length, before any of its record",
       [&](WalReservedSpace& t, const std::vector<std::uint64_t>& starts, std::uint64_t end) {
         // Leaves the four length bytes and clears the CRC and the whole record, as if the store
         // had stopped right after the length.
         zero(t, starts[4] + 4, end);
       },
       4},
      {"killed inside its record",
       [&](WalReservedSpace& t, const std::vector<std::uint64_t>& starts, std::uint64_t end) {
         // Clears the CRC at bytes 4 to 7. Together with the next line this keeps the length and
         // the record's bytes up to offset 3000, an odd place that lies on no chosen boundary.
         zero(t, starts[4] + 4, starts[4] + 8);
         zero(t, starts[4] + 3001, end);
       },
       4},
      {"killed before the length's CRC",
       [&](WalReservedSpace& t, const std::vector<std::uint64_t>& starts, std::uint64_t) {
         // The record is complete and just the CRC is zero. Since that is stored last, the
         // envelope still counts as unfinished and its commit is not replayed.
         zero(t, starts[4] + 4, starts[4] + 8);
       },
       4},
      {"an unfinished envelope with later ones stored (a power loss)",
       [&](WalReservedSpace& t, const std::vector<std::uint64_t>& starts, std::uint64_t) {
         // Leaves commit 2 unfinished while 3 to 5 stay whole. The log ends before commit 2, so
         // the later ones are not replayed either.
         zero(t, starts[1] + 4, starts[1] + 8);
       },
       1},
      {"a flipped bit in the length's CRC",
       [](WalReservedSpace& t, const std::vector<std::uint64_t>& starts, std::uint64_t) {
         const std::string bytes = t.segment_text(1);
         // Byte 5 lies inside the CRC. The result is a CRC that is wrong but not zero, which an
         // unfinished store does not leave behind.
         t.patch(1, starts[4] + 5, Bytes{static_cast<std::uint8_t>(bytes[starts[4] + 5] ^ 0x10)});
       },
       std::nullopt},
      {"a zero CRC under a length no record or sync mark has",
       [&](WalReservedSpace& t, const std::vector<std::uint64_t>& starts, std::uint64_t) {
         // The length reads 0xfffffffe in little-endian order. A zero CRC marks an unfinished
         // envelope only when the length in front of it is a possible one, so this is corruption.
         t.patch(1, starts[4], Bytes{0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0});
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    backend_ = std::make_shared<LocalBackend>(root_);
    std::vector<std::uint64_t> starts;
    std::uint64_t end = 0;
    {
      WalService wal = open(backend_, reserved_settings());
      for (std::uint64_t v = 1; v <= 5; ++v) {
        // Noted before the append, so starts[i] is the offset of commit i + 1.
        starts.push_back(wal.append_offset);
        ASSERT_TRUE(append_commit_record(wal, commit(v, 1, 1, v == 5 ? 6000 : 100), false).has_value());
        // Flushes each commit so that it is in the file when the process "dies"; envelopes left in
        // the append buffer would be lost and the damage would hit nothing.
        ASSERT_TRUE(flush_wal_appends_position(wal).has_value());
      }
      end = wal.append_offset;
      die(wal);
    }
    const std::uint64_t size = file_size(1);
    ASSERT_GT(size, end);
    // Shows that the log reads whole before the damage, so whatever the next scan reports comes
    // from the damage alone.
    ASSERT_EQ(scan().versions, range(1, 5));
    c.damage(*this, starts, end);
    auto scanned = scan();
    if (!c.torn_at) {
      ASSERT_FALSE(scanned.outcome.has_value());
      EXPECT_TRUE(scanned.outcome.error().is<WalServiceError::Format>()) << scanned.outcome.error().message();
      continue;
    }
    const std::uint64_t torn = starts[*c.torn_at];
    ASSERT_TRUE(scanned.outcome.has_value()) << scanned.outcome.error().message();
    ASSERT_TRUE(scanned.outcome->has_value());
    EXPECT_EQ(**scanned.outcome, (WalTornTail{1, torn, size, false}));
    // An index equals the number of records before it: torn at 4 leaves commits 1 to 4, and torn
    // at 1 leaves commit 1.
    EXPECT_EQ(scanned.versions, range(1, *c.torn_at));
    // The repair cuts there and the next life appends through its mapping again.
    WalService wal = open(backend_, reserved_settings());
    ASSERT_TRUE(repair_wal_torn_tail(wal, **scanned.outcome).has_value());
    EXPECT_EQ(file_size(1), torn);
    // Writes the commit that was cut off again: 5 when the log was torn at index 4, and 2 when it
    // was torn at index 1.
    ASSERT_TRUE(append_commit_record(wal, commit(*c.torn_at + 1), false).has_value());
    ASSERT_TRUE(sync_wal_at_close(wal).has_value());
    EXPECT_EQ(scan().versions, range(1, *c.torn_at + 1));
  }
}

}  // namespace
}  // namespace velmor::storage
