// What the reader may cut from a log whose commits were synced one by one
// ("always"): only the last write, one no sync covered. A cut into synced
// records, a zeroed sector followed by records of later synced writes, or a
// sealed segment shorter than its seal says fails the scan, naming the
// segment and the offset; a torn last write and a cut that takes only
// reserved zeros do not.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "directory_test_support.h"
#include "storage/format/object_size_bounds.h"
#include "storage/wal/wal_open.h"
#include "storage/wal/wal_scan.h"
#include "storage/wal/wal_seal.h"
#include "wal_test_support.h"

namespace velmor::storage {
namespace {

using namespace wal_test;

// The service that writes and the hand-built view in scan() both use this id, so a scan failure
// comes from the damage a test did and not from two differing ids.
const DatabaseId kEvidenceDb = database(11);
// Large enough that the 40 small commits of the longest run stay in segment 1. The tests damage
// that one file by offset, and a rotation in mid-run would make those offsets belong to different
// files.
constexpr std::uint64_t kEvidenceSegmentSize = 64 * 1024;

// Syncing each append gives every record a sync mark, which is the evidence the scan relies on.
// The reservation keeps zeros in the file past the last record, so a crashed log and a dropped one
// have different lengths.
WalSettings always_settings() {
  WalSettings s;
  s.segment_size = kEvidenceSegmentSize;
  s.sync_each_append = true;
  s.reserve_chunk_bytes = 8 * 1024;
  return s;
}

// Writes a log through a real service on local files, changes the files behind the backend's back,
// then scans them. A test has to end its service, by dropping it or with crash_after(), before it
// judges the scan.
class WalSyncEvidence : public TemporaryDirectoryTest {
 public:
  void SetUp() override {
    TemporaryDirectoryTest::SetUp();
    std::filesystem::create_directories(root_);
  }
  WalService open() {
    auto service = open_wal_service(backend_, kEvidenceDb, 1, always_settings());
    EXPECT_TRUE(service.has_value()) << service.error().message();
    return std::move(*service);
  }
  // Rebuilds the path under which the local backend keeps a segment: the first four characters of
  // the object name give way to the wal directory, and a suffix is added. A change in that file
  // layout has to be followed here.
  std::filesystem::path file(std::uint64_t id) const {
    return root_ / "wal" / (segment_name(id).text().substr(4) + ".object@");
  }
  std::uint64_t size(std::uint64_t id) const { return std::filesystem::file_size(file(id)); }
  void patch(std::uint64_t id, std::uint64_t offset, const Bytes& bytes) {
    // Opening for both reading and writing keeps the existing contents; opening for writing alone
    // would truncate the file and destroy the records around the patch.
    std::fstream f(file(id), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // The outcome has three states: an error means the scan refused the log, an empty optional means
  // it read to a proper end, and a tail says where the valid part stops. The record count also
  // includes records visited before a failure.
  struct Scanned {
    std::uint64_t records = 0;
    std::expected<std::optional<WalTornTail>, WalServiceError> outcome{std::nullopt};
  };
  Scanned scan() const {
    // The view is filled in by hand so that no open runs on the damaged files before the scan sees
    // them. Its settings must agree with always_settings().
    WalService view;
    view.backend = backend_;
    view.database_id = kEvidenceDb;
    view.reserved_segments = true;
    view.segment_size = kEvidenceSegmentSize;
    Scanned out;
    out.outcome = scan_wal_segments(view, 0, [&](DecodedWalRecord&) -> std::expected<WalVisit, WalServiceError> {
      ++out.records;
      return WalVisit::Continue;
    });
    return out;
  }
};

// The process ends after its last append: nothing of the service runs any
// more (a dropped service would cut its reservation).
void crash_after(WalService& wal) { wal.backend.reset(); }

// Where each record of the active segment starts (its sync mark included).
struct EvidenceWrites {
  std::vector<std::uint64_t> starts;
  // Offset just past the last record, where the reserved zeros begin if the file still has them.
  std::uint64_t end = 0;
};

// Both ends are included: versions 1 to 5 give five starts. Each offset is taken before its
// append, so it is the record's start only as long as that append does not move to a new segment.
EvidenceWrites append_each(WalService& wal, std::uint64_t first, std::uint64_t last, std::size_t value_len = 8) {
  EvidenceWrites out;
  for (std::uint64_t v = first; v <= last; ++v) {
    out.starts.push_back(wal.append_offset);
    EXPECT_TRUE(append_commit_record(wal, commit(v, 1, 1, value_len), false).has_value());
  }
  out.end = wal.append_offset;
  return out;
}

// Each case writes the same 40 synced records, ends the service in one of two ways, damages the
// file and compares the scan with the expected verdict.
TEST_F(WalSyncEvidence, OnlyTheLastUnsyncedWriteMayBeCut) {
  enum class Expect { Whole, Torn, Damage };
  struct Case {
    const char* name;
    bool keep_reservation;  // the process died (true) or the service was dropped (false)
    std::function<void(WalSyncEvidence&, const EvidenceWrites&)> damage;
    Expect expect;
    std::uint64_t records;          // records read (for Whole and Torn)
    // May be null for Damage, which then checks only that some offset is given. Torn calls it
    // without a test, so such a case must supply it.
    std::function<std::uint64_t(const EvidenceWrites&)> at;  // the tail's or the failure's offset
  };
  // This offset lies before the sync mark, so cutting a torn tail here removes the mark together
  // with its record. A damage report instead points past the mark, at the envelope.
  const auto last_start = [](const EvidenceWrites& w) { return w.starts.back(); };
  const std::vector<Case> cases = {
      {"a dropped log cut by one byte", false,
       [](WalSyncEvidence& t, const EvidenceWrites&) { std::filesystem::resize_file(t.file(1), t.size(1) - 1); },
       Expect::Damage, 0, [](const EvidenceWrites& w) { return w.starts.back() + kWalSyncMarkLen; }},
      {"a dropped log cut by 300 bytes", false,
       [](WalSyncEvidence& t, const EvidenceWrites&) { std::filesystem::resize_file(t.file(1), t.size(1) - 300); },
       Expect::Damage, 0, nullptr},
      {"a reserved log cut inside its records", true,
       [](WalSyncEvidence& t, const EvidenceWrites& w) { std::filesystem::resize_file(t.file(1), w.end - 57); },
       Expect::Damage, 0, nullptr},
      {"a reserved log cut inside its zeros only", true,
       [](WalSyncEvidence& t, const EvidenceWrites& w) { std::filesystem::resize_file(t.file(1), w.end + 100); },
       Expect::Whole, 40, nullptr},
      {"a zeroed sector with later synced records after it", true,
       [](WalSyncEvidence& t, const EvidenceWrites& w) {
         // Rounds the start of version 11 up to a sector boundary. With sectors of 512 bytes, for
         // example, a start of 1000 would give (1000 + 511) / 512 * 512 = 1024.
         const std::uint64_t sector = (w.starts[10] + kWalSectorBytes - 1) / kWalSectorBytes * kWalSectorBytes;
         // The zeroed sector must end before version 31 starts, so that versions 31 to 40 remain
         // whole behind the gap and prove that later syncs happened.
         ASSERT_LT(sector + kWalSectorBytes, w.starts[30]);
         t.patch(1, sector, Bytes(kWalSectorBytes, 0));
       },
       Expect::Damage, 0, nullptr},
      {"the last envelope stored in part (its length's CRC still zero)", true,
       [](WalSyncEvidence& t, const EvidenceWrites& w) {
         const std::uint64_t envelope = w.starts.back() + kWalSyncMarkLen;
         // Keeps the mark and the envelope's first four bytes and zeroes the rest up to the
         // record's end. From there the file holds nothing but zeros, so no later record
         // contradicts a torn last write.
         t.patch(1, envelope + 4, Bytes(w.end - envelope - 4, 0));
       },
       Expect::Torn, 39, last_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts again from version 1 in segment 1, so both the files and the backend
    // object of the case before have to go.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    backend_ = std::make_shared<LocalBackend>(root_);
    EvidenceWrites written;
    {
      WalService wal = open();
      written = append_each(wal, 1, 40, 40);
      if (c.keep_reservation) {
        // Shows that zeros really follow the records; without them the reserved cases would test
        // the same file as the dropped ones. The check comes before crash_after(), which keeps the
        // service from cutting them when it leaves the scope.
        ASSERT_GT(size(1), written.end);
        crash_after(wal);
      }
    }
    if (!c.keep_reservation) {
      ASSERT_EQ(size(1), written.end);
    }
    c.damage(*this, written);
    const Scanned scanned = scan();
    switch (c.expect) {
      case Expect::Damage: {
        ASSERT_FALSE(scanned.outcome.has_value());
        // Any other kind of error, such as a failed read, gives null here and does not pass as
        // detected damage.
        const auto* format = scanned.outcome.error().get_if<WalServiceError::Format>();
        ASSERT_NE(format, nullptr) << scanned.outcome.error().message();
        EXPECT_EQ(format->object, segment_name(1));
        ASSERT_TRUE(format->offset.has_value());
        if (c.at) {
          EXPECT_EQ(*format->offset, c.at(written));
        }
        break;
      }
      case Expect::Torn:
        ASSERT_TRUE(scanned.outcome.has_value()) << scanned.outcome.error().message();
        ASSERT_TRUE(scanned.outcome->has_value());
        EXPECT_EQ((*scanned.outcome)->valid_end_offset, c.at(written));
        EXPECT_EQ(scanned.records, c.records);
        break;
      case Expect::Whole:
        ASSERT_TRUE(scanned.outcome.has_value()) << scanned.outcome.error().message();
        EXPECT_FALSE(scanned.outcome->has_value());
        EXPECT_EQ(scanned.records, c.records);
        break;
    }
  }
}

TEST_F(WalSyncEvidence, ASealedSegmentCutShortIsDamage) {
  std::uint64_t sealed_end = 0;
  std::uint64_t last_start = 0;
  {
    WalService wal = open();
    const EvidenceWrites first = append_each(wal, 1, 5);
    sealed_end = first.end;
    // Points at the fifth envelope, past its mark, because that is the offset the scan reports for
    // a record it cannot read whole.
    last_start = first.starts.back() + kWalSyncMarkLen;
    // Version 5 is the last commit in the segment, so it is covered and gets sealed; the commits
    // after it go to segment 2.
    ASSERT_TRUE(seal_active_segment_if_covered(wal, 5).has_value());
    ASSERT_EQ(wal.active_segment_id, 2u);
    append_each(wal, 6, 8);
    crash_after(wal);
  }
  // Sealing left no reserved zeros behind, so the next cut of three bytes falls inside the fifth
  // record and not in padding.
  ASSERT_EQ(size(1), sealed_end);
  std::filesystem::resize_file(file(1), sealed_end - 3);
  const Scanned scanned = scan();
  ASSERT_FALSE(scanned.outcome.has_value());
  const auto* format = scanned.outcome.error().get_if<WalServiceError::Format>();
  ASSERT_NE(format, nullptr) << scanned.outcome.error().message();
  EXPECT_EQ(format->object, segment_name(1));
  EXPECT_EQ(format->offset, last_start);
}

TEST_F(WalSyncEvidence, ASealedSegmentLeftUnfinishedIsDamageOnceALaterSyncIsMarked) {
  // Segment 1 is sealed without a sync; segment 2 then holds commits synced
  // one by one, so its records carry sync marks. Those syncs synced segment
  // 1 first: a segment 1 that is not whole lost synced bytes.
  std::uint64_t sealed_end = 0;
  {
    WalService wal = open();
    sealed_end = append_each(wal, 1, 5).end;
    ASSERT_TRUE(seal_active_segment_if_covered(wal, 5).has_value());
    append_each(wal, 6, 8);
    crash_after(wal);
  }
  // The five records stay intact and only the length is wrong, so the failure is expected at
  // sealed_end, where the added zeros begin.
  std::filesystem::resize_file(file(1), 2 * kWalReserveAlignment);  // zeros after its records
  const Scanned scanned = scan();
  ASSERT_FALSE(scanned.outcome.has_value());
  const auto* format = scanned.outcome.error().get_if<WalServiceError::Format>();
  ASSERT_NE(format, nullptr) << scanned.outcome.error().message();
  EXPECT_EQ(format->object, segment_name(1));
  EXPECT_EQ(format->offset, sealed_end);
}

TEST_F(WalSyncEvidence, ASegmentLargerThanTheLogWritesIsRefusedUnread) {
  {
    WalService wal = open();
    append_each(wal, 1, 3);
    crash_after(wal);
  }
  std::filesystem::resize_file(file(1), kLargestWalSegmentBytes + 4096);  // sparse
  const Scanned scanned = scan();
  ASSERT_FALSE(scanned.outcome.has_value());
  // Looks at the cause inside the format error, since the refusal must come from the length check
  // and not from a record that failed to decode.
  const auto* length = format_source<StorageFormatError::InvalidLength>(scanned.outcome.error());
  ASSERT_NE(length, nullptr) << scanned.outcome.error().message();
  EXPECT_EQ(length->field, "wal_segment");
}

// Goes through the whole repair: tear the last record, scan, cut the tail, append again and scan
// once more.
TEST_F(WalSyncEvidence, SyncMarksAreSteppedOverAndARepairedTailTakesItsMark) {
  std::uint64_t torn_at = 0;
  {
    WalService wal = open();
    const EvidenceWrites w = append_each(wal, 1, 6);
    torn_at = w.starts.back();
    // The last write stopped after its mark and its envelope's length.
    patch(1, torn_at + kWalSyncMarkLen + 4, Bytes(w.end - torn_at - kWalSyncMarkLen - 4, 0));
    crash_after(wal);
  }
  const Scanned scanned = scan();
  ASSERT_TRUE(scanned.outcome.has_value()) << scanned.outcome.error().message();
  ASSERT_TRUE(scanned.outcome->has_value());
  EXPECT_EQ((*scanned.outcome)->valid_end_offset, torn_at);
  WalService wal = open();
  // The repair takes the tail found by the earlier scan and must come before any append, which has
  // to start at the cut.
  ASSERT_TRUE(repair_wal_torn_tail(wal, **scanned.outcome).has_value());
  // Version 6 is written again because the torn record was cut away. Five kept records and
  // versions 6 and 7 make the seven counted below.
  append_each(wal, 6, 7);
  ASSERT_TRUE(sync_wal_at_close(wal).has_value());
  const Scanned again = scan();
  ASSERT_TRUE(again.outcome.has_value()) << again.outcome.error().message();
  EXPECT_FALSE(again.outcome->has_value());
  EXPECT_EQ(again.records, 7u);
}

}  // namespace
}  // namespace velmor::storage
