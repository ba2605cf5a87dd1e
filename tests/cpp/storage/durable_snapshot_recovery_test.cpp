// The checkpoint snapshot an open reads must be the one the database
// manifest names: the object is there, decodes, and carries the manifest's
// snapshot id, database, codec and watermark. Each departure refuses the open
// in strict and lossy mode alike with its own reason, reported as damage,
// and leaves the directory as it was: once the snapshot is put back the
// database opens with its rows. Damage to the log found while it is scanned
// is refused the same way.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "durable_test_support.h"
#include "storage/names/object_layout.h"
#include "storage/errors/failure_cause.h"
#include "storage/format/snapshot_container.h"
#include "storage/format/snapshot_rows.h"
#include "storage/commit/durable_timeline_rows.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/durable/durable_runtime.h"
#include "storage/cache/cache_runtime.h"
#include "storage/keys/internal_key.h"
#include "storage/table/row_rewrite.h"
#include "storage/manifest/database_manifest_service.h"
#include "storage/reclaim/quarantine_store.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// Every message of the error and of its sources, outermost first.
std::string chain_text(const StorageError& error) {
  std::string text;
  for (const StorageError* e = &error; e != nullptr; e = e->source()) text += e->message() + " | ";
  return text;
}

class SnapshotRecovery : public RecoveryModeTest {
 protected:
  // Small log segments: the twenty rows span several, so damage can sit in a
  // sealed one that only the recovery scan reads.
  SnapshotRecovery() { wal_segment_size_ = 1024; }

  std::filesystem::path live_snapshot_file() {
    auto manifest = load_current_database_manifest(*backend_);
    EXPECT_TRUE(manifest.has_value() && manifest->snapshot_id.has_value());
    auto name = snapshot_object_name(manifest->snapshot_id.value_or(1));
    EXPECT_TRUE(name.has_value());
    return root_ / (name->text() + ".object@");
  }

  // The live snapshot decoded, changed by `edit` and written back whole
  // (with a fresh trailer, so only the edited fact is wrong).
  void rewrite_snapshot(const std::function<void(SnapshotContainer&)>& edit) {
    const std::filesystem::path file = live_snapshot_file();
    const std::string raw = read_file(file);
    auto container = decode_snapshot_container(BytesView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    ASSERT_TRUE(container.has_value());
    edit(*container);
    auto encoded = encode_snapshot_container(*container);
    ASSERT_TRUE(encoded.has_value());
    write_file(file, std::string(encoded->begin(), encoded->end()));
  }

  // The live snapshot's rows section changed by `edit` (handed the decoded
  // rows, never empty) and stored again in internal-key order.
  void rewrite_snapshot_rows(const std::function<void(std::vector<StorageRow>&)>& edit) {
    rewrite_snapshot([&](SnapshotContainer& c) {
      for (SnapshotSection& section : c.sections) {
        if (section.kind != kSnapshotRowsSectionKind) continue;
        auto rows = decode_snapshot_rows(section.payload);
        ASSERT_TRUE(rows.has_value());
        ASSERT_FALSE(rows->empty());
        edit(*rows);
        std::sort(rows->begin(), rows->end(),
                  [](const StorageRow& a, const StorageRow& b) { return row_internal_key(a) < row_internal_key(b); });
        auto encoded = encode_snapshot_rows(*rows);
        ASSERT_TRUE(encoded.has_value());
        section.payload = encoded->payload;
        return;
      }
      FAIL() << "the snapshot holds no rows section";
    });
  }
};

TEST_F(SnapshotRecovery, ASnapshotThatIsNotTheManifestsRefusesTheOpen) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another codec", [this] { rewrite_snapshot([](SnapshotContainer& c) { c.codec_id = "other-codec"; }); },
       "snapshot codec mismatch"},
      {"another database",
       [this] { rewrite_snapshot([](SnapshotContainer& c) { c.database_id[0] ^= 0xff; }); },
       "snapshot database mismatch"},
      {"another snapshot id", [this] { rewrite_snapshot([](SnapshotContainer& c) { c.snapshot_id += 7; }); },
       "snapshot id mismatch"},
      {"damaged bytes",
       [this] {
         const std::filesystem::path file = live_snapshot_file();
         std::string raw = read_file(file);
         raw[raw.size() / 2] = static_cast<char>(raw[raw.size() / 2] ^ 0x5a);
         write_file(file, raw);
       },
       "snapshot decode failed"},
      {"another watermark",
       [this] { rewrite_snapshot([](SnapshotContainer& c) { c.snapshot_watermark += 1; }); },
       "snapshot watermark does not match database manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    write_rows(true);
    const std::filesystem::path file = live_snapshot_file();
    const std::string saved = read_file(file);
    c.damage();
    for (const bool strict : {true, false}) {
      auto opened = try_open(strict);
      ASSERT_FALSE(opened.has_value()) << "strict " << strict;
      EXPECT_NE(chain_text(opened.error()).find(c.reason), std::string::npos) << chain_text(opened.error());
      // The user sees damage, never a retryable service failure.
      const std::optional<FailureCause> cause = failure_cause(opened.error());
      const bool recovery_refusal = opened.error().message().find("recovery") != std::string::npos;
      EXPECT_TRUE(recovery_refusal || (cause && cause->kind == FailureCauseKind::Damage)) << opened.error().message();
    }
    write_file(file, saved);
    OpenedRuntime rt = open_durable(options(true));
    ASSERT_TRUE(rt.runtime);
    EXPECT_EQ(value_at(*rt.runtime, main_branch(), numbered_key(19)), "v19");
    close_durable(rt);
  }
}

// The seeded branch comes back from its table manifest and the checkpoint
// alike: a checkpoint row under the internal key of a row its tables hold
// must be that row. One that is not refuses the open, strict or lossy,
// before either source is trusted.
TEST_F(SnapshotRecovery, ACheckpointRowThatContradictsTheSeededTablesRefusesTheOpen) {
  std::vector<std::uint64_t> versions;
  {
    OpenedRuntime rt = open_durable(options(true));
    ASSERT_TRUE(rt.runtime);
    for (int i = 0; i < 20; ++i) {
      versions.push_back(put(*rt.runtime, main_branch(), numbered_key(i), "v" + std::to_string(i)).commit_version.value);
      if (i != 9) continue;
      // The first ten rows go to a table of the branch's manifest.
      auto shell = rt.runtime->shell();
      LockedRuntime lock = shell->runtime->lock();
      ASSERT_TRUE(rotate_cache_active_table(lock.core(), main_branch()).has_value());
      auto flushed = flush_durable_branch(*lock.durable(), lock.core(), main_branch());
      ASSERT_TRUE(flushed.has_value()) << flushed.error().message();
      EXPECT_EQ(flushed->failed, 0u);
    }
    close_durable(rt);
  }
  const std::filesystem::path file = live_snapshot_file();
  const std::string saved = read_file(file);
  rewrite_snapshot_rows([&](std::vector<StorageRow>& rows) {
    // Row 3 as the table holds it, with another value.
    StorageRow forged = clone_table_row(rows.front());
    const std::string key = numbered_key(3);
    forged.key.user_key = Bytes(key.begin(), key.end());
    forged.commit_version = versions[3];
    forged.value = Bytes{'f', 'o', 'r', 'g', 'e', 'd'};
    std::erase_if(rows, [&](const StorageRow& r) { return row_internal_key(r) == row_internal_key(forged); });
    rows.push_back(forged);
  });
  for (const bool strict : {true, false}) {
    auto opened = try_open(strict);
    ASSERT_FALSE(opened.has_value()) << "strict " << strict;
    EXPECT_NE(chain_text(opened.error()).find("manifest row bytes diverge from checkpoint at internal key"),
              std::string::npos)
        << chain_text(opened.error());
    // Reported as damage, never as a service to retry.
    EXPECT_TRUE(opened.error().is<StorageApiError::RecoveryDegraded>()) << chain_text(opened.error());
  }
  write_file(file, saved);
  OpenedRuntime rt = open_durable(options(true));
  ASSERT_TRUE(rt.runtime);
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), numbered_key(3)), "v3");
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), numbered_key(19)), "v19");
  close_durable(rt);
}

// Timeline rows a snapshot carries are the branch's stored history of when
// each commit happened: rows that contradict each other refuse the open,
// strict or lossy, with the contradiction named; a consistent pair opens.
TEST_F(SnapshotRecovery, TimelineRowsThatDisagreeRefuseTheOpen) {
  using Rows = std::vector<StorageRow>;
  struct Case {
    const char* name;
    std::function<Rows(const BranchId&, CommitVersion, Timestamp)> rows;
    std::optional<std::string> refusal;  // none: the open succeeds
  };
  const std::uint64_t one = 1;
  const std::vector<Case> cases = {
      {"a matching pair",
       [](const BranchId& b, CommitVersion v, Timestamp t) {
         return Rows{timeline_version_row(b, v, t), timeline_timestamp_row(b, v, t)};
       },
       std::nullopt},
      {"the version row names another time",
       [&](const BranchId& b, CommitVersion v, Timestamp t) {
         return Rows{timeline_version_row(b, v, Timestamp{t.value + one}), timeline_timestamp_row(b, v, t)};
       },
       "timeline indexes disagree for a commit version"},
      {"two times for one version",
       [&](const BranchId& b, CommitVersion v, Timestamp t) {
         return Rows{timeline_version_row(b, v, t), timeline_timestamp_row(b, v, t),
                     timeline_timestamp_row(b, v, Timestamp{t.value + one})};
       },
       "conflicting duplicate timestamp timeline fact"},
      {"a timestamp row alone",
       [](const BranchId& b, CommitVersion v, Timestamp t) { return Rows{timeline_timestamp_row(b, v, t)}; },
       "timestamp timeline fact is missing version index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    write_rows(true);
    rewrite_snapshot_rows([&](std::vector<StorageRow>& rows) {
      // The timeline of a commit the snapshot really holds.
      const StorageRow last = clone_table_row(rows.back());
      for (StorageRow& row : c.rows(last.key.branch_id, CommitVersion{last.commit_version}, Timestamp{last.timestamp})) {
        rows.push_back(std::move(row));
      }
    });
    for (const bool strict : {true, false}) {
      auto opened = try_open(strict);
      if (!c.refusal) {
        ASSERT_TRUE(opened.has_value()) << chain_text(opened.error());
        EXPECT_EQ(value_at(*opened->second, main_branch(), numbered_key(19)), "v19");
        (void)close_runtime(*opened->second);
        continue;
      }
      ASSERT_FALSE(opened.has_value()) << "strict " << strict;
      EXPECT_NE(chain_text(opened.error()).find(*c.refusal), std::string::npos) << chain_text(opened.error());
    }
  }
}

TEST_F(SnapshotRecovery, AMissingSnapshotFailsAStrictOpenAsCorruption) {
  write_rows(true);
  std::filesystem::remove(live_snapshot_file());
  auto strict = try_open(true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_NE(chain_text(strict.error()).find("manifest attests a snapshot but its objects are missing"), std::string::npos)
      << chain_text(strict.error());
}

TEST_F(SnapshotRecovery, DamageInsideASealedLogSegmentFailsTheScan) {
  write_rows(false);
  std::vector<std::filesystem::path> segments;
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "wal")) segments.push_back(entry.path());
  std::sort(segments.begin(), segments.end());
  ASSERT_GE(segments.size(), 2u);
  const std::filesystem::path sealed = segments.front();
  std::string raw = read_file(sealed);
  ASSERT_GT(raw.size(), 200u);
  raw[raw.size() / 2] = static_cast<char>(raw[raw.size() / 2] ^ 0x5a);
  write_file(sealed, raw);
  for (const bool strict : {true, false}) {
    auto opened = try_open(strict);
    ASSERT_FALSE(opened.has_value()) << "strict " << strict;
    EXPECT_NE(chain_text(opened.error()).find("WAL segment failed to decode during recovery"), std::string::npos)
        << chain_text(opened.error());
  }
}

// The seeded branch's quarantine inventory is read at open: one that does not
// decode refuses a strict open and degrades a lossy one at the mildest level
// (only objects already waiting for deletion are concerned).
TEST_F(SnapshotRecovery, ADamagedQuarantineInventoryIsCheckedAtOpen) {
  write_rows(true);
  auto name = quarantine_manifest_name_for_branch(main_branch());
  ASSERT_TRUE(name.has_value());
  const std::filesystem::path inventory = root_ / (name->text() + ".object@");
  write_file(inventory, "not an inventory");

  auto strict = try_open(true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_NE(chain_text(strict.error()).find("quarantine inventory recovery failed"), std::string::npos)
      << chain_text(strict.error());

  auto lossy = try_open(false);
  ASSERT_TRUE(lossy.has_value()) << chain_text(lossy.error());
  const RecoveryHealth health = lossy->second->recovery_health();
  EXPECT_EQ(health.kind, RecoveryHealth::Kind::Degraded);
  EXPECT_EQ(health.level, 2);
  ASSERT_EQ(health.faults.size(), 1u);
  EXPECT_EQ(health.faults[0].kind, kQuarantineFaultKind);
  EXPECT_EQ(health.faults[0].message.view(), "quarantine inventory mismatch");
  EXPECT_EQ(health.faults[0].detail, main_branch().to_string());
  EXPECT_EQ(value_at(*lossy->second, main_branch(), numbered_key(3)), "v3");
  lossy->second.reset();

  // Without the damage the database opens strict and healthy.
  std::filesystem::remove(inventory);
  OpenedRuntime rt = open_durable(options(true));
  ASSERT_TRUE(rt.runtime);
  EXPECT_EQ(rt.runtime->recovery_health(), RecoveryHealth::healthy());
  close_durable(rt);
}

}  // namespace
}  // namespace velmor::storage
