// The rotation that leaves the old segment unsynced: sync order across
// segments, and what a crash at each step leaves for the next open.
//
// CrashBackend keeps, beside the live objects, the image a machine crash
// would leave: what was published durably or synced. A crash image is that
// image plus whatever unsynced bytes the test lets the operating system have
// written back, per object.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "forwarding_backend.h"
#include "storage/wal/wal_open.h"
#include "storage/wal/wal_scan.h"
#include "storage/wal/wal_seal.h"
#include "storage/wal/wal_watermark.h"
#include "wal_test_support.h"

namespace velmor::storage {
namespace {

using namespace wal_test;
using testing::ForwardingBackend;

class CrashBackend final : public ForwardingBackend {
 public:
  CrashBackend() : ForwardingBackend(appending_backend()) {}

  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    if (refuse_publish(n)) {
      return std::unexpected(PublishError(n, PublishErrorKind::FailedBeforeVisibility,
                                          BackendError(BackendErrorKind::Unavailable, "publication refused by the test")));
    }
    auto out = ForwardingBackend::publish_object(n, b, mode);
    if (out) remember(n);
    return out;
  }
  std::expected<void, BackendError> durable_sync(const ObjectName& n) override {
    auto out = ForwardingBackend::durable_sync(n);
    if (out) remember(n);
    return out;
  }
  std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& n) override {
    auto out = ForwardingBackend::delete_object(n);
    if (out) {
      std::lock_guard lock(mutex_);
      image_.erase(std::string(n.view()));
    }
    return out;
  }
  std::expected<std::unique_ptr<ObjectAppender>, BackendError> open_append(const ObjectName& n,
                                                                           std::uint64_t start) override {
    auto inner_handle = ForwardingBackend::open_append(n, start);
    if (!inner_handle || !*inner_handle) return inner_handle;
    return std::unique_ptr<ObjectAppender>(std::make_unique<Handle>(*this, n, std::move(*inner_handle)));
  }

  // The next `count` publications of `name` fail before anything is written.
  void refuse_publications(std::string name, int count) {
    std::lock_guard lock(mutex_);
    refused_[std::move(name)] = count;
  }

  // Names synced or published, in order (a data sync of an object counts once per call).
  std::vector<std::string> sync_log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clear_sync_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }

  // `written_back(name)` says how many unsynced bytes past the durable image
  // of each object reached the disk (a name not in the image was never made
  // durable: its bytes count from 0; UINT64_MAX: all of them).
  std::shared_ptr<MemoryBackend> crash(const std::function<std::uint64_t(std::string_view)>& written_back) {
    auto after = appending_backend();
    auto names = inner().list_prefix(ObjectPrefix::from_trusted(""));
    EXPECT_TRUE(names.has_value());
    std::lock_guard lock(mutex_);
    for (const ObjectName& name : *names) {
      auto live = inner().read_object(name);
      EXPECT_TRUE(live.has_value());
      const std::string key(name.view());
      auto durable = image_.find(key);
      Bytes kept = durable == image_.end() ? Bytes{} : durable->second;
      // Unsynced bytes reach the disk only as the live object's continuation.
      const bool continues = live->size() >= kept.size() && std::equal(kept.begin(), kept.end(), live->begin());
      const std::uint64_t extra = continues ? std::min<std::uint64_t>(written_back(key), live->size() - kept.size()) : 0;
      kept.insert(kept.end(), live->begin() + static_cast<std::ptrdiff_t>(kept.size()),
                  live->begin() + static_cast<std::ptrdiff_t>(kept.size() + extra));
      if (durable == image_.end() && kept.empty()) continue;
      EXPECT_TRUE(after->write_object(name, kept).has_value());
    }
    return after;
  }

 private:
  class Handle final : public ObjectAppender {
   public:
    Handle(CrashBackend& owner, ObjectName name, std::unique_ptr<ObjectAppender> inner)
        : owner_(owner), name_(std::move(name)), inner_(std::move(inner)) {}
    std::expected<Append, BackendError> append(BytesView bytes) override { return inner_->append(bytes); }
    std::expected<void, BackendError> sync() override {
      auto out = inner_->sync();
      if (out) owner_.remember(name_);
      return out;
    }
    std::expected<Named, BackendError> still_named() override { return inner_->still_named(); }

   private:
    CrashBackend& owner_;
    ObjectName name_;
    std::unique_ptr<ObjectAppender> inner_;
  };

  bool refuse_publish(const ObjectName& n) {
    std::lock_guard lock(mutex_);
    auto found = refused_.find(std::string(n.view()));
    if (found == refused_.end() || found->second == 0) return false;
    --found->second;
    return true;
  }

  void remember(const ObjectName& n) {
    auto live = inner().read_object(n);
    std::lock_guard lock(mutex_);
    log_.emplace_back(n.view());
    if (live) image_[std::string(n.view())] = std::move(*live);
  }

  mutable std::mutex mutex_;
  std::map<std::string, Bytes> image_;
  std::map<std::string, int> refused_;
  std::vector<std::string> log_;
};

constexpr std::uint64_t kSegmentSize = 4096;

std::string seg(std::uint64_t id) { return std::string(segment_name(id).view()); }
std::string seal_of(std::uint64_t id) { return std::string(meta_wal_segment_object_name(id)->view()); }

WalService open_service(BackendHandle backend) {
  auto service = open_wal_service(std::move(backend), database(1), 1, small_settings(kSegmentSize));
  EXPECT_TRUE(service.has_value()) << service.error().message();
  return std::move(*service);
}

void prepare(WalService& wal) {
  auto due = wal_preparation_due(wal);
  ASSERT_TRUE(due.has_value());
  auto prepared = prepare_next_wal_segment(*due);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  ASSERT_TRUE(*prepared);
  note_wal_segment_prepared(wal, *due);
}

// Appends commits from `next` until the active segment is `segment`; returns the next version.
std::uint64_t append_until_segment(WalService& wal, std::uint64_t next, std::uint64_t segment) {
  while (wal.active_segment_id < segment) {
    auto out = append_commit_record(wal, commit(next, 1, 1, 200), false);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    ++next;
  }
  return next;
}

std::uint64_t append_n(WalService& wal, std::uint64_t next, int n) {
  for (int i = 0; i < n; ++i, ++next) {
    auto out = append_commit_record(wal, commit(next, 1, 1, 200), false);
    EXPECT_TRUE(out.has_value()) << out.error().message();
  }
  return next;
}

// Appends until the active segment is half full, then prepares the next one.
std::uint64_t fill_half_and_prepare(WalService& wal, std::uint64_t next) {
  while (wal.append_offset < kSegmentSize / 2) next = append_n(wal, next, 1);
  prepare(wal);
  return next;
}

std::expected<void, WalServiceError> sync_through_ticket(WalService& wal) {
  auto ticket = flush_wal_appends(wal);
  if (!ticket) return std::unexpected(ticket.error());
  if (auto ok = sync_wal_ticket(*ticket); !ok) return ok;
  complete_wal_sync_ticket(wal, *ticket);
  return {};
}

// What an open of the crash image recovers, as recovery does it: scan, then
// repair the end of the log. Then one more commit, and a second open, which
// must read exactly the first open's commits and that one.
std::vector<std::uint64_t> reopen(const std::shared_ptr<MemoryBackend>& image) {
  std::vector<std::uint64_t> versions;
  {
    WalService wal = open_service(image);
    auto tail = scan_wal_segments(wal, 0, [&](DecodedWalRecord& r) -> std::expected<WalVisit, WalServiceError> {
      versions.push_back(r.commit_version);
      return WalVisit::Continue;
    });
    EXPECT_TRUE(tail.has_value()) << tail.error().message();
    if (!tail) return {};
    if (*tail) {
      auto repaired = (*tail)->ends_log_early ? repair_wal_early_end(wal, **tail) : repair_wal_torn_tail(wal, **tail);
      EXPECT_TRUE(repaired.has_value()) << repaired.error().message();
    }
    const std::uint64_t next = versions.empty() ? 1 : versions.back() + 1;
    EXPECT_TRUE(append_commit_record(wal, commit(next, 1, 1, 200), false).has_value());
    EXPECT_TRUE(sync_wal_at_close(wal).has_value());
  }
  std::vector<std::uint64_t> again;
  WalService wal = open_service(image);
  auto tail = scan_wal_segments(wal, 0, [&](DecodedWalRecord& r) -> std::expected<WalVisit, WalServiceError> {
    again.push_back(r.commit_version);
    return WalVisit::Continue;
  });
  EXPECT_TRUE(tail.has_value() && !*tail);
  std::vector<std::uint64_t> expected = versions;
  expected.push_back(versions.empty() ? 1 : versions.back() + 1);
  EXPECT_EQ(again, expected);
  return versions;
}

void expect_prefix(const std::vector<std::uint64_t>& versions, std::uint64_t at_least, std::uint64_t at_most) {
  ASSERT_GE(versions.size(), at_least);
  ASSERT_LE(versions.size(), at_most);
  for (std::size_t i = 0; i < versions.size(); ++i) ASSERT_EQ(versions[i], i + 1) << "hole before " << versions[i];
}

TEST(WalRotation, PreparedRotationSyncsNothingAndTheNextSyncTakesTheSegmentsInOrder) {
  auto backend = std::make_shared<CrashBackend>();
  WalService wal = open_service(backend);
  // Not due while the active segment holds no commit.
  EXPECT_FALSE(wal_preparation_due(wal).has_value());
  std::uint64_t next = append_n(wal, 1, 3);
  next = fill_half_and_prepare(wal, next);
  EXPECT_FALSE(wal_preparation_due(wal).has_value());
  EXPECT_EQ(backend->read_object(*wal_segment_object_name(2))->size(), kWalSegmentHeaderLen);
  EXPECT_EQ(load_wal_seal(*backend, 1)->kind, WalSealKind::Open);

  backend->clear_sync_log();
  const std::uint64_t first_of_two = next = append_until_segment(wal, next, 2);
  const std::uint64_t sealed_size = backend->object_metadata(segment_name(1))->size_bytes;
  EXPECT_TRUE(backend->sync_log().empty()) << "the rotation synced " << backend->sync_log().front();
  EXPECT_EQ(*load_wal_seal(*backend, 1), (WalSealState{WalSealKind::Sealed, sealed_size}));
  ASSERT_EQ(wal.pending_seals.size(), 1u);
  EXPECT_EQ(wal.durable_sequence->load(), 0u);
  EXPECT_EQ(wal.unsynced_records, first_of_two - 1);

  // A ticket covering segment 2 syncs segment 1 and its seal first, and the
  // watermark then names segment 1's last commit.
  ASSERT_TRUE(sync_through_ticket(wal).has_value());
  EXPECT_EQ(backend->sync_log(),
            (std::vector<std::string>{seg(1), seal_of(1), "meta/wal-watermark", seg(2)}));
  EXPECT_TRUE(wal.pending_seals.empty());
  EXPECT_EQ(wal.last_watermark, first_of_two - 2);
  EXPECT_EQ(wal.durable_sequence->load(), wal.append_sequence);
  EXPECT_EQ(wal.unsynced_records, 0u);

  // Without a prepared segment the rotation prepares one itself: it makes
  // segment 2's placeholder and segment 3 durable and syncs none of segment
  // 2's records.
  backend->clear_sync_log();
  next = append_until_segment(wal, next, 3);
  auto log = backend->sync_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), seg(2)), 0) << "the rotation synced segment 2";
  EXPECT_EQ(std::count(log.begin(), log.end(), seal_of(2)), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), seg(3)), 1);
  EXPECT_EQ(load_wal_seal(*backend, 2)->kind, WalSealKind::Sealed);
  ASSERT_EQ(wal.pending_seals.size(), 1u);
  const std::vector<std::uint64_t> versions = reopen(backend->crash([](std::string_view) { return UINT64_MAX; }));
  EXPECT_EQ(versions.size(), next - 1);
}

TEST(WalRotation, SyncWriterAndCloseTakePendingSealsFirst) {
  auto backend = std::make_shared<CrashBackend>();
  WalService wal = open_service(backend);
  std::uint64_t next = 1;
  next = fill_half_and_prepare(wal, next);
  next = append_until_segment(wal, next, 2);
  next = append_n(wal, next, 2);
  backend->clear_sync_log();
  ASSERT_TRUE(sync_wal_at_close(wal).has_value());
  auto log = backend->sync_log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], seg(1));
  EXPECT_EQ(log[1], seal_of(1));
  EXPECT_EQ(wal.last_watermark, next - 1);
  EXPECT_TRUE(wal.pending_seals.empty());
}

// A crash at each step of a prepared rotation, with the disk holding what
// was synced and any choice of what else the operating system wrote back.
TEST(WalRotation, CrashAtEachStepReopensToAPrefixOfTheLogWithNoHole) {
  enum class Step { Prepared, Rotated, RotatedAndAppended, Synced, SyncedAndAppended };
  enum class Disk { ProcessKill, OnlySynced, LaterSegmentsOnly, OldTailTornLaterWhole, SealLost };
  const std::uint64_t all = UINT64_MAX;
  for (Step step : {Step::Prepared, Step::Rotated, Step::RotatedAndAppended, Step::Synced, Step::SyncedAndAppended}) {
    for (Disk disk : {Disk::ProcessKill, Disk::OnlySynced, Disk::LaterSegmentsOnly, Disk::OldTailTornLaterWhole,
                      Disk::SealLost}) {
      SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(step) << " disk " << static_cast<int>(disk));
      auto backend = std::make_shared<CrashBackend>();
      WalService wal = open_service(backend);
      std::uint64_t next = append_n(wal, 1, 2);
      ASSERT_TRUE(sync_through_ticket(wal).has_value());
      next = fill_half_and_prepare(wal, next);
      next = append_n(wal, next, 2);
      if (step != Step::Prepared) next = append_until_segment(wal, next, 2);
      if (step == Step::RotatedAndAppended || step == Step::SyncedAndAppended) next = append_n(wal, next, 3);
      if (step == Step::Synced || step == Step::SyncedAndAppended) {
        ASSERT_TRUE(sync_through_ticket(wal).has_value());
      }
      if (step == Step::SyncedAndAppended) next = append_n(wal, next, 2);
      ASSERT_TRUE(flush_wal_append_buffer(wal).has_value());
      const std::uint64_t written = next - 1;
      const std::uint64_t durable = wal.durable_sequence->load();

      auto image = backend->crash([&](std::string_view name) -> std::uint64_t {
        switch (disk) {
          case Disk::ProcessKill: return all;
          case Disk::OnlySynced: return 0;
          case Disk::LaterSegmentsOnly: return name == seg(1) || name == seal_of(1) ? 0 : all;
          case Disk::OldTailTornLaterWhole: return name == seg(1) ? 300 : all;
          case Disk::SealLost: return name == seal_of(1) ? 0 : all;
        }
        return 0;
      });
      const std::vector<std::uint64_t> versions = reopen(image);
      // Every synced commit comes back; nothing comes back after a missing one.
      expect_prefix(versions, durable, written);
      if (disk == Disk::ProcessKill) {
        EXPECT_EQ(versions.size(), written);
      }
    }
  }
}

// A preparation that published the placeholder but could not create the next
// segment (in the background, and again in the rotation) leaves the rotation
// to sync; it must then seal the segment durably, or the next open would drop
// the next segment's synced records.
TEST(WalRotation, SyncingRotationSealsALeftPlaceholder) {
  auto backend = std::make_shared<CrashBackend>();
  WalService wal = open_service(backend);
  std::uint64_t next = 1;
  while (wal.append_offset < kSegmentSize / 2) next = append_n(wal, next, 1);
  auto due = wal_preparation_due(wal);
  ASSERT_TRUE(due.has_value());
  backend->refuse_publications(seg(2), 2);
  EXPECT_FALSE(prepare_next_wal_segment(*due).has_value());
  note_wal_segment_prepared(wal, *due);
  EXPECT_EQ(load_wal_seal(*backend, 1)->kind, WalSealKind::Open);

  backend->clear_sync_log();
  next = append_until_segment(wal, next, 2);
  const auto log = backend->sync_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), seg(1)), 1) << "the rotation did not take the syncing way";
  EXPECT_EQ(load_wal_seal(*backend, 1)->kind, WalSealKind::Sealed);
  next = append_n(wal, next, 2);
  ASSERT_TRUE(sync_through_ticket(wal).has_value());
  const std::vector<std::uint64_t> versions = reopen(backend->crash([](std::string_view) { return 0; }));
  EXPECT_EQ(versions.size(), next - 1);
}

// Truncation may delete a sealed segment a checkpoint covers before any sync
// reached it; the sync of the later segment then goes on without it.
TEST(WalRotation, PendingSealOfATruncatedSegmentNeedsNoSync) {
  auto backend = std::make_shared<CrashBackend>();
  WalService wal = open_service(backend);
  std::uint64_t next = 1;
  next = fill_half_and_prepare(wal, next);
  next = append_until_segment(wal, next, 2);
  ASSERT_TRUE(backend->delete_object(segment_name(1)).has_value());
  ASSERT_TRUE(backend->delete_object(*meta_wal_segment_object_name(1)).has_value());
  ASSERT_TRUE(sync_through_ticket(wal).has_value());
  EXPECT_TRUE(wal.pending_seals.empty());
  EXPECT_EQ(wal.durable_sequence->load(), wal.append_sequence);
}

TEST(WalRotation, SealRecordStates) {
  const Bytes placeholder = encode_wal_seal_placeholder(7);
  Bytes sealed = placeholder;
  const Bytes entry = encode_wal_seal_entry(7, 4096);
  sealed.insert(sealed.end(), entry.begin(), entry.end());
  Bytes torn(sealed.begin(), sealed.end() - 3);
  Bytes flipped = sealed;
  flipped[24] ^= 1;
  Bytes foreign = encode_wal_seal_placeholder(8);

  EXPECT_EQ(*decode_wal_seal(7, placeholder), (WalSealState{WalSealKind::Open, 0}));
  EXPECT_EQ(*decode_wal_seal(7, sealed), (WalSealState{WalSealKind::Sealed, 4096}));
  // A seal entry not fully written is no seal; a placeholder that does not
  // check out is damage, not an unfinished write.
  EXPECT_EQ(*decode_wal_seal(7, torn), (WalSealState{WalSealKind::Open, 0}));
  EXPECT_EQ(*decode_wal_seal(7, flipped), (WalSealState{WalSealKind::Open, 0}));
  EXPECT_FALSE(decode_wal_seal(7, foreign).has_value());
  Bytes bad_placeholder = placeholder;
  bad_placeholder[9] ^= 1;
  EXPECT_FALSE(decode_wal_seal(7, bad_placeholder).has_value());
  EXPECT_FALSE(decode_wal_seal(7, Bytes(placeholder.begin(), placeholder.begin() + 10)).has_value());
}

}  // namespace
}  // namespace velmor::storage
