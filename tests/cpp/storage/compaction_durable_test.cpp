// Compaction of a durable database: outputs are table objects in deeper
// level directories listed by the branch's table manifest, every history
// reads the same before and after, and a reopen restores the compacted levels.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include "directory_test_support.h"
#include "durable_test_support.h"
#include "forwarding_backend.h"
#include "runtime_fixture.h"
#include "storage/api/durable_open.h"
#include "storage/api/maintenance_requests.h"
#include "storage/backend/object_backend.h"
#include "storage/format/table_manifest.h"
#include "storage/runtime/durable_maintenance.h"
#include "storage/durable/durable_runtime.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/manifest/table_manifest_catalog.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

class DurableCompaction : public DurableDirectoryTest {
 protected:
  OpenedRuntime open() { return open_durable(durable_options(4ull << 20)); }

  // Table objects per level directory of the main branch.
  std::map<std::string, int> levels() const {
    std::map<std::string, int> out;
    const auto dir = root_ / "tables" / main_branch().to_string();
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().filename().string().ends_with(".object@")) {
        ++out[e.path().parent_path().filename().string()];
      }
    }
    return out;
  }

  void unwritten_rewrite_manifest(bool syncs);

  static std::map<std::string, std::vector<std::string>> dump(const StorageRuntime& rt) {
    std::map<std::string, std::vector<std::string>> out;
    for (int k = 0; k < 200; k += 7) {
      const std::string key = "k" + std::to_string(k);
      out[key] = history(rt, main_branch(), key);
    }
    return out;
  }
};

TEST_F(DurableCompaction, MaintenanceCompactionPublishesDeeperLevelsThatSurviveAReopen) {
  std::map<std::string, std::vector<std::string>> expected;
  {
    OpenedRuntime rt = open();
    ASSERT_TRUE(rt.runtime);
    const std::string pad(3000, 'p');
    for (int round = 0; round < 10; ++round) {
      for (int k = 0; k < 200; ++k) {
        const std::string key = "k" + std::to_string(k);
        if ((k + round) % 6 == 0) {
          del(*rt.runtime, main_branch(), key);
        } else {
          put(*rt.runtime, main_branch(), key, std::to_string(round) + pad);
        }
      }
    }
    expected = dump(*rt.runtime);
    auto first = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction});
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->outcome, MaintenanceOutcome::Reclaimed);
    EXPECT_FALSE(first->error_code.has_value());
    EXPECT_EQ(dump(*rt.runtime), expected);
    auto second = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->outcome, MaintenanceOutcome::Deferred);
    EXPECT_EQ(second->message, "compaction drain has no candidate tables");
    auto closed = close_runtime(*rt.runtime);
    ASSERT_TRUE(closed) << closed.error().message();
  }
  // The drain pushed the tables down the levels (a table moved down without
  // a rewrite keeps its object where it was written; replaced objects stay
  // until the reclaim sweep, which may already have taken those of level 1:
  // its few large outputs are replaced early in the drain).
  const auto found = levels();
  std::string listed;
  for (const auto& [dir, n] : found) listed += dir + "=" + std::to_string(n) + " ";
  EXPECT_TRUE(!found.empty() && found.rbegin()->first >= "l0002") << listed;
  OpenedRuntime again = open();
  ASSERT_TRUE(again.runtime);
  EXPECT_EQ(dump(*again.runtime), expected);
}

// At a 4 MiB budget the generated-artifact pool is well under 1 MiB, yet
// outputs below level 0 are written to their objects as they are built and
// so grow past it; everything reads back the same, before and after a
// reopen.
TEST_F(DurableCompaction, DeeperOutputsOutgrowTheArtifactPoolAndSurviveAReopen) {
  std::map<std::string, std::vector<std::string>> expected;
  {
    OpenedRuntime rt = open();
    ASSERT_TRUE(rt.runtime);
    const std::string pad(3000, 'q');
    for (int round = 0; round < 10; ++round) {
      for (int k = 0; k < 200; ++k) put(*rt.runtime, main_branch(), "k" + std::to_string(k), std::to_string(round) + pad);
    }
    expected = dump(*rt.runtime);
    auto drained = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction});
    ASSERT_TRUE(drained) << drained.error().message();
    EXPECT_EQ(drained->outcome, MaintenanceOutcome::Reclaimed);
    EXPECT_EQ(dump(*rt.runtime), expected);
    ASSERT_TRUE(close_runtime(*rt.runtime));
  }
  std::uintmax_t largest = 0;
  const auto dir = root_ / "tables" / main_branch().to_string();
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().parent_path().filename() == "l0000") continue;
    largest = std::max(largest, e.file_size());
  }
  EXPECT_GT(largest, 1u << 20);
  OpenedRuntime again = open();
  ASSERT_TRUE(again.runtime);
  EXPECT_EQ(dump(*again.runtime), expected);
}

// A compaction whose branch's publish slot is held by another publication
// still rewrites and installs its outputs, but does not write the table
// manifest beside that publication: the staging step writes it once the slot
// is free, and the reopen restores the compacted levels.
TEST_F(DurableCompaction, ABusyPublishSlotDefersTheManifestUntilTheStagingStep) {
  std::map<std::string, std::vector<std::string>> expected;
  {
    OpenedRuntime rt = open();
    ASSERT_TRUE(rt.runtime);
    const std::string pad(3000, 'p');
    for (int round = 0; round < 10; ++round) {
      for (int k = 0; k < 200; ++k) put(*rt.runtime, main_branch(), "k" + std::to_string(k), std::to_string(round) + pad);
    }
    expected = dump(*rt.runtime);
    auto shell = rt.runtime->shell();
    std::optional<ManifestPublishSlotGuard> held;
    std::uint64_t sequence_before = 0;
    {
      LockedRuntime lock = shell->runtime->lock();
      TableManifestCatalog& catalog = lock.durable()->table_catalog;
      ASSERT_TRUE(catalog.published_sequences.contains(main_branch()));
      sequence_before = catalog.published_sequences.at(main_branch());
      held = acquire_manifest_publish_slot(catalog, main_branch());
      ASSERT_TRUE(held.has_value());
    }
    auto ran = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction});
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->outcome, MaintenanceOutcome::Reclaimed);
    EXPECT_FALSE(ran->error_code.has_value()) << "a busy slot is a deferral, not a failure";
    EXPECT_EQ(dump(*rt.runtime), expected);
    {
      LockedRuntime lock = shell->runtime->lock();
      EXPECT_EQ(lock.durable()->table_catalog.published_sequences.at(main_branch()), sequence_before);
      EXPECT_TRUE(lock.durable()->flush.staging_due_for(main_branch()));
      // Still held: the staging step leaves the branch due and, once other
      // due work (a sweep of the replaced tables) has run, reports no
      // progress rather than spinning on the slot.
      int steps = 0;
      while (steps < 20 && durable_maintenance_wake_step(*lock.durable(), lock.core(), lock, {})) ++steps;
      EXPECT_LT(steps, 20);
      EXPECT_TRUE(lock.durable()->flush.staging_due_for(main_branch()));
      held.reset();
      EXPECT_TRUE(durable_maintenance_wake_step(*lock.durable(), lock.core(), lock, {}));
      EXPECT_FALSE(lock.durable()->flush.staging_due_for(main_branch()));
      EXPECT_GT(lock.durable()->table_catalog.published_sequences.at(main_branch()), sequence_before);
    }
    shell.reset();
    auto closed = close_runtime(*rt.runtime);
    ASSERT_TRUE(closed) << closed.error().message();
  }
  // The wake steps may carry the compacted rows on past level 1 (slow builds
  // give the background more time); what matters is that they left level 0.
  {
    const auto found = levels();
    std::string listed;
    bool below_level_zero = false;
    for (const auto& [dir, n] : found) {
      listed += dir + "=" + std::to_string(n) + " ";
      below_level_zero = below_level_zero || (dir.starts_with("l") && dir > "l0000");
    }
    EXPECT_TRUE(below_level_zero) << listed;
  }
  OpenedRuntime again = open();
  ASSERT_TRUE(again.runtime);
  EXPECT_EQ(dump(*again.runtime), expected);
}

// A small budget cuts tables small and gives the manifest catalog pool
// 1/32 of it; once a branch holds more tables than that pool can list, its
// manifest is still written as it outgrows the pool, so flushes and
// compactions stay recorded (they used to stop there for good, with the log
// kept and level 0 piling up), and a reopen finds every row.
// Gives table objects no append handles: rewrite outputs are then built
// whole in memory and cut at the generated-artifact pool, as many small
// tables (the WAL keeps its handles).
class TablesWithoutHandles final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::expected<std::unique_ptr<ObjectAppender>, BackendError> open_append(const ObjectName& n,
                                                                           std::uint64_t start) override {
    if (n.text().starts_with("tables/")) {
      return std::unexpected(BackendError(BackendErrorKind::UnsupportedOperation, "no append handles for tables"));
    }
    return inner().open_append(n, start);
  }
};

TEST_F(DurableCompaction, AManifestLargerThanTheCatalogPoolIsStillWritten) {
  constexpr std::uint64_t kBudget = 1ull << 20;
  constexpr int kKeys = 12000;
  auto value_of = [](int k) {
    std::string v(1000, ' ');
    std::uint32_t x = 2654435761u * static_cast<std::uint32_t>(k + 1);
    for (char& c : v) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>('a' + (x >> 27));
    }
    return v;
  };
  const std::filesystem::path manifest = root_ / "tables" / main_branch().to_string() / "manifest.object@";
  {
    // Enough tables for a manifest past its pool: outputs cut at the
    // artifact pool (streamed ones grow far larger, and fewer).
    OpenedRuntime rt = open_durable(
        durable_options(kBudget), std::make_shared<TablesWithoutHandles>(new_object_backend(BackendChoice::LocalDirectory, root_)));
    ASSERT_TRUE(rt.runtime);
    for (int k = 0; k < kKeys; ++k) put(*rt.runtime, main_branch(), "k" + std::to_string(k), value_of(k));
    ASSERT_TRUE(std::filesystem::exists(manifest));
    EXPECT_GT(std::filesystem::file_size(manifest), kBudget / 32) << "the manifest never outgrew its pool";
    close_durable(rt);
  }
  OpenedRuntime again = open_durable(durable_options(kBudget));
  ASSERT_TRUE(again.runtime);
  for (int k = 0; k < kKeys; k += 97) {
    EXPECT_EQ(value_at(*again.runtime, main_branch(), "k" + std::to_string(k)), value_of(k)) << k;
  }
  close_durable(again);
}


// While armed, refuses every publication of a branch table manifest or,
// with `syncs`, every durable sync of a table object below level 0 (a
// compaction output), before the manifest that would list it.
class ManifestRefusingBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::atomic<bool> armed{false};
  bool syncs = false;
  std::atomic<int> refused{0};

  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    if (!syncs && armed.load() && n.text().starts_with("tables/") && n.text().ends_with("/manifest")) {
      refused.fetch_add(1);
      return std::unexpected(
          PublishError(n, PublishErrorKind::FailedBeforeVisibility, BackendError(BackendErrorKind::Unavailable, "injected")));
    }
    return inner().publish_object(n, b, mode);
  }
  std::expected<void, BackendError> durable_sync(const ObjectName& n) override {
    if (syncs && armed.load() && n.text().starts_with("tables/") && n.text().find("/l0000/") == std::string::npos &&
        !n.text().ends_with("/manifest")) {
      refused.fetch_add(1);
      return std::unexpected(BackendError(BackendErrorKind::Unknown, "input/output error"));
    }
    return inner().durable_sync(n);
  }
};

// A compaction whose outputs are installed but whose table manifest cannot
// be written, or whose outputs cannot be synced before it, keeps every row
// readable, says that the rewrite's manifest needs recovery, and leaves the
// runtime's recovery health degraded with the rewrite's fault rather than
// reporting a plain success; once the manifest and its tables can be
// written again, a reopen finds every history.
TEST_F(DurableCompaction, AnUnwrittenRewriteManifestDegradesHealthAndLosesNoRow) {
  for (const bool syncs : {false, true}) {
    SCOPED_TRACE(syncs ? "output syncs refused" : "manifest refused");
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    unwritten_rewrite_manifest(syncs);
  }
}

void DurableCompaction::unwritten_rewrite_manifest(bool syncs) {
  std::map<std::string, std::vector<std::string>> expected;
  {
    auto refusing = std::make_shared<ManifestRefusingBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
    refusing->syncs = syncs;
    OpenedRuntime rt = open_durable(durable_options(4ull << 20), refusing);
    ASSERT_TRUE(rt.runtime);
    const std::string pad(3000, 'p');
    for (int round = 0; round < 10; ++round) {
      for (int k = 0; k < 200; ++k) {
        const std::string key = "k" + std::to_string(k);
        if ((k + round) % 5 == 0) {
          del(*rt.runtime, main_branch(), key);
        } else {
          put(*rt.runtime, main_branch(), key, std::to_string(round) + pad);
        }
      }
    }
    expected = dump(*rt.runtime);
    ASSERT_EQ(rt.runtime->shell()->runtime->lock().core().health.kind, RecoveryHealth::Kind::Healthy);
    refusing->armed = true;
    auto ran = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction});
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_GT(refusing->refused.load(), 0);
    EXPECT_EQ(ran->outcome, MaintenanceOutcome::Reclaimed);
    EXPECT_EQ(ran->message, "table rewrite manifest publication needs recovery");
    EXPECT_TRUE(ran->error_code.has_value());
    EXPECT_GT(ran->state_changes, 0u);
    {
      const RecoveryHealth health = rt.runtime->shell()->runtime->lock().core().health;
      EXPECT_EQ(health.kind, RecoveryHealth::Kind::Degraded);
      EXPECT_EQ(health.level, 2);
      ASSERT_EQ(health.faults.size(), 1u);
      EXPECT_EQ(health.faults[0].message.view(), "table rewrite publication needs recovery");
      EXPECT_EQ(health.faults[0].kind, kMaintenanceFaultKind);
    }
    EXPECT_EQ(dump(*rt.runtime), expected);
    refusing->armed = false;
    auto closed = close_runtime(*rt.runtime);
    ASSERT_TRUE(closed) << closed.error().message();
  }
  OpenedRuntime again = open();
  ASSERT_TRUE(again.runtime);
  EXPECT_EQ(dump(*again.runtime), expected);
}

// Follows, for each table object, whether its last write has been synced
// since (a durable sync of the name, or a durable publication), and at each
// write of a branch table manifest records every object the manifest lists
// that is not: what a crash could leave short under a listed name.
class ListedDurabilityBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;

  std::expected<BackendMetadata, BackendError> write_object(const ObjectName& n, BytesView b) override {
    written(n.text());
    return inner().write_object(n, b);
  }
  std::expected<std::unique_ptr<ObjectAppender>, BackendError> open_append(const ObjectName& n,
                                                                           std::uint64_t start) override {
    auto handle = inner().open_append(n, start);
    if (!handle || !*handle || !n.text().starts_with("tables/")) return handle;
    return std::unique_ptr<ObjectAppender>(std::make_unique<Handle>(std::move(*handle), n.text(), *this));
  }
  std::expected<void, BackendError> durable_sync(const ObjectName& n) override {
    auto synced = inner().durable_sync(n);
    if (synced) {
      std::lock_guard lock(mutex_);
      if (durable_.insert(n.text()).second && n.text().starts_with("tables/")) ++syncs_;
    }
    return synced;
  }
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    const std::string& name = n.text();
    if (name.starts_with("tables/") && name.ends_with("/manifest")) {
      auto manifest = decode_table_manifest(b);
      EXPECT_TRUE(manifest.has_value()) << name;
      if (manifest) {
        std::lock_guard lock(mutex_);
        ++manifests_;
        const ReachableObjectSet index = shared_table_manifest_index(*manifest);
        for (const std::string& listed : *index) {
          if (!durable_.contains(listed)) not_durable_.insert(listed);
        }
      }
      return inner().publish_object(n, b, mode);
    }
    written(name);
    auto published = inner().publish_object(n, b, mode);
    if (published && mode != PublishMode::NonDurable) {
      std::lock_guard lock(mutex_);
      durable_.insert(name);
    }
    return published;
  }

  // Listed by some manifest while not durable.
  std::set<std::string> listed_while_not_durable() {
    std::lock_guard lock(mutex_);
    return not_durable_;
  }
  int manifests() {
    std::lock_guard lock(mutex_);
    return manifests_;
  }
  // Durable syncs of a table object that made it durable.
  int table_syncs() {
    std::lock_guard lock(mutex_);
    return syncs_;
  }

 private:
  class Handle final : public ObjectAppender {
   public:
    Handle(std::unique_ptr<ObjectAppender> inner, std::string object, ListedDurabilityBackend& backend)
        : inner_(std::move(inner)), object_(std::move(object)), backend_(backend) {}
    std::expected<Append, BackendError> append(BytesView bytes) override {
      backend_.written(object_);
      return inner_->append(bytes);
    }
    std::expected<void, BackendError> sync() override { return inner_->sync(); }
    std::expected<Named, BackendError> still_named() override { return inner_->still_named(); }

   private:
    std::unique_ptr<ObjectAppender> inner_;
    std::string object_;
    ListedDurabilityBackend& backend_;
  };

  void written(const std::string& name) {
    std::lock_guard lock(mutex_);
    durable_.erase(name);
  }

  std::mutex mutex_;
  std::set<std::string> durable_;
  std::set<std::string> not_durable_;
  int manifests_ = 0;
  int syncs_ = 0;
};

// Streamed compaction outputs and background flush outputs are written
// without a sync; whichever staging first lists them syncs them (file and
// directory) before its manifest is written. No manifest, through flushes,
// a compaction drain, the staging steps and the close, ever lists an object
// whose last bytes were not synced, and a reopen reads every history.
TEST_F(DurableCompaction, NoManifestListsAnObjectBeforeItsLastWriteIsSynced) {
  std::map<std::string, std::vector<std::string>> expected;
  {
    auto tracker = std::make_shared<ListedDurabilityBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
    OpenedRuntime rt = open_durable(durable_options(4ull << 20), tracker);
    ASSERT_TRUE(rt.runtime);
    const std::string pad(3000, 'p');
    for (int round = 0; round < 10; ++round) {
      for (int k = 0; k < 200; ++k) {
        const std::string key = "k" + std::to_string(k);
        if ((k + round) % 7 == 0) {
          del(*rt.runtime, main_branch(), key);
        } else {
          put(*rt.runtime, main_branch(), key, std::to_string(round) + pad);
        }
      }
    }
    auto ran = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction});
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->outcome, MaintenanceOutcome::Reclaimed);
    EXPECT_FALSE(ran->error_code.has_value());
    // Outputs left unsynced would be the close's to sync: none is left.
    {
      auto shell = rt.runtime->shell();
      LockedRuntime lock = shell->runtime->lock();
      EXPECT_FALSE(branch_has_unsynced_tables(lock.durable()->table_catalog, main_branch()));
    }
    for (int k = 0; k < 200; k += 3) put(*rt.runtime, main_branch(), "k" + std::to_string(k), "after" + pad);
    expected = dump(*rt.runtime);
    auto closed = close_runtime(*rt.runtime);
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_GT(tracker->manifests(), 1);
    EXPECT_GT(tracker->table_syncs(), 0);
    const std::set<std::string> early = tracker->listed_while_not_durable();
    EXPECT_TRUE(early.empty()) << early.size() << " objects listed before they were durable, e.g. " << *early.begin();
  }
  {
    const auto found = levels();
    EXPECT_TRUE(!found.empty() && found.rbegin()->first > "l0000") << "no output was streamed";
  }
  OpenedRuntime again = open();
  ASSERT_TRUE(again.runtime);
  EXPECT_EQ(dump(*again.runtime), expected);
}

}  // namespace
}  // namespace velmor::storage
