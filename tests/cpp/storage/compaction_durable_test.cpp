// Compaction of a durable database: outputs are table objects in deeper
// level directories listed by the branch's table manifest, every history
// reads the same before and after, and a reopen restores the compacted levels.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "storage/compaction/compaction_runner.h"
#include "storage/format/table_frame.h"

#include "directory_test_support.h"
#include "durable_test_support.h"
#include "forwarding_backend.h"
#include "runtime_fixture.h"
#include "storage/api/durable_open.h"
#include "storage/api/maintenance_requests.h"
#include "storage/backend/object_backend.h"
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


// Refuses every publication of a branch table manifest while armed.
class ManifestRefusingBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::atomic<bool> armed{false};
  std::atomic<int> refused{0};

  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    if (armed.load() && n.text().starts_with("tables/") && n.text().ends_with("/manifest")) {
      refused.fetch_add(1);
      return std::unexpected(
          PublishError(n, PublishErrorKind::FailedBeforeVisibility, BackendError(BackendErrorKind::Unavailable, "injected")));
    }
    return inner().publish_object(n, b, mode);
  }
};

// A compaction whose outputs are installed but whose table manifest cannot
// be written keeps every row readable, says that the rewrite's manifest
// needs recovery, and leaves the runtime's recovery health degraded with the
// rewrite's fault rather than reporting a plain success; once the manifest
// can be written again, a reopen finds every history.
TEST_F(DurableCompaction, AnUnwrittenRewriteManifestDegradesHealthAndLosesNoRow) {
  std::map<std::string, std::vector<std::string>> expected;
  {
    auto refusing = std::make_shared<ManifestRefusingBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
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

// Holds the first data chunk written to a compaction output below level 0
// until `released` answers true, then lets the write and the rest go on.
class HeldOutputBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::function<bool()> released;

  std::expected<std::unique_ptr<ObjectAppender>, BackendError> open_append(const ObjectName& n,
                                                                           std::uint64_t start) override {
    auto opened = inner().open_append(n, start);
    if (!opened || !*opened || !deeper_table(n.text())) return opened;
    return std::unique_ptr<ObjectAppender>(new Appender(std::move(*opened), *this, std::string(n.text())));
  }

  // The object held; empty until a write was held.
  std::string held_object() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  bool wait_until_held(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return !held_.empty(); });
  }

 private:
  // "tables/<branch>/l<NNNN>/<identity>" with a level other than 0.
  static bool deeper_table(std::string_view name) {
    if (!name.starts_with("tables/")) return false;
    const std::size_t level = name.find("/l", 7);
    return level != std::string_view::npos && name.substr(level + 1, 5) != "l0000";
  }

  class Appender final : public ObjectAppender {
   public:
    Appender(std::unique_ptr<ObjectAppender> inner, HeldOutputBackend& owner, std::string name)
        : inner_(std::move(inner)), owner_(owner), name_(std::move(name)) {}
    std::expected<Append, BackendError> append(BytesView bytes) override {
      // The header's room and the header itself are no larger than a header.
      if (bytes.size() > kTableHeaderSize && owner_.claim(name_)) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!owner_.released() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      return inner_->append(bytes);
    }
    std::expected<void, BackendError> sync() override { return inner_->sync(); }
    std::expected<Named, BackendError> still_named() override { return inner_->still_named(); }

   private:
    std::unique_ptr<ObjectAppender> inner_;
    HeldOutputBackend& owner_;
    std::string name_;
  };

  bool claim(const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      if (!held_.empty()) return false;
      held_ = name;
    }
    cv_.notify_all();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::string held_;
};

// A close that finds a compaction step being built stops it rather than wait
// for its end: the step is abandoned between rows, reported stopped (no
// failure), the output it was writing is removed and never listed, and every
// committed row is there after a reopen.
TEST_F(DurableCompaction, ACloseStopsAStepBeingBuiltAndRemovesItsOutput) {
  std::mutex events_mutex;
  std::vector<LogEvent> events;
  ScopedLogSink sink([&](const LogEvent& e) {
    if (e.target != "velmor_storage::lifecycle::compaction") return;
    std::lock_guard lock(events_mutex);
    events.push_back(e);
  });
  auto backend = std::make_shared<HeldOutputBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  std::map<std::string, std::string> expected;
  {
    OpenOptions options = durable_options(4ull << 20);
    options.background_inline = 0;
    options.background_worker_count = 2;
    OpenedRuntime rt = open_durable(options, backend);
    ASSERT_TRUE(rt.runtime);
    const std::shared_ptr<const RuntimeShell> shell = rt.runtime->shell();
    ASSERT_TRUE(shell && shell->maintenance_stop);
    backend->released = [stop = shell->maintenance_stop] { return stop->load(); };
    const std::string pad(100, 'v');
    for (int i = 0; i < 400000 && backend->held_object().empty(); ++i) {
      const std::string key = "k" + std::to_string(i % 20000);
      const std::string value = std::to_string(i) + pad;
      put(*rt.runtime, main_branch(), key, value);
      expected[key] = value;
    }
    ASSERT_TRUE(backend->wait_until_held(std::chrono::seconds(60)));
    auto closed = close_runtime(*rt.runtime);
    ASSERT_TRUE(closed) << closed.error().message();
    const MaintenanceCounters counters = shell->runtime->lock().core().queue.counters();
    EXPECT_EQ(counters.failed, 0u);
  }
  {
    std::lock_guard lock(events_mutex);
    const bool stopped = std::any_of(events.begin(), events.end(),
                                     [](const LogEvent& e) { return e.message == kCompactionStopped; });
    EXPECT_TRUE(stopped);
    for (const LogEvent& e : events) EXPECT_NE(e.level, LogLevel::Warn) << e.message;
  }
  // Abandoned, the output was removed before the close returned: nothing
  // could list it, and no next session has to sweep it.
  const std::string held = backend->held_object();
  auto plain = new_object_backend(BackendChoice::LocalDirectory, root_);
  auto meta = plain->object_metadata(ObjectName::from_trusted(held));
  ASSERT_FALSE(meta.has_value()) << held;
  EXPECT_EQ(meta.error().kind(), BackendErrorKind::NotFound);
  OpenedRuntime again = open();
  ASSERT_TRUE(again.runtime);
  std::size_t differing = 0;
  for (const auto& [key, value] : expected) {
    if (value_at(*again.runtime, main_branch(), key) != value) ++differing;
  }
  EXPECT_EQ(differing, 0u);
  ASSERT_TRUE(close_runtime(*again.runtime));
}

}  // namespace
}  // namespace velmor::storage
