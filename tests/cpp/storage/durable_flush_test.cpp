// The durable runtime over a real directory with a small memory budget:
// frozen tables become table objects listed in their branch's table
// manifest while the runtime runs, and a reopen restores them and replays
// only the rest of the log. A backend that fails the table objects' or the
// manifest's publication at each step reopens with every row.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "directory_test_support.h"
#include "durable_test_support.h"
#include "forwarding_backend.h"
#include "runtime_fixture.h"
#include "storage/api/durable_open.h"
#include "storage/api/maintenance_requests.h"
#include "storage/api/maintenance_status.h"
#include "storage/api/runtime_reads.h"
#include "storage/runtime/durable_maintenance.h"
#include "storage/durable/durable_runtime.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/lifecycle/maintenance_task.h"
#include "storage/manifest/table_manifest_objects.h"
#include "storage/read/live_count.h"
#include "storage/reclaim/reclaim_runners.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// Forwards everything to the directory backend; can fail the publication of
// the n-th object whose name starts with a prefix, before the rename or
// after it (the object then exists although the caller hears a failure).
class PublishFaultBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;

  std::string prefix;
  std::string suffix;
  int fail_on = -1;  // 0-based count of matching publications
  bool after_rename = false;
  std::atomic<int> seen{0};
  std::atomic<int> failed{0};

  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    const bool matches = !prefix.empty() && n.text().starts_with(prefix) && n.text().ends_with(suffix);
    if (matches && seen.fetch_add(1) == fail_on) {
      failed.fetch_add(1);
      if (after_rename) (void)inner().publish_object(n, b, mode);
      return std::unexpected(PublishError(n, after_rename ? PublishErrorKind::VisibilityUnknown
                                                          : PublishErrorKind::FailedBeforeVisibility,
                                          BackendError(BackendErrorKind::Unavailable, "injected")));
    }
    return inner().publish_object(n, b, mode);
  }
};

// Holds the next publication of a branch table manifest until the test lets
// it go, and says when one is held.
class ManifestGateBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;

  std::atomic<bool> armed{false};

  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    if (n.text().starts_with("tables/") && n.text().ends_with("/manifest")) {
      std::unique_lock lock(mutex_);
      if (held_ && !opened_) ++published_while_held_;
      if (armed.exchange(false)) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return opened_; });
      }
    }
    return inner().publish_object(n, b, mode);
  }
  // Table objects synced while the gate holds: a later staging syncs its
  // tables just before it writes its own manifest.
  std::expected<void, BackendError> durable_sync(const ObjectName& n) override {
    auto synced = inner().durable_sync(n);
    if (n.text().starts_with("tables/") && !n.text().ends_with("/manifest")) {
      std::lock_guard lock(mutex_);
      if (held_ && !opened_) ++synced_while_held_;
      cv_.notify_all();
    }
    return synced;
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return held_; });
  }
  void wait_for_a_table_sync_while_held() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return synced_while_held_ > 0; });
  }
  int manifests_published_while_held() {
    std::lock_guard lock(mutex_);
    return published_while_held_;
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    opened_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool opened_ = false;
  int synced_while_held_ = 0;
  int published_while_held_ = 0;
};

// Logs the syncs of table objects and the publications of branch table
// manifests, in the order they happen.
class SyncOrderBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;

  std::expected<void, BackendError> durable_sync(const ObjectName& n) override {
    if (n.text().starts_with("tables/")) log("sync " + n.text());
    return inner().durable_sync(n);
  }
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    if (n.text().starts_with("tables/") && n.text().ends_with("/manifest")) log("manifest");
    return inner().publish_object(n, b, mode);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void log(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

std::string key(int i) { return numbered_key(i); }
std::string value(int round, int i) { return round_value(round, i); }

class DurableDirectoryFlush : public DurableDirectoryTest {
 protected:
  static OpenOptions options() { return durable_options(4ull << 20); }

  OpenedRuntime open(BackendHandle backend = nullptr) { return open_durable(options(), std::move(backend)); }

  static void close(OpenedRuntime& rt) {
    auto closed = close_runtime(*rt.runtime);
    ASSERT_TRUE(closed.has_value()) << (closed ? "" : closed.error().message());
  }
  // A stop without a close, as when the process is killed.
  static void abandon(OpenedRuntime& rt) { rt = OpenedRuntime{}; }

  std::size_t table_files() const {
    std::size_t n = 0;
    const auto dir = root_ / "tables";
    if (!std::filesystem::exists(dir)) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().string().find("/l0000/") != std::string::npos) ++n;
    }
    return n;
  }

  // Puts rows 0..39 and freezes them; `worker` then runs their flush and
  // the staging of its manifest, whose write the gate holds until the test
  // opens it. Returns once that write is held, the runtime mutex free.
  static void start_held_manifest_write(OpenedRuntime& rt, ManifestGateBackend& gate,
                                        const std::shared_ptr<const RuntimeShell>& shell, std::thread& worker) {
    for (int i = 0; i < 40; ++i) put(*rt.runtime, main_branch(), key(i), value(0, i));
    {
      LockedRuntime lock = shell->runtime->lock();
      ASSERT_TRUE(rotate_cache_active_table(lock.core(), main_branch()).has_value());
      ASSERT_TRUE(enqueue_cache_runtime_task(lock.core(), new_flush_task(main_branch())).has_value());
    }
    gate.armed = true;
    worker = std::thread([shell] {
      LockedRuntime lock = shell->runtime->lock();
      EXPECT_TRUE(durable_maintenance_wake_step(*lock.durable(), lock.core(), lock, {}));
      EXPECT_TRUE(durable_maintenance_wake_step(*lock.durable(), lock.core(), lock, {}));
      EXPECT_TRUE(lock.owns_lock());
    });
    gate.wait_until_held();
  }
};

// Many rounds of puts over the same keys, deletes of every seventh key in
// the last round; returns the commit version after each round.
std::vector<std::uint64_t> write_rounds(const StorageRuntime& rt, int keys, int rounds) {
  std::vector<std::uint64_t> versions;
  for (int round = 0; round < rounds; ++round) {
    CommitReceipt last;
    for (int i = 0; i < keys; i += 8) {
      std::vector<CommitMutation> m;
      for (int j = i; j < std::min(keys, i + 8); ++j) {
        if (round == rounds - 1 && j % 7 == 0) {
          m.push_back(CommitMutation::del(space(), b(key(j))));
        } else {
          m.push_back(CommitMutation::put(space(), b(key(j)), b(value(round, j))));
        }
      }
      auto r = commit_batch(rt, batch(main_branch(), std::move(m)));
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
      if (!r) return versions;
      last = *r;
    }
    versions.push_back(last.commit_version.value);
  }
  return versions;
}


// Every key as the last round left it, and a sample of keys at the end of
// every earlier round.
void expect_every_row(const StorageRuntime& rt, int keys, int rounds, const std::vector<std::uint64_t>& versions) {
  int wrong = 0;
  for (int i = 0; i < keys; ++i) {
    const std::string expected = i % 7 == 0 ? "<deleted>" : value(rounds - 1, i);
    if (value_at(rt, main_branch(), key(i)) != expected && ++wrong < 5) {
      ADD_FAILURE() << key(i) << " reads " << value_at(rt, main_branch(), key(i)).substr(0, 40);
    }
  }
  EXPECT_EQ(wrong, 0);
  ASSERT_EQ(versions.size(), static_cast<std::size_t>(rounds));
  for (int round = 0; round + 1 < rounds; ++round) {
    for (int i = 1; i < keys; i += keys / 7 + 1) {
      EXPECT_EQ(value_at(rt, main_branch(), key(i), ReadTarget::at_version(versions[round])), value(round, i))
          << key(i) << " at round " << round;
    }
  }
}

std::size_t history_length(const StorageRuntime& rt, const std::string& k) {
  KeyHistoryRequest req;
  req.storage_space = space();
  req.key = b(k);
  req.branch_id = main_branch();
  req.include_deleted = true;
  auto rows = read_key_history(rt, req);
  EXPECT_TRUE(rows.has_value());
  return rows ? rows->size() : 0;
}

TEST_F(DurableDirectoryFlush, SmallBudgetFlushesClosesAndReopensWithEveryRowAndVersion) {
  constexpr int kKeys = 2000;
  constexpr int kRounds = 12;  // about 24 MB of values over a 4 MiB budget
  std::vector<std::uint64_t> versions;
  {
    OpenedRuntime rt = open();
    versions = write_rounds(*rt.runtime, kKeys, kRounds);
    EXPECT_GT(table_files(), 0u);
    auto footprint = storage_footprint(*rt.runtime, StorageFootprintRequest{std::nullopt, true});
    ASSERT_TRUE(footprint.has_value()) << footprint.error().message();
    ASSERT_TRUE(footprint->reclaim.has_value());
    EXPECT_GT(footprint->reclaim->audit.live_table_objects, 0u);
    EXPECT_GT(footprint->reclaim->audit.live_table_bytes, 8ull << 20) << "most rows live in table objects";
    expect_every_row(*rt.runtime, kKeys, kRounds, versions);
    close(rt);
  }
  auto manifest = read_branch_table_manifest(*new_object_backend(BackendChoice::LocalDirectory, root_), main_branch());
  ASSERT_TRUE(manifest.has_value() && manifest->has_value());
  EXPECT_FALSE((*manifest)->levels.empty());

  OpenedRuntime rt = open();
  expect_every_row(*rt.runtime, kKeys, kRounds, versions);
  EXPECT_EQ(history_length(*rt.runtime, key(7)), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(history_length(*rt.runtime, key(8)), static_cast<std::size_t>(kRounds));
  // New commits continue above every flushed version, and a second session
  // stages manifests above the recovered sequence.
  CommitReceipt next = put(*rt.runtime, main_branch(), "after", "reopen");
  EXPECT_EQ(next.commit_version.value, versions.back() + 1);
  versions.push_back(write_rounds(*rt.runtime, kKeys, 2).back());
  close(rt);
  OpenedRuntime again = open();
  EXPECT_EQ(value_at(*again.runtime, main_branch(), "after"), "reopen");
  EXPECT_EQ(value_at(*again.runtime, main_branch(), key(3)), value(1, 3));
  EXPECT_EQ(value_at(*again.runtime, main_branch(), key(3), ReadTarget::at_version(versions[kRounds - 2])),
            value(kRounds - 2, 3));
  close(again);
}

// Puts in key order, the same keys overwritten in key order, then deletes of
// the first half: the puts sink to a deep level by promotion, the overwrites
// stop a level above it, under that level's byte target, over the same keys,
// and the last deletes stay in level 0 over both. Once no pressure is left
// and no commit comes, the background workers push every level down until
// none shares keys with a deeper one, level 0 included: a count takes most
// tables from their facts and still answers what a listing does, at the head
// and back in time, a fork taken after the puts still reads them, and a
// retained-history window keeps its reads.
TEST_F(DurableDirectoryFlush, IdleWorkersSettleLevelsThatShareKeys) {
  constexpr int kKeys = 24000;
  auto write = [](const StorageRuntime& rt, int round, int from, int to, bool del) {
    CommitReceipt last;
    for (int i = from; i < to; i += 8) {
      std::vector<CommitMutation> m;
      for (int j = i; j < std::min(to, i + 8); ++j) {
        m.push_back(del ? CommitMutation::del(space(), b(key(j)))
                        : CommitMutation::put(space(), b(key(j)), b(value(round, j))));
      }
      last = must(commit_batch(rt, batch(main_branch(), std::move(m))), "a batch");
    }
    return last.commit_version.value;
  };
  for (const std::optional<std::uint64_t> window : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{100}}) {
    SCOPED_TRACE(window ? "with a retained-history window" : "keeping every version");
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    OpenOptions o = options();
    o.background_inline = 0;
    o.background_worker_count = 2;
    o.retained_history_window = window;
    OpenedRuntime rt = open_durable(o);
    const std::uint64_t put_all = write(*rt.runtime, 0, 0, kKeys, false);
    auto shell = rt.runtime->shell();
    const BranchId fork = branch_of(0x66);
    if (!window) {
      LockedRuntime lock = shell->runtime->lock();
      bool ambiguous = false;
      ASSERT_TRUE(fork_branch_durable(*lock.durable(), lock.core(), main_branch(), fork, 1, put_all, 0, ambiguous));
    }
    (void)write(*rt.runtime, 1, 0, kKeys, false);
    (void)write(*rt.runtime, 2, 0, kKeys / 2, true);
    // Settled: nothing queued nor running and no level sharing keys with a
    // deeper one, a few looks in a row.
    int quiet = 0;
    for (int look = 0; look < 6000 && quiet < 5; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      LockedRuntime lock = shell->runtime->lock();
      const CacheRuntime& core = lock.core();
      const bool idle = core.queue.pending().empty() && !core.queue.any_running() && core.maintenance_bodies_running == 0;
      const BranchState& state = *find_registry_entry(core.registry, main_branch())->state;
      quiet = idle && !overlap_debt_candidate(state, 0, OverlapDebtPace::Quiet) ? quiet + 1 : 0;
    }
    ASSERT_EQ(quiet, 5) << "maintenance never settled";
    const std::uint64_t live = kKeys / 2;
    PrefixScanRequest req;
    req.storage_space = space();
    req.branch_id = main_branch();
    auto range = prefix_scan_range(main_branch(), kApiKeySpace, *storage_space_check(space()), {});
    ASSERT_TRUE(range.has_value());
    auto counted = read_view_count_live(*lookup_branch_state(*shell->branch_snapshots, main_branch()), *range,
                                        ReadTarget::latest(), std::nullopt);
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(counted->live, live);
    // The count took most tables from their facts.
    EXPECT_GT(counted->tables_from_facts, counted->tables_read)
        << counted->tables_from_facts << " from facts, " << counted->tables_read << " read";
    auto count_at = [&](ReadTarget target) {
      req.target = target;
      auto count = count_live_prefix(*rt.runtime, req);
      EXPECT_TRUE(count.has_value()) << (count ? "" : count.error().message());
      std::uint64_t listed = 0;
      auto visited = visit_prefix(*rt.runtime, req, [&](const ReadRowView& row) {
        listed += row.deleted ? 0 : 1;
        return true;
      });
      EXPECT_TRUE(visited.has_value());
      EXPECT_EQ(count.value_or(0), listed);
      return count.value_or(0);
    };
    EXPECT_EQ(count_at(ReadTarget::latest()), live);
    EXPECT_EQ(value_at(*rt.runtime, main_branch(), key(kKeys - 1)), value(1, kKeys - 1));
    EXPECT_EQ(value_at(*rt.runtime, main_branch(), key(7)), "<deleted>");
    if (!window) {
      EXPECT_EQ(count_at(ReadTarget::at_version(put_all)), static_cast<std::uint64_t>(kKeys));
      EXPECT_EQ(value_at(*rt.runtime, main_branch(), key(7), ReadTarget::at_version(put_all)), value(0, 7));
      EXPECT_EQ(history_length(*rt.runtime, key(7)), 3u);
      EXPECT_EQ(history_length(*rt.runtime, key(kKeys - 1)), 2u);
      req.branch_id = fork;
      EXPECT_EQ(count_at(ReadTarget::latest()), static_cast<std::uint64_t>(kKeys));
      EXPECT_EQ(value_at(*rt.runtime, fork, key(7)), value(0, 7));
    }
    close(rt);
  }
}

// A flush on a worker that finds no pressure (it leaves one level-0 table,
// over the one table of the last level) queues the run that pushes its table
// down, as the crossed table holds less than four times its bytes: the pace
// kept while writes go on works the debt off before any quiet moment, which
// never comes here (the debounce is an hour), and with no pressure-started
// run to carry on into it.
TEST_F(DurableDirectoryFlush, AFlushLeavingLevelZeroOverADeeperLevelQueuesItsPushDown) {
  using namespace std::chrono_literals;
  constexpr int kKeys = 200;
  OpenOptions o = options();
  o.background_inline = 0;
  o.background_worker_count = 1;
  OpenedRuntime rt = open_durable(o);
  auto shell = rt.runtime->shell();
  shell->runtime->lock().core().facts.config.quiescence_debounce_millis = 3'600'000;
  // Polls until `done` holds of the branch with nothing queued or running
  // and no idle wake due within the test.
  auto poll = [&](auto&& done) {
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      {
        const std::optional<MaintenanceDuration> wake = shell->maintenance->idle_deadline();
        LockedRuntime lock = shell->runtime->lock();
        const CacheRuntime& core = lock.core();
        const bool idle = core.queue.pending().empty() && !core.queue.any_running() &&
                          core.maintenance_bodies_running == 0 &&
                          (!wake || *wake > shell->maintenance->clock->now() + 10min);
        if (idle && done(core, *find_registry_entry(core.registry, main_branch())->state)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  auto describe = [&] {
    LockedRuntime lock = shell->runtime->lock();
    std::string out;
    for (const auto& level : find_registry_entry(lock.core().registry, main_branch())->state->levels) {
      out += std::to_string(level.size()) + " ";
    }
    return "tables by level: " + out;
  };
  // The keys' first values go below level 0 by requests.
  auto request = [&](MaintenanceRequestKind kind) {
    auto done = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), kind});
    ASSERT_TRUE(done) << done.error().message();
  };
  (void)write_rounds(*rt.runtime, kKeys, 1);
  request(MaintenanceRequestKind::Flush);
  request(MaintenanceRequestKind::Compaction);
  // Settled, and no idle wake armed before the debounce changed is left.
  ASSERT_TRUE(poll([](const CacheRuntime&, const BranchState& s) {
    return s.levels.size() > 1 && s.levels[0].empty() && !overlap_debt_candidate(s, 0, OverlapDebtPace::Quiet);
  })) << describe();
  // New values of the same keys, flushed by the worker as a commit's
  // rotation has it flushed.
  for (int i = 0; i < kKeys; ++i) put(*rt.runtime, main_branch(), key(i), value(1, i));
  {
    LockedRuntime lock = shell->runtime->lock();
    ASSERT_TRUE(rotate_cache_active_table(lock.core(), main_branch()).has_value());
    ASSERT_TRUE(enqueue_cache_runtime_task(lock.core(), new_flush_task(main_branch())).has_value());
  }
  wake_background_worker(*shell, kWakeAfterCommit);
  EXPECT_TRUE(poll([](const CacheRuntime&, const BranchState& s) {
    return s.frozen.empty() && s.levels[0].empty() && !overlap_debt_candidate(s, 0, OverlapDebtPace::Paced);
  })) << "level 0 still shares keys with a deeper level: " << describe();
  {
    LockedRuntime lock = shell->runtime->lock();
    EXPECT_NE(lock.core().quiet_since, lock.core().visible_version.value) << "the quiet pace settled it";
  }
  for (int i = 0; i < kKeys; i += 13) EXPECT_EQ(value_at(*rt.runtime, main_branch(), key(i)), value(1, i));
  shell.reset();
  close(rt);
  OpenedRuntime again = open();
  for (int i = 0; i < kKeys; i += 13) EXPECT_EQ(value_at(*again.runtime, main_branch(), key(i)), value(1, i));
  close(again);
}

// The quiet pace over a level-0 table too small for the paced one: its keys
// cross the last level's table, which holds more than four times its bytes.
// Once a worker's flush leaves it there, the idle wake the pass asks for
// starts the quiet pace only when no commit came since that pass: a commit
// in between makes the next idle wake wait one more debounce. Quiet, the
// workers push the table down; the first commit after that ends the quiet
// pace, so the next such table stays where its flush left it.
TEST_F(DurableDirectoryFlush, TheQuietPaceStartsAfterADebounceWithoutCommitsAndEndsAtTheNextCommit) {
  using namespace std::chrono_literals;
  constexpr int kKeys = 200;
  OpenOptions o = options();
  o.background_inline = 0;
  o.background_worker_count = 1;
  OpenedRuntime rt = open_durable(o);
  auto shell = rt.runtime->shell();
  struct Seen {
    std::size_t level_zero = 0;
    bool frozen = false;
    bool passes_done = false;  // no task or pass queued or running
    bool armed = false;        // an idle wake is armed
    bool idle = false;         // both: nothing left to come
    bool quiet = false;        // the quiet pace is on
    bool quiet_debt = false;   // a level shares keys with a deeper one
    bool sweep_due = false;
    std::uint64_t idle_wakes = 0;
    std::string text() const {
      return "level 0 tables " + std::to_string(level_zero) + ", frozen " + std::to_string(frozen) + ", idle " +
             std::to_string(idle) + ", passes done " + std::to_string(passes_done) + ", armed " +
             std::to_string(armed) + ", quiet " + std::to_string(quiet) + ", debt " + std::to_string(quiet_debt) +
             ", sweep due " + std::to_string(sweep_due) + ", idle wakes " + std::to_string(idle_wakes);
    }
  };
  Seen seen;
  auto look = [&] {
    const bool armed = shell->maintenance->idle_deadline().has_value();
    const BackgroundSchedulerStats stats = shell->maintenance->scheduler->stats();
    LockedRuntime lock = shell->runtime->lock();
    const CacheRuntime& core = lock.core();
    const BranchState& state = *find_registry_entry(core.registry, main_branch())->state;
    Seen s;
    s.level_zero = state.levels[0].size();
    s.frozen = !state.frozen.empty();
    s.passes_done = core.queue.pending().empty() && !core.queue.any_running() &&
                    core.maintenance_bodies_running == 0 && stats.queued == 0 && stats.running == 0;
    s.armed = armed;
    s.idle = s.passes_done && !armed;
    s.quiet = core.quiet_since == core.visible_version.value;
    s.quiet_debt = overlap_debt_candidate(state, 0, OverlapDebtPace::Quiet).has_value();
    s.sweep_due = core.queue.sweep_due();
    s.idle_wakes = core.queue.wake_stats.idle_wakes;
    return s;
  };
  auto poll = [&](auto&& done) {
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      seen = look();
      if (done(seen)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };
  // New values of every tenth key, flushed by the worker as a commit's
  // rotation has it flushed: one level-0 table, a tenth of the bytes below.
  int round = 0;
  auto flush_a_tenth = [&] {
    ++round;
    for (int i = 0; i < kKeys; i += 10) put(*rt.runtime, main_branch(), key(i), value(round, i));
    {
      LockedRuntime lock = shell->runtime->lock();
      ASSERT_TRUE(rotate_cache_active_table(lock.core(), main_branch()).has_value());
      ASSERT_TRUE(enqueue_cache_runtime_task(lock.core(), new_flush_task(main_branch())).has_value());
    }
    wake_background_worker(*shell, kWakeAfterCommit);
  };
  auto request = [&](MaintenanceRequestKind kind) {
    auto done = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), kind});
    ASSERT_TRUE(done) << done.error().message();
  };
  // Every key below level 0, and nothing left for an idle wake.
  for (int i = 0; i < kKeys; ++i) put(*rt.runtime, main_branch(), key(i), value(0, i));
  request(MaintenanceRequestKind::Flush);
  request(MaintenanceRequestKind::Compaction);
  ASSERT_TRUE(poll([](const Seen& s) { return s.idle && s.level_zero == 0 && !s.quiet_debt && !s.sweep_due; }))
      << seen.text();

  flush_a_tenth();
  if (HasFatalFailure()) return;
  // The flush's pass leaves the table, and arms the idle wake that watches
  // for the quiet moment.
  ASSERT_TRUE(poll([](const Seen& s) { return !s.frozen && s.level_zero == 1 && s.passes_done && s.armed; }))
      << "the flush's pass asked for no idle wake: " << seen.text();
  const std::uint64_t wakes = seen.idle_wakes;
  EXPECT_TRUE(seen.quiet_debt);
  EXPECT_FALSE(seen.quiet) << "a flush while writes go on started the quiet pace";
  // A commit after that pass, waking nobody: the first idle wake finds it.
  put(*rt.runtime, main_branch(), key(1), value(round, 1));
  ASSERT_TRUE(poll([&](const Seen& s) { return s.idle_wakes > wakes; }))
      << "no idle wake came for the quiet moment: " << seen.text();
  EXPECT_EQ(seen.idle_wakes, wakes + 1) << "the test missed the first idle wake: " << seen.text();
  EXPECT_FALSE(seen.quiet) << "an idle wake after a commit started the quiet pace";
  EXPECT_EQ(seen.level_zero, 1u);
  // No commit since: the next idle wake does, and the table goes down.
  ASSERT_TRUE(poll([](const Seen& s) { return s.idle && s.quiet && s.level_zero == 0 && !s.quiet_debt; }))
      << "the quiet pace never settled the table: " << seen.text();

  // The next commits end the quiet pace (and no idle wake comes in the test).
  shell->runtime->lock().core().facts.config.quiescence_debounce_millis = 3'600'000;
  flush_a_tenth();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(poll([](const Seen& s) { return !s.frozen && s.passes_done; })) << seen.text();
  EXPECT_EQ(seen.level_zero, 1u) << "the flush after the quiet moment had its table pushed down: " << seen.text();
  EXPECT_TRUE(seen.quiet_debt);
  EXPECT_FALSE(seen.quiet);
  for (int i = 0; i < kKeys; i += 10) EXPECT_EQ(value_at(*rt.runtime, main_branch(), key(i)), value(round, i));
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), key(7)), value(0, 7));
  shell.reset();
  close(rt);
}

TEST_F(DurableDirectoryFlush, StopAtEachPublicationStepReopensWithEveryRow) {
  constexpr int kKeys = 600;
  constexpr int kRounds = 10;
  struct Case {
    const char* name;
    const char* suffix;  // "" for table objects, "/manifest" for the manifest
    bool tables;
    int fail_on;
    bool after_rename;
  };
  const Case cases[] = {
      {"first table object, before rename", "", true, 0, false},
      {"later table object, after rename", "", true, 2, true},
      {"first manifest, before rename", "/manifest", false, 0, false},
      {"later manifest, before rename", "/manifest", false, 2, false},
      {"later manifest, after rename", "/manifest", false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    std::vector<std::uint64_t> versions;
    {
      auto faulty = std::make_shared<PublishFaultBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
      faulty->prefix = "tables/";
      faulty->suffix = c.suffix;
      faulty->fail_on = c.fail_on;
      faulty->after_rename = c.after_rename;
      OpenedRuntime rt = open(faulty);
      versions = write_rounds(*rt.runtime, kKeys, kRounds);
      EXPECT_EQ(faulty->failed.load(), 1);
      expect_every_row(*rt.runtime, kKeys, kRounds, versions);
      close(rt);
    }
    OpenedRuntime rt = open();
    expect_every_row(*rt.runtime, kKeys, kRounds, versions);
    close(rt);
  }
}

TEST_F(DurableDirectoryFlush, QueuedFlushTaskDrainsTheBranchDurably) {
  OpenedRuntime rt = open();
  for (int i = 0; i < 40; ++i) put(*rt.runtime, main_branch(), key(i), value(0, i));
  {
    auto shell = rt.runtime->shell();
    LockedRuntime lock = shell->runtime->lock();
    CacheRuntime& core = lock.core();
    ASSERT_TRUE(rotate_cache_active_table(core, main_branch()).has_value());
    ASSERT_EQ(find_registry_entry(core.registry, main_branch())->state->frozen.size(), 1u);

    // The targets of a scope, then the check of each target before its drain.
    auto reason = [](const LifecycleError& error) -> std::string {
      const auto* failed = error.get_if<LifecycleError::MaintenanceTaskFailed>();
      return failed != nullptr ? std::string(failed->reason.view()) : error.message();
    };
    auto targets = flush_target_branches(core.registry, MaintenanceScope::global());
    ASSERT_TRUE(targets.has_value());
    ASSERT_EQ(targets->size(), 1u);
    EXPECT_EQ(targets->front().branch_id, main_branch());
    const BranchId stranger(BranchId::Bytes{0x5a});
    auto unknown = flush_target_branches(core.registry, new_flush_task(stranger).scope);
    ASSERT_FALSE(unknown.has_value());
    ASSERT_NE(unknown.error().get_if<LifecycleError::BranchNotFound>(), nullptr) << unknown.error().message();
    auto snapshots = flush_target_branches(core.registry, MaintenanceScope::of(MaintenanceScope::Tag::Snapshots));
    ASSERT_FALSE(snapshots.has_value());
    EXPECT_EQ(reason(snapshots.error()), "flush task must target a branch or global scope");

    MaintenanceTaskRequest misdirected = new_flush_task(main_branch());
    misdirected.scope = MaintenanceScope::of(MaintenanceScope::Tag::Snapshots);
    const std::pair<MaintenanceTaskRequest, std::string_view> refusals[] = {
        {new_compaction_task(main_branch(), 0), "maintenance task kind is not flush"},
        {new_flush_task(stranger), "flush drain branch id must match task scope"},
        {misdirected, "flush drain task must target a branch or global scope"},
    };
    for (const auto& [request, text] : refusals) {
      auto refused = validate_flush_drain_task(request, main_branch());
      ASSERT_FALSE(refused.has_value()) << text;
      EXPECT_EQ(reason(refused.error()), text);
    }
    auto global = new_flush_task(main_branch());
    global.scope = MaintenanceScope::global();
    EXPECT_TRUE(validate_flush_drain_task(global, main_branch()).has_value());
    // A refused task drains nothing.
    EXPECT_EQ(run_durable_flush_task(*lock.durable(), core, new_flush_task(stranger)).outcome,
              MaintenanceOutcome::Failed);
    EXPECT_EQ(find_registry_entry(core.registry, main_branch())->state->frozen.size(), 1u);

    auto queued = enqueue_cache_runtime_task(core, new_flush_task(main_branch()));
    ASSERT_TRUE(queued.has_value()) << queued.error().message();
    ASSERT_TRUE(durable_maintenance_wake_step(*lock.durable(), core, lock, {}));
    ASSERT_TRUE(lock.owns_lock());
    EXPECT_TRUE(find_registry_entry(core.registry, main_branch())->state->frozen.empty());
    EXPECT_EQ(core.queue.queued_count(), 0u);
    // The table is installed; its sync and its manifest are the next step's.
    EXPECT_FALSE(lock.durable()->table_catalog.published_reachable_sets.contains(main_branch()));
    EXPECT_TRUE(branch_has_unsynced_tables(lock.durable()->table_catalog, main_branch()));
    ASSERT_TRUE(table_manifest_staging_due(lock.durable()->flush));
    ASSERT_TRUE(durable_maintenance_wake_step(*lock.durable(), core, lock, {}));
    ASSERT_TRUE(lock.owns_lock());
    EXPECT_FALSE(table_manifest_staging_due(lock.durable()->flush));
    EXPECT_FALSE(branch_has_unsynced_tables(lock.durable()->table_catalog, main_branch()));
    EXPECT_EQ(lock.durable()->table_catalog.published_reachable_sets.at(main_branch())->size(), 1u);
  }
  EXPECT_EQ(table_files(), 1u);
  close(rt);
  OpenedRuntime again = open();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(value_at(*again.runtime, main_branch(), key(i)), value(0, i));
  close(again);
}

// A checkpoint first flushes the frozen tables, and a background flush
// leaves their manifest to the staging step; a table no published manifest
// lists has its rows copied into the snapshot, which then holds them (and
// their encoding) in memory. The checkpoint stages those tables first: its
// snapshot holds none of their rows.
TEST_F(DurableDirectoryFlush, CheckpointStagesTheTablesItFlushedBeforeItReadsRows) {
  OpenedRuntime rt = open();
  for (int i = 0; i < 100; ++i) put(*rt.runtime, main_branch(), key(i), value(0, i));
  {
    auto shell = rt.runtime->shell();
    LockedRuntime lock = shell->runtime->lock();
    CacheRuntime& core = lock.core();
    ASSERT_TRUE(rotate_cache_active_table(core, main_branch()).has_value());
    ASSERT_TRUE(core.queue.enqueue(new_checkpoint_task(CheckpointOptions{}), core.lifecycle, *core.ledger).has_value());
    ASSERT_FALSE(table_manifest_staging_due(lock.durable()->flush));
    ASSERT_TRUE(durable_maintenance_wake_step(*lock.durable(), core, lock, {}));
    ASSERT_TRUE(lock.owns_lock());
    EXPECT_TRUE(find_registry_entry(core.registry, main_branch())->state->frozen.empty());
    EXPECT_FALSE(table_manifest_staging_due(lock.durable()->flush));
    EXPECT_FALSE(branch_has_unsynced_tables(lock.durable()->table_catalog, main_branch()));
    ASSERT_TRUE(lock.durable()->manifest.snapshot_id.has_value());
  }
  std::uintmax_t largest_snapshot = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_ / "snapshots")) {
    if (e.is_regular_file()) largest_snapshot = std::max(largest_snapshot, e.file_size());
  }
  // The rows are 100 KB.
  EXPECT_LT(largest_snapshot, 16'000u);
  close(rt);
  OpenedRuntime again = open();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(value_at(*again.runtime, main_branch(), key(i)), value(0, i));
  close(again);
}

// A background flush's staging step writes the table manifest with the
// runtime mutex released, holding the branch's publish slot: commits go on
// meanwhile, and a second flush of the branch installs its table at once but
// finds the slot busy. It neither waits nor writes: its manifest is deferred
// to the staging step, which writes it, listing both tables, once the first
// write is recorded. The reopen finds both tables and every row.
TEST_F(DurableDirectoryFlush, AContendedManifestPublicationIsDeferredAndThenCompletes) {
  auto gate = std::make_shared<ManifestGateBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  OpenedRuntime rt = open(gate);
  auto shell = rt.runtime->shell();
  std::thread worker;
  start_held_manifest_write(rt, *gate, shell, worker);
  ASSERT_TRUE(worker.joinable());
  // The first table is installed and its manifest is being written: the
  // mutex is free for commits, which also fill a second frozen table.
  for (int i = 40; i < 80; ++i) put(*rt.runtime, main_branch(), key(i), value(1, i));
  std::uint64_t first_sequence = 0;
  {
    LockedRuntime lock = shell->runtime->lock();
    EXPECT_TRUE(find_registry_entry(lock.core().registry, main_branch())->state->frozen.empty());
    EXPECT_FALSE(lock.durable()->table_catalog.published_sequences.contains(main_branch()));
    first_sequence = lock.durable()->table_catalog.next_manifest_sequence - 1;
    EXPECT_FALSE(acquire_manifest_publish_slot(lock.durable()->table_catalog, main_branch()).has_value());
    ASSERT_TRUE(rotate_cache_active_table(lock.core(), main_branch()).has_value());
    // A second flush of the branch, under the mutex, while the first write
    // is still held: it returns without waiting for it.
    auto flushed = flush_durable_branch(*lock.durable(), lock.core(), main_branch());
    ASSERT_TRUE(flushed.has_value()) << flushed.error().message();
    EXPECT_EQ(flushed->failed, 0u);
    EXPECT_TRUE(find_registry_entry(lock.core().registry, main_branch())->state->frozen.empty());
    EXPECT_EQ(find_registry_entry(lock.core().registry, main_branch())->state->levels[0].size(), 2u);
    EXPECT_TRUE(lock.durable()->flush.staging_due_for(main_branch()));
    EXPECT_FALSE(lock.durable()->table_catalog.published_sequences.contains(main_branch()));
  }
  EXPECT_EQ(gate->manifests_published_while_held(), 0) << "a second manifest went out while the first was written";
  gate->open_gate();
  worker.join();
  {
    LockedRuntime lock = shell->runtime->lock();
    const TableManifestCatalog& catalog = lock.durable()->table_catalog;
    // The first write is recorded; the deferred one is still due.
    EXPECT_EQ(catalog.published_sequences.at(main_branch()), first_sequence);
    EXPECT_EQ(catalog.published_reachable_sets.at(main_branch())->size(), 1u);
    ASSERT_TRUE(table_manifest_staging_due(lock.durable()->flush));
    ASSERT_TRUE(durable_maintenance_wake_step(*lock.durable(), lock.core(), lock, {}));
    EXPECT_FALSE(table_manifest_staging_due(lock.durable()->flush));
    EXPECT_GT(catalog.published_sequences.at(main_branch()), first_sequence);
    EXPECT_EQ(catalog.published_reachable_sets.at(main_branch())->size(), 2u);
  }
  auto stored = read_branch_table_manifest(*gate, main_branch());
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  ASSERT_FALSE((*stored)->levels.empty());
  EXPECT_EQ((*stored)->levels[0].tables.size(), 2u);
  shell.reset();
  close(rt);
  OpenedRuntime again = open();
  for (int i = 0; i < 80; ++i) EXPECT_EQ(value_at(*again.runtime, main_branch(), key(i)), value(i < 40 ? 0 : 1, i));
  close(again);
}

// A manifest written with the mutex released was built before the release.
// Meanwhile a compaction may replace the tables it lists and a sweep may
// judge them; a crash right after the write leaves that manifest the
// branch's newest, so every table it lists must still be in place.
TEST_F(DurableDirectoryFlush, ASweepWhileAManifestIsWrittenSparesTheTablesItLists) {
  auto gate = std::make_shared<ManifestGateBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  OpenedRuntime rt = open(gate);
  auto shell = rt.runtime->shell();
  std::thread worker;
  start_held_manifest_write(rt, *gate, shell, worker);
  ASSERT_TRUE(worker.joinable());
  // The first table's manifest is being written. A second table is flushed
  // and both are compacted into level 1: neither is in the branch's state
  // any more, and no manifest on disk or recorded lists them yet.
  for (int i = 40; i < 80; ++i) put(*rt.runtime, main_branch(), key(i), value(1, i));
  {
    LockedRuntime lock = shell->runtime->lock();
    ASSERT_TRUE(rotate_cache_active_table(lock.core(), main_branch()).has_value());
    ASSERT_TRUE(flush_durable_branch(*lock.durable(), lock.core(), main_branch()).has_value());
    ASSERT_EQ(find_registry_entry(lock.core().registry, main_branch())->state->levels[0].size(), 2u);
  }
  auto compacted = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction});
  ASSERT_TRUE(compacted) << compacted.error().message();
  ASSERT_EQ(compacted->outcome, MaintenanceOutcome::Reclaimed);
  {
    LockedRuntime lock = shell->runtime->lock();
    ASSERT_TRUE(find_registry_entry(lock.core().registry, main_branch())->state->levels[0].empty());
    auto id = lock.core().queue.enqueue(new_quarantine_task(), lock.core().lifecycle, *lock.core().ledger);
    ASSERT_TRUE(id.has_value());
    auto swept = run_queued_reclaim_task(*lock.durable(), lock.core(), *id);
    ASSERT_TRUE(swept.has_value());
    // The second table is garbage already; the first is listed by the
    // manifest on its way to the disk.
    EXPECT_EQ(swept->objects_affected, 1u);
  }
  gate->open_gate();
  worker.join();
  auto stored = read_branch_table_manifest(*gate, main_branch());
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  std::size_t listed = 0;
  for (const auto& level : (*stored)->levels) {
    for (const auto& table : level.tables) {
      ++listed;
      auto name = ObjectName::from_text(table.table_object);
      ASSERT_TRUE(name.has_value());
      EXPECT_TRUE(gate->object_metadata(*name).has_value()) << table.table_object << " is listed but gone";
    }
  }
  EXPECT_EQ(listed, 1u);
  shell.reset();
  close(rt);
  OpenedRuntime again = open();
  for (int i = 0; i < 80; ++i) EXPECT_EQ(value_at(*again.runtime, main_branch(), key(i)), value(i < 40 ? 0 : 1, i));
  close(again);
}

// The publish slot on its own: one holder per branch, taken without
// waiting, free again once its guard goes; other branches are apart.
TEST(ManifestPublishSlot, OneHolderPerBranchUntilTheGuardIsReleased) {
  TableManifestCatalog catalog;
  BranchId::Bytes bytes{};
  bytes[15] = 7;
  const BranchId other(bytes);
  auto first = acquire_manifest_publish_slot(catalog, main_branch());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(acquire_manifest_publish_slot(catalog, main_branch()).has_value());
  auto apart = acquire_manifest_publish_slot(catalog, other);
  EXPECT_TRUE(apart.has_value());
  first->release();
  auto again = acquire_manifest_publish_slot(catalog, main_branch());
  EXPECT_TRUE(again.has_value());
  // A moved guard keeps the slot; the moved-from one releases nothing.
  std::optional<ManifestPublishSlotGuard> moved(std::move(*again));
  again.reset();
  EXPECT_FALSE(acquire_manifest_publish_slot(catalog, main_branch()).has_value());
  moved.reset();
  EXPECT_TRUE(acquire_manifest_publish_slot(catalog, main_branch()).has_value());
}

// A background flush writes its table without a sync and installs it; the
// staging of the manifest that first lists it syncs it first. A stop between
// the two loses nothing: the rows are still in the log, the next session's
// start-up reclamation takes away the object the stop left cut short
// (nothing references it), and the flush of the same rows writes it again
// under its own name, in full, synced before the manifest that lists it.
TEST_F(DurableDirectoryFlush, TablesWrittenWithoutSyncAreSyncedBeforeTheirManifestAndSurviveAStop) {
  struct Flushed {
    std::string object;            // the newest level-0 table's
    std::set<std::string> unsynced;
  };
  auto flush_step = [](OpenedRuntime& rt) {
    auto shell = rt.runtime->shell();
    LockedRuntime lock = shell->runtime->lock();
    EXPECT_TRUE(rotate_cache_active_table(lock.core(), main_branch()).has_value());
    EXPECT_TRUE(enqueue_cache_runtime_task(lock.core(), new_flush_task(main_branch())).has_value());
    EXPECT_TRUE(durable_maintenance_wake_step(*lock.durable(), lock.core(), lock, {}));
    const BranchState& state = *find_registry_entry(lock.core().registry, main_branch())->state;
    EXPECT_TRUE(state.frozen.empty());
    const TableManifestCatalog& catalog = lock.durable()->table_catalog;
    Flushed out;
    const Bytes& identity = state.levels[0].front().identity;
    out.object = catalog.identities.at(std::string(identity.begin(), identity.end())).table_object;
    if (auto found = catalog.unsynced_objects.find(main_branch()); found != catalog.unsynced_objects.end()) {
      out.unsynced = found->second;
    }
    return out;
  };
  std::string first_object;
  {
    OpenedRuntime rt = open();
    for (int i = 0; i < 40; ++i) put(*rt.runtime, main_branch(), key(i), value(0, i));
    const Flushed first = flush_step(rt);
    first_object = first.object;
    EXPECT_EQ(first.unsynced, std::set<std::string>{first_object});
    abandon(rt);
  }
  // What a crash may leave of an object written without a sync.
  std::filesystem::path file;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_ / "tables")) {
    if (e.is_regular_file() && e.path().string().find("/l0000/") != std::string::npos) file = e.path();
  }
  ASSERT_FALSE(file.empty());
  const auto whole = std::filesystem::file_size(file);
  std::filesystem::resize_file(file, whole / 2);

  auto recorder = std::make_shared<SyncOrderBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  OpenedRuntime rt = open(recorder);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(value_at(*rt.runtime, main_branch(), key(i)), value(0, i));
  EXPECT_FALSE(std::filesystem::exists(file)) << "the cut-short object is reclaimed at start-up";
  // The replayed rows flush to the same identity, hence the same name; the
  // object is written again in full, and synced before its manifest.
  const Flushed again_first = flush_step(rt);
  EXPECT_EQ(again_first.object, first_object);
  EXPECT_EQ(again_first.unsynced, std::set<std::string>{first_object});
  EXPECT_EQ(std::filesystem::file_size(file), whole);
  {
    auto shell = rt.runtime->shell();
    LockedRuntime lock = shell->runtime->lock();
    ASSERT_TRUE(durable_maintenance_wake_step(*lock.durable(), lock.core(), lock, {}));
  }
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"sync " + first_object, "manifest"}));
  // A table installed but not yet staged when the handle closes: the close
  // syncs it, then stages the manifest that lists it.
  for (int i = 40; i < 80; ++i) put(*rt.runtime, main_branch(), key(i), value(1, i));
  const Flushed second = flush_step(rt);
  EXPECT_EQ(second.unsynced, std::set<std::string>{second.object});
  close(rt);
  EXPECT_EQ(recorder->events(),
            (std::vector<std::string>{"sync " + first_object, "manifest", "sync " + second.object, "manifest"}));
  auto stored = read_branch_table_manifest(*recorder, main_branch());
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  const ReachableObjectSet listed = shared_table_manifest_index(**stored);
  EXPECT_TRUE(listed->contains(first_object));
  EXPECT_TRUE(listed->contains(second.object));
  OpenedRuntime again = open();
  for (int i = 0; i < 80; ++i) EXPECT_EQ(value_at(*again.runtime, main_branch(), key(i)), value(i < 40 ? 0 : 1, i));
  close(again);
}

}  // namespace
}  // namespace velmor::storage
