// Durable sources lost between two opens: the snapshot object, a torn final
// WAL envelope, commits the WAL watermark attests and the log no longer
// holds, the whole log. A strict open refuses each (or, for the torn tail,
// cuts the unacknowledged bytes and stays healthy); a lossy open records the
// loss as a fault of the fixed kind and text and comes up degraded.

#include <gtest/gtest.h>

#include <filesystem>

#include "durable_test_support.h"
#include "storage/names/object_layout.h"
#include "storage/api/branch_timeline_api.h"
#include "storage/manifest/branch_catalog_manifest.h"
#include "storage/wal/wal_watermark.h"
#include "storage/errors/wal_service_error.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

class LossyRecovery : public RecoveryModeTest {
 protected:
  std::filesystem::path wal_file() const { return root_ / "wal" / "0000000000000001.object@"; }
};

TEST_F(LossyRecovery, EachLostSourceIsAFaultOfItsKind) {
  struct Case {
    const char* name;
    bool checkpointed;
    std::function<void()> damage;
    std::optional<std::string> strict_refusal;  // none: strict opens healthy
    std::uint8_t kind;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"snapshot object gone", true,
       [this] {
         for (const auto& entry : std::filesystem::directory_iterator(root_ / "snapshots")) {
           std::filesystem::remove(entry.path());
         }
       },
       "manifest attests a snapshot but its objects are missing", 4, "manifest-listed snapshot is missing"},
      {"torn final envelope", false,
       [this] {
         // A next envelope whose length was stored and nothing after it, in
         // the zeros reserved ahead of it.
         std::string torn = read_file(wal_file()) + std::string("\x40\x00\x00\x00", 4);
         torn += std::string(4096 - torn.size() % 4096 + 4096, '\0');
         write_file(wal_file(), torn);
       },
       std::nullopt, 12, "partial WAL tail repaired with data loss"},
      {"watermark above the log", false,
       [this] {
         ASSERT_TRUE(backend_->write_object(wal_watermark_object_name(), encode_wal_watermark(500)).has_value());
       },
       "durable WAL commit watermark attests a commit no recovery source holds", 13,
       "durable WAL commit watermark attests unrecoverable commits"},
      {"whole log gone", true, [this] { std::filesystem::remove_all(root_ / "wal"); },
       "database manifest attests a checkpoint but no WAL segment objects exist", 13,
       "checkpoint-attested WAL chain missing at open; recovering from checkpoint alone"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    write_rows(c.checkpointed);
    c.damage();

    auto strict = try_open(true);
    if (c.strict_refusal) {
      ASSERT_FALSE(strict.has_value()) << c.name;
      EXPECT_NE(strict.error().message().find(*c.strict_refusal), std::string::npos)
          << c.name << ": " << strict.error().message();
    } else {
      ASSERT_TRUE(strict.has_value()) << c.name << ": " << strict.error().message();
      EXPECT_EQ(strict->second->recovery_health(), RecoveryHealth::healthy()) << c.name;
      strict->second.reset();  // stops without a close-time checkpoint
      // The strict open already cut the tail: tear it again for the lossy one.
      c.damage();
    }

    auto lossy = try_open(false);
    ASSERT_TRUE(lossy.has_value()) << c.name << ": " << lossy.error().message();
    const RecoveryHealth health = lossy->second->recovery_health();
    EXPECT_EQ(health.kind, RecoveryHealth::Kind::Degraded) << c.name;
    EXPECT_EQ(health.level, 0) << c.name;
    ASSERT_FALSE(health.faults.empty()) << c.name;
    EXPECT_EQ(health.faults[0].kind, c.kind) << c.name;
    EXPECT_EQ(health.faults[0].message.view(), c.reason) << c.name;
    EXPECT_EQ(health.faults[0].detail, "") << c.name;
    // A lost snapshot also loses the commits the WAL watermark attests.
    for (const RecoveryFault& f : health.faults) {
      EXPECT_TRUE(f.kind == c.kind || f.kind == 13) << c.name << ": " << f.message.view();
    }
    (void)close_runtime(*lossy->second);
  }
}

// Checkpoint rows of a branch the catalog says is deleted: rows up to the
// deletion are its history and are dropped quietly; a row after the
// deletion contradicts the catalog and fails the open, and so do rows of a
// branch the catalog does not name at all.
TEST_F(LossyRecovery, CheckpointRowsOfADeletedOrUnknownBranch) {
  const BranchId side = branch_of(0x5e);
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  {
    OpenedRuntime rt = open_durable(options(true));
    ASSERT_TRUE(rt.runtime);
    ASSERT_TRUE(create_branch(*rt.runtime, side));
    for (int i = 0; i < 5; ++i) {
      const std::uint64_t v = put(*rt.runtime, side, numbered_key(i), "s").commit_version.value;
      if (i == 0) first = v;
      last = v;
    }
    close_durable(rt);
  }
  {
    // A branch the catalog does not name at all, its table manifest (when it
    // has one) gone too, as that would be refused first.
    auto catalog = load_branch_catalog(*backend_);
    ASSERT_TRUE(catalog.has_value() && catalog->has_value());
    BranchCatalogManifest edited = **catalog;
    edited.sequence += 1;
    std::erase_if(edited.entries, [&](const BranchCatalogEntry& e) { return e.branch_id == side; });
    ASSERT_TRUE(write_branch_catalog_object(*backend_, edited).has_value());
    const std::filesystem::path manifest = root_ / "tables" / side.to_string() / "manifest.object@";
    const bool had_manifest = std::filesystem::exists(manifest);
    const std::string manifest_bytes = had_manifest ? read_file(manifest) : std::string();
    std::filesystem::remove(manifest);
    for (const bool strict : {true, false}) {
      auto unknown = try_open(strict);
      ASSERT_FALSE(unknown.has_value());
      EXPECT_NE(unknown.error().message().find("checkpoint references an unknown branch"), std::string::npos)
          << unknown.error().message();
    }
    BranchCatalogManifest restored = **catalog;
    restored.sequence += 2;
    ASSERT_TRUE(write_branch_catalog_object(*backend_, restored).has_value());
    if (had_manifest) write_file(manifest, manifest_bytes);
  }
  auto mark_deleted = [&](std::uint64_t at) {
    auto catalog = load_branch_catalog(*backend_);
    ASSERT_TRUE(catalog.has_value() && catalog->has_value());
    BranchCatalogManifest edited = **catalog;
    edited.sequence += 1;
    bool found = false;
    for (BranchCatalogEntry& e : edited.entries) {
      if (e.branch_id != side) continue;
      e.status = BranchCatalogStatus::Deleted;
      e.deleted_at = at;
      found = true;
    }
    ASSERT_TRUE(found);
    ASSERT_TRUE(write_branch_catalog_object(*backend_, edited).has_value());
  };

  mark_deleted(first);
  auto refused = try_open(true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("checkpoint references a deleted branch"), std::string::npos)
      << refused.error().message();

  mark_deleted(last);
  {
    auto opened = try_open(true);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(opened->second->recovery_health(), RecoveryHealth::healthy());
    (void)close_runtime(*opened->second);
  }
}

// A branch's commits at or below its creation belong to an earlier branch of
// the same id: the checkpoint's rows and timeline entries there are left out,
// so the branch reads neither those rows nor those commits' times.
TEST_F(LossyRecovery, CheckpointTimelineOfABranchStartsAboveItsCreation) {
  const BranchId side = branch_of(0x5d);
  std::vector<std::uint64_t> versions;
  {
    OpenedRuntime rt = open_durable(options(true));
    ASSERT_TRUE(rt.runtime);
    ASSERT_TRUE(create_branch(*rt.runtime, side));
    for (int i = 0; i < 5; ++i) versions.push_back(put(*rt.runtime, side, numbered_key(i), "s").commit_version.value);
    close_durable(rt);
  }
  ASSERT_FALSE(std::filesystem::exists(root_ / "tables" / side.to_string() / "manifest.object@"))
      << "the rows are meant to be in the snapshot alone";
  auto catalog = load_branch_catalog(*backend_);
  ASSERT_TRUE(catalog.has_value() && catalog->has_value());
  BranchCatalogManifest edited = **catalog;
  edited.sequence += 1;
  for (BranchCatalogEntry& e : edited.entries) {
    if (e.branch_id == side) e.created_at = versions[2];
  }
  ASSERT_TRUE(write_branch_catalog_object(*backend_, edited).has_value());

  auto opened = try_open(true);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  StorageRuntime& rt = *opened->second;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(value_at(rt, side, numbered_key(i)), i > 2 ? "s" : "<none>") << i;
  }
  auto timeline = load_full_branch_timeline(rt, side);
  ASSERT_TRUE(timeline.has_value()) << timeline.error().message();
  ASSERT_EQ(timeline->by_version.size(), 2u);
  EXPECT_EQ(timeline->earliest_version, std::optional<CommitVersion>(CommitVersion{versions[3]}));
  EXPECT_EQ(timeline->latest_version, std::optional<CommitVersion>(CommitVersion{versions[4]}));
  (void)close_runtime(rt);
}

// A segment missing between two listed ones took commits with it: the
// open refuses, strict or lossy, names the first missing id, and leaves the
// directory as it found it. Segments a checkpoint truncated from the low end
// are no hole.
TEST_F(LossyRecovery, AHoleInTheWalSegmentIdsFailsEveryOpen) {
  wal_segment_size_ = 4096;
  auto write = [&](int from, int to, bool close) {
    OpenedRuntime rt = open_durable(options(true));
    ASSERT_TRUE(rt.runtime);
    for (int i = from; i < to; ++i) put(*rt.runtime, main_branch(), numbered_key(i), std::string(40, 'x'));
    if (close) {
      close_durable(rt);
    } else {
      rt = OpenedRuntime{};  // a stop without close: the log keeps every commit
    }
  };
  auto segment = [&](std::uint64_t id) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.object@", static_cast<unsigned long long>(id));
    return root_ / "wal" / name;
  };
  auto gap_of = [](const StorageApiError& error) -> std::optional<std::uint64_t> {
    for (const StorageError* e = &error; e != nullptr; e = e->source()) {
      if (const auto* wal = error_as<WalServiceError>(e)) {
        if (const auto* gap = wal->get_if<WalServiceError::SegmentInventoryGap>()) return gap->missing_segment;
      }
    }
    return std::nullopt;
  };
  write(0, 200, false);
  ASSERT_TRUE(std::filesystem::exists(segment(3)));
  const std::string held = read_file(segment(2));
  std::filesystem::remove(segment(2));
  for (bool strict : {true, false}) {
    auto refused = try_open(strict);
    ASSERT_FALSE(refused.has_value()) << strict;
    EXPECT_TRUE(refused.error().is<StorageApiError::RecoveryDegraded>()) << refused.error().message();
    EXPECT_EQ(gap_of(refused.error()), std::optional<std::uint64_t>(2)) << refused.error().message();
    EXPECT_TRUE(std::filesystem::exists(segment(1)) && std::filesystem::exists(segment(3)));
  }
  write_file(segment(2), held);

  // Whole again: every row is back; the clean close checkpoints and
  // truncates the log from its low end, and the next segments follow on.
  write(200, 260, true);
  EXPECT_FALSE(std::filesystem::exists(segment(1)));
  write(260, 400, false);
  OpenedRuntime rt = open_durable(options(true));
  ASSERT_TRUE(rt.runtime);
  EXPECT_EQ(rt.runtime->recovery_health(), RecoveryHealth::healthy());
  for (int i = 0; i < 400; ++i) EXPECT_EQ(value_at(*rt.runtime, main_branch(), numbered_key(i)), std::string(40, 'x')) << i;
  close_durable(rt);
}

}  // namespace
}  // namespace velmor::storage
