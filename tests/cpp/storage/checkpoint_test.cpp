// Durable checkpoints: the small helpers, WAL truncation and the growth
// trigger, and over a real directory the publication with a stop at each of
// its steps, the close-time checkpoint and the open that starts from it.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <set>

#include "forwarding_backend.h"
#include "directory_test_support.h"
#include "durable_test_support.h"
#include "runtime_fixture.h"
#include "storage/api/branch_operations.h"
#include "storage/api/durable_open.h"
#include "storage/api/maintenance_requests.h"
#include "storage/api/maintenance_status.h"
#include "storage/api/runtime_reads.h"
#include "storage/checkpoint/checkpoint.h"
#include "storage/format/snapshot_container.h"
#include "storage/format/snapshot_rows.h"
#include "storage/api/storage_runtime.h"
#include "storage/durable/durable_runtime.h"
#include "storage/manifest/database_manifest_service.h"
#include "storage/checkpoint/retention.h"
#include "storage/read/timeline_index.h"
#include "storage/wal/wal_open.h"
#include "wait_until.h"
#include "wal_test_support.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;
using namespace velmor::storage::wal_test;

TEST(CheckpointHelpers, CommitRangeCovered) {
  struct Case {
    std::vector<CommitRange> a, b;
    std::uint64_t floor, ceiling;
    bool covered;
  };
  const std::vector<Case> cases = {
      {{{1, 5}}, {{7, 9}}, 0, 9, false},          // 6 is missing
      {{{1, 5}}, {{6, 9}}, 0, 9, true},
      {{{6, 9}}, {{1, 5}}, 0, 9, true},           // order of the lists does not matter
      {{}, {}, 9, 9, true},                        // nothing to cover
      {{}, {}, 0, 1, false},
      {{{3, UINT64_MAX}}, {}, 2, UINT64_MAX, true},  // a range to the top covers everything above its start
      {{{1, 4}, {2, 8}}, {}, 0, 8, true},          // overlapping ranges
      {{{2, 9}}, {}, 0, 9, false},                 // 1 is missing
      {{{1, 3}}, {{5, 9}}, 3, 9, false},
      {{{1, 3}}, {{4, 9}}, 3, 9, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commit_range_covered(c.a, c.b, c.floor, c.ceiling), c.covered)
        << "floor " << c.floor << " ceiling " << c.ceiling;
  }
}

TEST(CheckpointHelpers, WalGrowthTriggersOnlyAboveItsLimits) {
  WalGrowthPolicyConfig policy;  // 64 segments, 256 MiB
  WalInventoryFacts facts;
  facts.retained_bytes = 1 << 20;
  facts.retained_segments = 64;
  EXPECT_EQ(wal_growth_trigger(policy, facts, 1'000'000), WalGrowthTrigger::None);
  facts.retained_segments = 65;
  EXPECT_EQ(wal_growth_trigger(policy, facts, 0), WalGrowthTrigger::RetainedSegments);
  facts.retained_bytes = policy.max_retained_wal_bytes + 1;
  EXPECT_EQ(wal_growth_trigger(policy, facts, 0), WalGrowthTrigger::RetainedBytes);
  facts = WalInventoryFacts{};
  policy.max_commits_since_checkpoint = 10;
  EXPECT_EQ(wal_growth_trigger(policy, facts, 10), WalGrowthTrigger::None);
  EXPECT_EQ(wal_growth_trigger(policy, facts, 11), WalGrowthTrigger::CommitsSinceCheckpoint);
}

TEST(CheckpointWalTruncation, ProofCoversOnlyTheFirstSealedSegment) {
  // Segments ending at commits 90 and 120, then the active one.
  const DatabaseId kDb = database(1);
  auto memory = appending_backend();
  memory->write_object(segment_name(1), segment_bytes(1, kDb, {commit(80), commit(90)}));
  memory->write_object(segment_name(2), segment_bytes(2, kDb, {commit(100), commit(120)}));
  auto opened = open_wal_service(memory, kDb, 3, small_settings());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  WalService wal = std::move(*opened);

  auto zero = truncate_wal_to_retention_proof(wal, 0);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().is<LifecycleError::WalRetentionProofIncomplete>());
  EXPECT_TRUE(memory->object_metadata(segment_name(1)).has_value());

  auto report = truncate_wal_to_retention_proof(wal, 100);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->deleted, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(report->retained, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_FALSE(memory->object_metadata(segment_name(1)).has_value());
  EXPECT_TRUE(memory->object_metadata(segment_name(2)).has_value());
}

TEST(CheckpointTimelineSegments, PublishLoadAndList) {
  auto backend = appending_backend();
  const std::vector<TimelineSegmentEntry> entries = {{3, 30, 300}, {5, 50, std::nullopt}, {9, 90, 900}};
  auto ref9 = publish_timeline_segment(*backend, 9, 0, entries);
  auto ref10 = publish_timeline_segment(*backend, 10, 0, entries);
  auto live = publish_timeline_segment(*backend, 11, 4, entries);
  ASSERT_TRUE(ref9 && ref10 && live) << (ref9 ? "" : ref9.error().message());
  EXPECT_EQ(live->ordinal, 4u);
  EXPECT_EQ(live->entry_count, 3u);
  EXPECT_EQ(live->first_commit_version, 3u);
  EXPECT_EQ(live->last_commit_version, 9u);

  auto loaded = load_timeline_segment(*backend, *live);
  ASSERT_TRUE(loaded) << loaded.error().message();
  std::vector<TimelineSegmentEntry> read;  // the entries as read in place from the loaded bytes
  for (std::size_t i = 0; i < loaded->checked.entry_count; ++i) {
    const CheckedTimelineSegment::Entry e = loaded->checked.entry(i);
    read.push_back({e.commit_version, e.commit_timestamp,
                    e.committed_at != 0 ? std::optional(e.committed_at) : std::nullopt});
  }
  EXPECT_EQ(read, entries);
  // A reference that does not match the stored segment, and one whose object is gone.
  StoredTimelineSegmentRef wrong = *live;
  wrong.entry_count = 2;
  EXPECT_FALSE(load_timeline_segment(*backend, wrong));
  StoredTimelineSegmentRef missing = *live;
  missing.sealing_snapshot_id = 12;
  auto absent = load_timeline_segment(*backend, missing);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is<LifecycleError::RecoveryCorruption>()) << absent.error().message();

  // Refused before anything is written: an empty segment, and an ordinal a
  // reference cannot hold (the largest 32-bit one is still usable).
  struct Refusal {
    std::uint64_t ordinal;
    std::vector<TimelineSegmentEntry> entries;
    const char* reason;
  };
  for (const Refusal& r : {Refusal{5, {}, "timeline segment must hold at least one entry"},
                           Refusal{std::uint64_t{UINT32_MAX} + 1, entries, "timeline segment ordinal overflow"}}) {
    auto refused = publish_timeline_segment(*backend, 11, r.ordinal, r.entries);
    ASSERT_FALSE(refused) << r.reason;
    EXPECT_TRUE(refused.error().is<LifecycleError::CheckpointPublicationFailed>());
    EXPECT_NE(refused.error().message().find(r.reason), std::string::npos) << refused.error().message();
  }
  ASSERT_TRUE(publish_timeline_segment(*backend, 11, UINT32_MAX, entries));
  ASSERT_TRUE(backend->delete_object(*timeline_segment_object_name(11, UINT32_MAX)));

  auto listed = list_timeline_segment_objects(*backend);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].sealing_snapshot_id, 9u);

  // A name under timeline/ that is not a segment name fails the listing.
  backend->write_object(*ObjectName::from_text("timeline/0000000000000001/zz"), bytes_of("x"));
  auto malformed = list_timeline_segment_objects(*backend);
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().message().find("listed timeline segment object has a malformed name"),
            std::string::npos)
      << malformed.error().message();
}

TEST(CheckpointSnapshot, DecodeCheckedRefusesAnotherIdAndAZeroWatermark) {
  SnapshotContainer c;
  c.snapshot_id = 7;
  c.snapshot_watermark = 3;
  c.codec_id = "identity";
  auto bytes = encode_snapshot_container(c);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(decode_checked_snapshot_view(*bytes, 7));
  auto other = decode_checked_snapshot_view(*bytes, 8);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("snapshot_id"), std::string::npos) << other.error().message();
  c.snapshot_watermark = 0;
  auto zero = encode_snapshot_container(c);
  ASSERT_TRUE(zero);
  auto refused = decode_checked_snapshot_view(*zero, 7);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("snapshot_watermark"), std::string::npos) << refused.error().message();
}

// --- over a directory -------------------------------------------------------------

// Delegates to a directory backend; fails the publication of the n-th object
// whose name starts with a prefix, before or after it became visible. The
// runtime's own threads (the WAL sync timer preparing a segment) publish
// while a test arms the stop, so its state is taken under a lock.
class StopBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;

  struct Stop {
    std::string prefix;  // empty: no stop
    int at = 1;          // the n-th matching publication fails
    bool after_rename = false;
    bool repeat = false;  // every matching publication from the n-th on fails
  };

  void arm(Stop stop) {
    std::lock_guard guard(mutex_);
    stop_ = std::move(stop);
    seen_ = 0;
  }
  void disarm() { arm(Stop{}); }
  // Whether the stop was reached (a stop that repeats never is).
  bool reached() const {
    std::lock_guard guard(mutex_);
    return stop_.prefix.empty();
  }
  int failed() const {
    std::lock_guard guard(mutex_);
    return failed_;
  }

  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    bool fail = false;
    bool after_rename = false;
    {
      std::lock_guard guard(mutex_);
      if (!stop_.prefix.empty() && n.text().starts_with(stop_.prefix) && ++seen_ >= stop_.at) {
        fail = true;
        after_rename = stop_.after_rename;
        if (!stop_.repeat) stop_.prefix.clear();
        ++failed_;
      }
    }
    if (!fail) return inner().publish_object(n, b, mode);
    if (after_rename) {
      (void)inner().publish_object(n, b, mode);
      return std::unexpected(PublishError(n, PublishErrorKind::VisibilityUnknown,
                                          BackendError(BackendErrorKind::Unavailable, "injected")));
    }
    return std::unexpected(PublishError(n, PublishErrorKind::FailedBeforeVisibility,
                                        BackendError(BackendErrorKind::Unavailable, "injected")));
  }

 private:
  mutable std::mutex mutex_;
  Stop stop_;
  int seen_ = 0;
  int failed_ = 0;
};

class DurableCheckpoint : public DurableDirectoryTest {
 protected:
  static OpenOptions options(std::uint64_t memory_budget = 256ull << 20) { return durable_options(memory_budget); }

  OpenedRuntime open(BackendHandle backend = nullptr, std::optional<OpenOptions> given = std::nullopt) {
    return open_durable(given.value_or(options()), std::move(backend));
  }
  static void close(OpenedRuntime& rt) {
    auto closed = close_runtime(*rt.runtime);
    ASSERT_TRUE(closed.has_value()) << (closed ? "" : closed.error().message());
    EXPECT_TRUE(closed->close_steps.durable_state_synced);
  }
  static void abandon(OpenedRuntime& rt) { rt = OpenedRuntime{}; }
  void open_keeps_the_timeline_sealed(int rounds, std::uint64_t segments);

  std::shared_ptr<StopBackend> stop_backend() {
    return std::make_shared<StopBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  }

  std::uint64_t bytes_in(const std::string& dir) const {
    std::uint64_t n = 0;
    if (!std::filesystem::exists(root_ / dir)) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_ / dir)) {
      if (e.is_regular_file() && e.path().filename().string().ends_with(".object@")) n += e.file_size();
    }
    return n;
  }


  // Every key's history on every branch the tests use.
  std::map<std::string, std::vector<std::string>> dump(const StorageRuntime& rt) {
    std::map<std::string, std::vector<std::string>> out;
    for (const BranchId& branch : {main_branch(), branch_of(0x33)}) {
      if (!find_runtime_branch(rt, branch)) continue;
      for (int k = 0; k < 12; ++k) {
        const std::string key = "k" + std::to_string(k);
        out[branch.to_string() + "/" + key] = history(rt, branch, key);
      }
    }
    return out;
  }

  static void write_round(const StorageRuntime& rt, int round) {
    for (int k = 0; k < 12; ++k) {
      const std::string key = "k" + std::to_string(k);
      if ((k + round) % 5 == 0) {
        del(rt, main_branch(), key);
      } else {
        put(rt, main_branch(), key, "r" + std::to_string(round) + "-" + key);
      }
    }
  }

  // A checkpoint as a worker runs it: the WAL truncation and the snapshot's
  // publication with the runtime mutex released.
  static std::expected<CheckpointReport, LifecycleError> worker_checkpoint(const RuntimeShell& shell, std::uint64_t cap) {
    LockedRuntime locked = shell.runtime->lock();
    const MutexRelease release = [&locked](const std::function<void()>& work) { locked.unlocked(work); };
    DurableCheckpointOptions run{true, cap};
    run.release = &release;
    return run_durable_checkpoint(*locked.durable(), locked.core(), run);
  }

  static std::expected<MaintenanceReport, StorageApiError> checkpoint(const StorageRuntime& rt) {
    MaintenanceRequest request;
    request.kind = MaintenanceRequestKind::Checkpoint;
    return run_maintenance(rt, request);
  }

  // A checkpoint asked for on a thread of its own.
  struct WaitingCheckpoint {
    std::thread thread;
    std::atomic<bool> done{false};
    std::optional<std::expected<MaintenanceReport, StorageApiError>> result;
    ~WaitingCheckpoint() {
      if (thread.joinable()) thread.join();
    }
    // Joined, the checkpoint must have published a snapshot.
    void expect_published() {
      if (thread.joinable()) thread.join();
      ASSERT_TRUE(result && *result) << (result ? (*result).error().message() : "no checkpoint ran");
      EXPECT_TRUE((*result)->checkpoint_published);
    }
  };

  static std::uint64_t checkpoints_waiting(const StorageRuntime& rt) {
    auto shell = rt.shell();
    LockedRuntime locked = shell->runtime->lock();
    return locked.durable()->checkpoint.checkpoints_waiting();
  }

  // Called from a hook that runs while a background checkpoint publishes or a
  // background pruning deletes, with the runtime mutex released: commits go
  // on, a snapshot pruning asked for now defers, and a checkpoint asked for
  // now waits, beside `others` checkpoints the caller started: the hook
  // returns once all of them are seen waiting, or fails if the one asked for
  // here ran instead.
  static void commit_prune_and_ask_for_checkpoint(const StorageRuntime& rt, int from_round, int to_round,
                                                  WaitingCheckpoint& waiting, std::uint64_t others = 0) {
    for (int round = from_round; round < to_round; ++round) write_round(rt, round);
    MaintenanceRequest pruning;
    pruning.kind = MaintenanceRequestKind::SnapshotPruning;
    auto pruned = run_maintenance(rt, pruning);
    ASSERT_TRUE(pruned) << pruned.error().message();
    EXPECT_EQ(pruned->outcome, MaintenanceOutcome::Deferred);
    waiting.thread = std::thread([&rt, &waiting] {
      waiting.result = checkpoint(rt);
      waiting.done = true;
    });
    wait_until([&] { return waiting.done.load() || checkpoints_waiting(rt) == others + 1; });
    EXPECT_FALSE(waiting.done.load()) << "a checkpoint ran meanwhile";
  }
};

TEST_F(DurableCheckpoint, CloseCheckpointsAndTruncatesSoTheNextOpenReplaysNothing) {
  std::map<std::string, std::vector<std::string>> expected;
  for (int session = 0; session < 3; ++session) {
    OpenedRuntime rt = open();
    ASSERT_TRUE(rt.runtime);
    if (session > 0) {
      EXPECT_EQ(dump(*rt.runtime), expected);
    }
    if (session == 0) {
      write_round(*rt.runtime, 0);
      ASSERT_TRUE(fork_from_head(*rt.runtime, main_branch(), branch_of(0x33)));
    }
    write_round(*rt.runtime, session + 1);
    put(*rt.runtime, branch_of(0x33), "k1", "fork-" + std::to_string(session));
    expected = dump(*rt.runtime);
    close(rt);
    // One snapshot, timeline segments of the live snapshot only, and a log
    // of one empty segment: everything is in the snapshot.
    EXPECT_EQ(objects_in("snapshots"), 1u);
    EXPECT_EQ(objects_in("wal"), 1u);
    EXPECT_LE(bytes_in("wal"), 64u);
    auto manifest = read_database_manifest(*new_object_backend(BackendChoice::LocalDirectory, root_));
    ASSERT_TRUE(manifest && *manifest);
    ASSERT_TRUE((*manifest)->snapshot_id);
    EXPECT_EQ(*(*manifest)->snapshot_id, static_cast<std::uint64_t>(session + 1));
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_ / "timeline")) {
      if (e.is_regular_file()) {
        EXPECT_NE(e.path().string().find(std::to_string(session + 1)), std::string::npos) << e.path();
      }
    }
  }
  OpenedRuntime rt = open();
  EXPECT_EQ(dump(*rt.runtime), expected);
  // Reads back in time still resolve through the restored timeline.
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), "k1", ReadTarget::at_version(2)), "r0-k1");
  // New commits continue above the checkpoint.
  const CommitReceipt next = put(*rt.runtime, main_branch(), "k1", "after");
  const auto h = history(*rt.runtime, main_branch(), "k1");
  ASSERT_GE(h.size(), 2u);
  EXPECT_EQ(h.front().substr(h.front().find('=') + 1), "after");
  EXPECT_GT(next.commit_version.value, 12u);
}

// A branch with no tables of its own when the checkpoint was taken takes its
// checkpoint rows at the next open as tables named from the checkpoint's
// identity seed, written as table objects and listed by its table manifest;
// the open after that finds them through the manifest and takes the (empty)
// delta over them, building nothing more. Histories and reads back in time
// come out the same at every open.
TEST_F(DurableCheckpoint, ABranchWithoutTablesTakesItsCheckpointRowsAsStoredTables) {
  const BranchId other = branch_of(0x44);
  auto histories = [&](const StorageRuntime& rt) {
    std::map<std::string, std::vector<std::string>> out;
    for (const BranchId& branch : {main_branch(), other}) {
      for (int k = 0; k < 12; ++k) {
        const std::string key = "k" + std::to_string(k);
        out[branch.to_string() + "/" + key] = history(rt, branch, key);
      }
    }
    return out;
  };
  // The table objects an open built from checkpoint rows, per branch.
  auto installed_objects = [&](const BranchId& branch) {
    std::set<std::string> names;
    const auto dir = root_ / "tables" / branch.to_string();
    if (!std::filesystem::exists(dir)) return names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.find("lifecycle-checkpoint-snapshot-" + branch.to_string()) != std::string::npos) {
        names.insert(name);
      }
    }
    return names;
  };
  std::map<std::string, std::vector<std::string>> expected;
  std::uint64_t first_version = 0;
  {
    OpenedRuntime rt = open();
    ASSERT_TRUE(branch_operation(*rt.runtime, BranchOperationRequest{1, BranchOperationKind::Create, {}, {}, {}, other}));
    write_round(*rt.runtime, 0);
    for (int round = 0; round < 2; ++round) {
      for (int k = 0; k < 12; ++k) {
        const std::string key = "k" + std::to_string(k);
        const CommitReceipt r = (k + round) % 4 == 0 ? del(*rt.runtime, other, key)
                                                     : put(*rt.runtime, other, key, "o" + std::to_string(round));
        if (first_version == 0) first_version = r.commit_version.value;
      }
    }
    expected = histories(*rt.runtime);
    close(rt);
  }
  EXPECT_TRUE(installed_objects(other).empty()) << "small branches are not flushed at close";
  std::set<std::string> built;
  for (int session = 0; session < 2; ++session) {
    OpenedRuntime rt = open();
    ASSERT_TRUE(rt.runtime);
    EXPECT_EQ(histories(*rt.runtime), expected);
    EXPECT_EQ(value_at(*rt.runtime, other, "k1", ReadTarget::at_version(first_version + 1)), "o0");
    for (const BranchId& branch : {main_branch(), other}) {
      const std::set<std::string> objects = installed_objects(branch);
      EXPECT_FALSE(objects.empty()) << branch.to_string();
      if (session == 0) {
        built.insert(objects.begin(), objects.end());
      } else {
        for (const std::string& name : objects) EXPECT_TRUE(built.contains(name)) << "built again: " << name;
      }
      EXPECT_TRUE(std::filesystem::exists(root_ / "tables" / branch.to_string() / "manifest.object@"))
          << branch.to_string();
    }
    close(rt);
  }
}

// A stop at each step of the publication, then a crash: the next open has
// every commit, whether it starts from the old snapshot or the new one.
TEST_F(DurableCheckpoint, StopAtEachPublicationStepReopensWithEveryCommit) {
  struct Stop {
    std::string prefix;
    int at;
    bool after_rename;
    bool published;  // the maintenance report says published
  };
  const std::vector<Stop> stops = {
      {"timeline/", 1, false, false},
      {"manifest/current", 1, false, false},  // the pre-manifest
      {"snapshots/", 1, false, false},
      {"snapshots/", 1, true, false},
      {"manifest/current", 2, false, false},  // the final manifest: orphaned snapshot
      {"manifest/current", 2, true, false},   // visibility uncertain (it did land)
  };
  int round = 0;
  {
    OpenedRuntime rt = open();
    write_round(*rt.runtime, round++);
    close(rt);  // the previous checkpoint
  }
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.prefix + " #" + std::to_string(stop.at) + (stop.after_rename ? " after rename" : ""));
    auto backend = stop_backend();
    OpenedRuntime rt = open(backend);
    ASSERT_TRUE(rt.runtime);
    write_round(*rt.runtime, round++);
    const auto expected = dump(*rt.runtime);
    backend->arm({.prefix = stop.prefix, .at = stop.at, .after_rename = stop.after_rename});
    auto report = checkpoint(*rt.runtime);
    if (report) {
      EXPECT_FALSE(report->checkpoint_published);
    }
    EXPECT_TRUE(backend->reached()) << "the stop was reached";
    abandon(rt);

    OpenedRuntime again = open();
    ASSERT_TRUE(again.runtime);
    EXPECT_EQ(dump(*again.runtime), expected);
    // The next checkpoint (at close) publishes over whatever was left.
    close(again);
    OpenedRuntime third = open();
    ASSERT_TRUE(third.runtime);
    EXPECT_EQ(dump(*third.runtime), expected);
    close(third);
    EXPECT_EQ(objects_in("snapshots"), 1u);
  }
}

// Checkpoints stopped before their final manifest leave snapshots the
// manifest never named. The open's start-up pruning keeps the live snapshot
// and the newest other one, and deletes the older leftovers, before any
// checkpoint of the new session runs.
TEST_F(DurableCheckpoint, TheOpenPrunesSnapshotsThatStoppedCheckpointsLeft) {
  {
    OpenedRuntime rt = open();
    write_round(*rt.runtime, 0);
    close(rt);
  }
  ASSERT_EQ(objects_in("snapshots"), 1u);
  for (int round = 1; round <= 2; ++round) {
    auto backend = stop_backend();
    OpenedRuntime rt = open(backend);
    ASSERT_TRUE(rt.runtime);
    EXPECT_EQ(objects_in("snapshots"), static_cast<std::uint64_t>(round)) << "one leftover is kept";
    write_round(*rt.runtime, round);
    backend->arm({.prefix = "manifest/current", .at = 2});  // the final manifest
    (void)checkpoint(*rt.runtime);
    EXPECT_TRUE(backend->reached()) << "the stop was reached";
    abandon(rt);
  }
  ASSERT_EQ(objects_in("snapshots"), 3u);
  OpenedRuntime rt = open();
  ASSERT_TRUE(rt.runtime);
  EXPECT_EQ(objects_in("snapshots"), 2u);
  write_round(*rt.runtime, 3);
  const auto expected = dump(*rt.runtime);
  close(rt);
  EXPECT_EQ(objects_in("snapshots"), 1u);
  OpenedRuntime again = open();
  EXPECT_EQ(dump(*again.runtime), expected);
  close(again);
}

// A checkpoint that fails at close leaves the log whole: the close still
// ends synced and the next open replays it.
TEST_F(DurableCheckpoint, FailedCloseCheckpointKeepsTheLog) {
  auto backend = stop_backend();
  OpenedRuntime rt = open(backend);
  write_round(*rt.runtime, 1);
  const auto expected = dump(*rt.runtime);
  backend->arm({.prefix = "snapshots/"});
  close(rt);
  EXPECT_EQ(objects_in("snapshots"), 0u);
  OpenedRuntime again = open();
  EXPECT_EQ(dump(*again.runtime), expected);
}

// A close whose checkpoint would publish the last snapshot id there is would
// leave no id for the next one: the close-time checkpoint fails before it
// writes anything, the close does not, and the next open replays the log.
TEST_F(DurableCheckpoint, ASnapshotIdThatWouldWrapFailsTheCloseCheckpointNotTheClose) {
  OpenedRuntime rt = open();
  write_round(*rt.runtime, 1);
  const auto expected = dump(*rt.runtime);
  const std::size_t snapshots = objects_in("snapshots");
  {
    LockedRuntime locked = rt.runtime->shell()->runtime->lock();
    locked.durable()->checkpoint.set_next_snapshot_id(UINT64_MAX);
  }
  auto closed = close_runtime(*rt.runtime);
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_EQ(closed->checkpoint_status, CloseCheckpoint::Failed);
  EXPECT_EQ(closed->checkpoint_detail, 0);
  EXPECT_TRUE(closed->close_steps.durable_state_synced);
  EXPECT_EQ(objects_in("snapshots"), snapshots);
  OpenedRuntime again = open();
  EXPECT_EQ(dump(*again.runtime), expected);
}

// A publication refused by the snapshot service is that service's failure:
// a lower-layer error of the service, not a refusal of the checkpoint.
TEST_F(DurableCheckpoint, ARefusedSnapshotPublicationIsTheCheckpointServicesFailure) {
  auto backend = stop_backend();
  OpenedRuntime rt = open(backend);
  write_round(*rt.runtime, 1);
  backend->arm({.prefix = "snapshots/"});
  auto ran = worker_checkpoint(*rt.runtime->shell(), kCheckpointDeltaCapBytes);
  ASSERT_FALSE(ran.has_value());
  const auto* lower = ran.error().get_if<LifecycleError::LowerLayer>();
  ASSERT_NE(lower, nullptr) << ran.error().message();
  EXPECT_EQ(lower->layer, LowerLayerKind::Service);
  EXPECT_EQ(lower->reason.view(), "checkpoint service failed");
  EXPECT_EQ(ran.error().code(), lifecycle_lower_layer_code(LowerLayerKind::Service));
  backend->disarm();
  close(rt);
}

// The settle step after a commit: a log past one of its limits is
// checkpointed and truncated by the commit that grew it. The retained bytes
// limit is judged on the figures the WAL publishes as each append lets go
// of its mutex: the log stays near its limit however many segments that
// takes, rotations and truncations included.
TEST_F(DurableCheckpoint, WalGrowthPastALimitCheckpointsAndTruncates) {
  struct Case {
    const char* limit;
    WalGrowthLimits limits;
    std::size_t most_wal_objects;
  };
  const Case cases[] = {
      {"segments", WalGrowthLimits{1ull << 40, 4, 1ull << 40}, 6},
      {"bytes", WalGrowthLimits{12 * 1024, 1u << 20, 1ull << 40}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    OpenOptions o = options();
    o.wal_segment_size = 4096;
    o.wal_growth = WalGrowthOverride::explicit_limits(c.limits);
    std::map<std::string, std::vector<std::string>> expected;
    {
      OpenedRuntime rt = open(nullptr, o);
      for (int round = 0; round < 40; ++round) {
        write_round(*rt.runtime, round);
        EXPECT_LE(objects_in("wal"), c.most_wal_objects) << "round " << round;
      }
      EXPECT_GE(objects_in("snapshots"), 1u);
      expected = dump(*rt.runtime);
      abandon(rt);
    }
    OpenedRuntime rt = open(nullptr, o);
    EXPECT_EQ(dump(*rt.runtime), expected);
    abandon(rt);
  }
}

// A flushed table whose manifest staging failed is not durable: the
// checkpoint keeps its rows, the truncation keeps nothing they depend on,
// and the reopen has every row.
TEST_F(DurableCheckpoint, FailedManifestStagingThenCheckpointAndCloseKeepsEveryRow) {
  const OpenOptions o = options(4ull << 20);
  auto backend = stop_backend();
  const std::string big(4096, 'v');
  std::map<std::string, std::string> expected;
  auto put_many = [&](OpenedRuntime& rt, int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string key = "big" + std::to_string(i % 700);
      const std::string value = std::to_string(i) + big;
      put(*rt.runtime, main_branch(), key, value);
      expected[key] = value;
    }
  };
  {
    OpenedRuntime rt = open(backend, o);
    ASSERT_TRUE(rt.runtime);
    put_many(rt, 0, 2000);
    ASSERT_GT(objects_in("tables"), 0u) << "tables were flushed";
    // Every later table manifest publication fails.
    backend->arm({.prefix = "tables/" + main_branch().to_string() + "/manifest", .repeat = true});
    put_many(rt, 2000, 4000);
    EXPECT_GT(backend->failed(), 0) << "a staging failed";
    auto report = checkpoint(*rt.runtime);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->checkpoint_published);
    close(rt);
  }
  OpenedRuntime rt = open(nullptr, o);
  ASSERT_TRUE(rt.runtime);
  for (const auto& [key, value] : expected) EXPECT_EQ(value_at(*rt.runtime, main_branch(), key), value) << key;
}

// A snapshot over its payload cap flushes the durable branches' tables
// first and publishes what is left; under a cap nothing fits it defers.
TEST_F(DurableCheckpoint, DeltaOverTheCapFlushesFirstThenPublishes) {
  OpenedRuntime rt = open();
  write_round(*rt.runtime, 1);
  write_round(*rt.runtime, 2);
  auto shell = rt.runtime->shell();
  ASSERT_TRUE(shell && shell->runtime->durability() != Durability::NotDurable);
  auto run = [&](std::uint64_t cap) {
    return with_runtime_parts(*shell, [&](DurableRuntime* durable, CacheRuntime& core) {
      return run_durable_checkpoint(*durable, core, DurableCheckpointOptions{true, cap});
    });
  };
  const std::size_t tables_before = objects_in("tables");
  auto flushed = run(200);  // rows of the main branch alone pass 200 bytes
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(flushed->kind, CheckpointOutcomeKind::Published);
  EXPECT_GT(objects_in("tables"), tables_before);
  write_round(*rt.runtime, 3);
  ASSERT_TRUE(fork_from_head(*rt.runtime, main_branch(), branch_of(0x33)));
  put(*rt.runtime, branch_of(0x33), "k1", "fork");
  // A fork flushes as its source does: every row goes to a table object,
  // and only the empty rows section, with the timeline and flushed-branch
  // sections after it, is left over the cap of 1 byte.
  auto deferred = run(1);
  ASSERT_TRUE(deferred) << deferred.error().message();
  EXPECT_EQ(deferred->kind, CheckpointOutcomeKind::DeferredDeltaCap);
  auto empty = encode_snapshot_rows({});
  ASSERT_TRUE(empty);
  ASSERT_TRUE(deferred->payload_bytes.has_value());
  EXPECT_GT(*deferred->payload_bytes, empty->payload.size() + 4 + 2 * 16) << "two flushed branches";
  // Given up on at the first row past the cap, before any row was encoded:
  // rows not yet in table objects may be far more than a snapshot may hold.
  put(*rt.runtime, main_branch(), "k2", "late");
  auto shell_again = rt.runtime->shell();
  auto first_row = with_runtime_parts(*shell_again, [&](DurableRuntime* durable, CacheRuntime& core) {
    return run_durable_checkpoint(*durable, core, DurableCheckpointOptions{true, 1, true});
  });
  ASSERT_TRUE(first_row) << first_row.error().message();
  EXPECT_EQ(first_row->kind, CheckpointOutcomeKind::DeferredDeltaCap);
  ASSERT_TRUE(first_row->payload_bytes.has_value());
  EXPECT_GT(*first_row->payload_bytes, *deferred->payload_bytes) << "the late row's payload on top";
  shell_again.reset();
  const auto after = dump(*rt.runtime);
  shell.reset();
  abandon(rt);
  OpenedRuntime again = open();
  EXPECT_EQ(dump(*again.runtime), after);
}

// A deferred snapshot reports the payload of all its sections. When the read
// saw every row the figure is exact: one byte less of cap defers, the figure
// itself publishes, and the published sections add up to it. A read stopped
// at the cap reports what it read with the sections after the rows: above the
// cap, below the whole.
TEST_F(DurableCheckpoint, ADeferredSnapshotReportsThePayloadOfItsSections) {
  OpenedRuntime rt = open();
  write_round(*rt.runtime, 1);
  write_round(*rt.runtime, 2);
  auto shell = rt.runtime->shell();
  // No flush first: the rows stay in memory, in every snapshot alike.
  auto run = [&](std::uint64_t cap) {
    return with_runtime_parts(*shell, [&](DurableRuntime* durable, CacheRuntime& core) {
      return run_durable_checkpoint(*durable, core, DurableCheckpointOptions{false, cap, true});
    });
  };
  auto published_payload = [&](const CheckpointReport& report) -> std::uint64_t {
    EXPECT_EQ(report.kind, CheckpointOutcomeKind::Published);
    if (!report.snapshot_object) return 0;
    auto bytes = new_object_backend(BackendChoice::LocalDirectory, root_)->read_object(*report.snapshot_object);
    EXPECT_TRUE(bytes.has_value());
    if (!bytes) return 0;
    auto container = decode_snapshot_container(*bytes);
    EXPECT_TRUE(container.has_value());
    if (!container) return 0;
    std::uint64_t total = 0;
    for (const SnapshotSection& section : container->sections) total += section.payload.size();
    return total;
  };
  auto whole = run(kCheckpointDeltaCapBytes);
  ASSERT_TRUE(whole) << whole.error().message();
  const std::uint64_t total = published_payload(*whole);
  ASSERT_GT(total, 200u);
  EXPECT_FALSE(whole->payload_bytes.has_value());

  auto below = run(total - 1);
  ASSERT_TRUE(below) << below.error().message();
  EXPECT_EQ(below->kind, CheckpointOutcomeKind::DeferredDeltaCap);
  EXPECT_EQ(below->payload_bytes, std::optional<std::uint64_t>(total));

  auto at = run(total);
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(published_payload(*at), total) << "a payload equal to the cap publishes";

  auto stopped = run(1);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->kind, CheckpointOutcomeKind::DeferredDeltaCap);
  ASSERT_TRUE(stopped->payload_bytes.has_value());
  EXPECT_GT(*stopped->payload_bytes, 1u);
  EXPECT_LT(*stopped->payload_bytes, total) << "the read stopped at its first row";
  shell.reset();
  close(rt);
}

// Delegates to a directory backend; runs a hook once, at the first read of
// a WAL segment.
class WalDeleteHookBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::function<void()> on_wal_delete;

  std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& n) override {
    if (on_wal_delete && n.text().starts_with("wal/")) {
      std::function<void()> hook = std::move(on_wal_delete);
      on_wal_delete = nullptr;
      hook();
    }
    return ForwardingBackend::delete_object(n);
  }
};

// A worker's checkpoint judges and deletes the sealed segments it covers
// with the runtime and WAL mutexes released. The hook runs on the
// truncating thread in the middle of that: commits that rotate the log into
// new segments, then a second checkpoint that truncates the same segments
// first, both of which would wait for ever if either mutex were still held.
// The first truncation counts what the second took as deleted, keeps every
// segment the new commits wrote, and a crash after it reopens with every row.
TEST_F(DurableCheckpoint, TruncationWithTheMutexesReleasedKeepsWhatCommitsWriteMeanwhile) {
  // Under the snapshot cap, and over it: the checkpoint then flushes first
  // under the commit quiesce, which must be over before the mutex goes.
  for (const std::uint64_t cap : {kCheckpointDeltaCapBytes, std::uint64_t{200}}) {
  SCOPED_TRACE(cap);
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(root_);
  OpenOptions o = durable_options(256ull << 20, OpenMode::DurableLocalAlways);
  o.wal_segment_size = 4096;
  o.wal_growth = WalGrowthOverride::explicit_limits(WalGrowthLimits{1ull << 40, 1u << 20, 1ull << 40});
  auto backend = std::make_shared<WalDeleteHookBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  std::map<std::string, std::vector<std::string>> expected;
  {
    OpenedRuntime rt = open(backend, o);
    ASSERT_TRUE(rt.runtime);
    for (int round = 0; round < 20; ++round) write_round(*rt.runtime, round);
    const std::size_t segments_before = objects_in("wal");
    ASSERT_GT(segments_before, 3u);
    auto shell = rt.runtime->shell();
    bool hook_ran = false;
    bool second_published = false;
    backend->on_wal_delete = [&] {
      hook_ran = true;
      for (int round = 20; round < 30; ++round) write_round(*rt.runtime, round);
      auto second = checkpoint(*rt.runtime);
      ASSERT_TRUE(second) << second.error().message();
      second_published = second->checkpoint_published;
    };
    auto ran = worker_checkpoint(*shell, cap);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->kind, CheckpointOutcomeKind::Published);
    EXPECT_TRUE(ran->failures.empty()) << ran->failures.front();
    ASSERT_TRUE(hook_ran);
    EXPECT_TRUE(second_published);
    ASSERT_TRUE(ran->wal_truncation);
    EXPECT_TRUE(ran->wal_truncation->failed.empty());
    EXPECT_GT(ran->wal_truncation->deleted.size(), 0u) << "the segments the second checkpoint left";
    EXPECT_LT(objects_in("wal"), segments_before);
    write_round(*rt.runtime, 30);
    expected = dump(*rt.runtime);
    shell.reset();
    abandon(rt);
  }
  OpenedRuntime rt = open(nullptr, o);
  ASSERT_TRUE(rt.runtime);
  EXPECT_EQ(dump(*rt.runtime), expected);
  }
}

// Runs a hook once, when the first table data object is written (without
// a sync, as a background flush writes it, or published durably).
class TableWriteHookBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::function<void()> on_table_write;

  std::expected<BackendMetadata, BackendError> write_object(const ObjectName& n, BytesView b) override {
    if (table_data(n)) run_hook_once(on_table_write);
    return ForwardingBackend::write_object(n, b);
  }
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    if (table_data(n)) run_hook_once(on_table_write);
    return ForwardingBackend::publish_object(n, b, mode);
  }

 private:
  static bool table_data(const ObjectName& n) {
    return n.text().starts_with("tables/") && !n.text().ends_with("/manifest");
  }
};

// A worker's checkpoint over its cap flushes the branch with the runtime
// mutex released and without the commit quiesce: the hook commits on the
// same runtime while the flush writes its table, which would wait for ever
// if either were held. The second try then takes those commits in its
// delta: a few fit the cap and the snapshot publishes; more pass it, and the
// checkpoint is deferred (no second flush) with the log kept. Either way a
// reopen after a crash finds every row.
TEST_F(DurableCheckpoint, FallbackFlushLetsCommitsThroughAndTheRetryTakesThem) {
  struct Case {
    int rounds_meanwhile;
    CheckpointOutcomeKind outcome;
  };
  for (const Case c : {Case{0, CheckpointOutcomeKind::Published}, Case{3, CheckpointOutcomeKind::DeferredDeltaCap}}) {
    SCOPED_TRACE(c.rounds_meanwhile);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    auto backend = std::make_shared<TableWriteHookBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
    std::map<std::string, std::vector<std::string>> expected;
    {
      OpenedRuntime rt = open(backend);
      ASSERT_TRUE(rt.runtime);
      for (int round = 0; round < 5; ++round) write_round(*rt.runtime, round);
      auto shell = rt.runtime->shell();
      bool hook_ran = false;
      backend->on_table_write = [&] {
        hook_ran = true;
        put(*rt.runtime, main_branch(), "k0", "meanwhile");
        for (int round = 5; round < 5 + c.rounds_meanwhile; ++round) write_round(*rt.runtime, round);
      };
      const std::size_t segments_before = objects_in("wal");
      auto ran = worker_checkpoint(*shell, 200);  // five rounds pass 200 bytes; one put does not
      ASSERT_TRUE(ran) << ran.error().message();
      ASSERT_TRUE(hook_ran) << "the checkpoint did not flush";
      EXPECT_EQ(ran->kind, c.outcome);
      EXPECT_TRUE(ran->failures.empty()) << ran->failures.front();
      {
        LockedRuntime locked = shell->runtime->lock();
        EXPECT_FALSE(locked.durable()->checkpoint.publishing());
        EXPECT_EQ(locked.durable()->manifest.snapshot_id.has_value(), c.outcome == CheckpointOutcomeKind::Published);
      }
      if (c.outcome == CheckpointOutcomeKind::Published) {
        EXPECT_EQ(value_at(*rt.runtime, main_branch(), "k0", ReadTarget::latest()), "meanwhile");
      } else {
        EXPECT_FALSE(ran->wal_truncation);
        EXPECT_GE(objects_in("wal"), segments_before);
      }
      write_round(*rt.runtime, 9);
      expected = dump(*rt.runtime);
      shell.reset();
      abandon(rt);
    }
    OpenedRuntime rt = open();
    ASSERT_TRUE(rt.runtime);
    EXPECT_EQ(dump(*rt.runtime), expected);
  }
}

// Runs each hook once, when the first snapshot object is published or deleted.
class SnapshotHookBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::function<void()> on_snapshot_publish;
  std::function<void()> on_snapshot_delete;

  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    if (n.text().starts_with("snapshots/")) run_hook_once(on_snapshot_publish);
    return ForwardingBackend::publish_object(n, b, mode);
  }
  std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& n) override {
    if (n.text().starts_with("snapshots/")) run_hook_once(on_snapshot_delete);
    return ForwardingBackend::delete_object(n);
  }
};

// A worker's checkpoint writes its snapshot with the runtime mutex released:
// commits go on meanwhile, snapshot pruning defers rather than judge objects
// the manifest does not list yet, and a checkpoint asked for meanwhile waits
// for it and then publishes the next snapshot. Both reopen with every row.
TEST_F(DurableCheckpoint, SnapshotWrittenWithTheMutexReleasedKeepsOtherCheckpointsAndPruningOut) {
  auto backend = std::make_shared<SnapshotHookBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  std::map<std::string, std::vector<std::string>> expected;
  {
    OpenedRuntime rt = open(backend);
    ASSERT_TRUE(rt.runtime);
    for (int round = 0; round < 5; ++round) write_round(*rt.runtime, round);
    auto shell = rt.runtime->shell();
    WaitingCheckpoint second;
    bool hook_ran = false;
    backend->on_snapshot_publish = [&] {
      hook_ran = true;
      commit_prune_and_ask_for_checkpoint(*rt.runtime, 5, 8, second);
    };
    auto ran = worker_checkpoint(*shell, kCheckpointDeltaCapBytes);
    ASSERT_TRUE(hook_ran);
    second.expect_published();
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->kind, CheckpointOutcomeKind::Published);
    {
      LockedRuntime locked = shell->runtime->lock();
      EXPECT_FALSE(locked.durable()->checkpoint.publishing());
      EXPECT_GT(locked.durable()->manifest.snapshot_id.value_or(0), ran->snapshot_id.value_or(0));
    }
    write_round(*rt.runtime, 8);
    expected = dump(*rt.runtime);
    shell.reset();
    abandon(rt);
  }
  OpenedRuntime rt = open();
  ASSERT_TRUE(rt.runtime);
  EXPECT_EQ(dump(*rt.runtime), expected);
}

// A worker's snapshot pruning deletes with the runtime mutex released:
// commits go on meanwhile, a second pruning defers, and checkpoints started
// meanwhile, a worker's and an explicit one, wait for it (a snapshot
// published now would have segments the pruning judged unreferenced).
// Everything reopens with every row.
TEST_F(DurableCheckpoint, PruningDeletesWithTheMutexReleasedAndKeepsCheckpointsOut) {
  auto backend = std::make_shared<SnapshotHookBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  std::map<std::string, std::vector<std::string>> expected;
  {
    OpenedRuntime rt = open(backend);
    ASSERT_TRUE(rt.runtime);
    auto shell = rt.runtime->shell();
    for (int round = 0; round < 5; ++round) write_round(*rt.runtime, round);
    ASSERT_TRUE(worker_checkpoint(*shell, kCheckpointDeltaCapBytes));
    write_round(*rt.runtime, 5);
    ASSERT_TRUE(worker_checkpoint(*shell, kCheckpointDeltaCapBytes));
    ASSERT_EQ(objects_in("snapshots"), 2u);

    WaitingCheckpoint checkpointed;
    std::atomic<bool> worker_done{false};
    std::optional<std::expected<CheckpointReport, LifecycleError>> worker_result;
    std::thread worker;
    struct Join {
      std::thread& thread;
      ~Join() {
        if (thread.joinable()) thread.join();
      }
    } join_worker{worker};
    bool hook_ran = false;
    backend->on_snapshot_delete = [&] {
      hook_ran = true;
      worker = std::thread([&] {
        worker_result = worker_checkpoint(*shell, kCheckpointDeltaCapBytes);
        worker_done = true;
      });
      wait_until([&] { return worker_done.load() || checkpoints_waiting(*rt.runtime) == 1; });
      EXPECT_FALSE(worker_done.load()) << "a worker's checkpoint ran while the pruning deleted";
      commit_prune_and_ask_for_checkpoint(*rt.runtime, 6, 8, checkpointed, 1);
      EXPECT_FALSE(worker_done.load()) << "a worker's checkpoint ran while the pruning deleted";
    };
    {
      LockedRuntime locked = shell->runtime->lock();
      const MutexRelease release = [&locked](const std::function<void()>& work) { locked.unlocked(work); };
      MaintenanceTaskRequest task;
      task.kind = MaintenanceTaskKind::SnapshotPruning;
      task.scope.tag = MaintenanceScope::Tag::Snapshots;
      auto pruned = run_retention_task(*locked.durable(), locked.core(), task, &release);
      ASSERT_TRUE(pruned) << pruned.error().message();
      EXPECT_EQ(pruned->outcome, MaintenanceOutcome::Reclaimed);
      EXPECT_FALSE(locked.durable()->checkpoint.pruning());
    }
    ASSERT_TRUE(hook_ran);
    worker.join();
    ASSERT_TRUE(worker_result && *worker_result) << (worker_result ? worker_result->error().message() : "no checkpoint");
    EXPECT_EQ((*worker_result)->kind, CheckpointOutcomeKind::Published);
    checkpointed.expect_published();
    write_round(*rt.runtime, 8);
    expected = dump(*rt.runtime);
    shell.reset();
    abandon(rt);
  }
  OpenedRuntime rt = open();
  ASSERT_TRUE(rt.runtime);
  EXPECT_EQ(dump(*rt.runtime), expected);
}

// A worker's checkpoint reads its rows from copies of the branch states with
// the runtime mutex released. Commits that land in the active table between
// the quiesce and that read stay out of the snapshot (the log carries them),
// and a crash afterwards reopens with every row.
TEST_F(DurableCheckpoint, RowsReadWithTheMutexReleasedStopAtTheCheckpointVersion) {
  std::map<std::string, std::vector<std::string>> expected;
  {
    OpenedRuntime rt = open();
    ASSERT_TRUE(rt.runtime);
    for (int round = 0; round < 5; ++round) write_round(*rt.runtime, round);
    auto shell = rt.runtime->shell();
    auto first = worker_checkpoint(*shell, kCheckpointDeltaCapBytes);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->kind, CheckpointOutcomeKind::Published);
    ASSERT_GT(first->row_count, 0u);

    std::expected<CheckpointReport, LifecycleError> second = std::unexpected(LifecycleError{LifecycleError::WriterLockHeld{}});
    {
      LockedRuntime locked = shell->runtime->lock();
      int releases = 0;
      const MutexRelease release = [&](const std::function<void()>& work) {
        locked.unlocked([&] {
          // The first release reads the rows: commits come in just before.
          if (releases++ == 0) {
            for (int round = 5; round < 8; ++round) write_round(*rt.runtime, round);
          }
          work();
        });
      };
      DurableCheckpointOptions run{true, kCheckpointDeltaCapBytes};
      run.release = &release;
      second = run_durable_checkpoint(*locked.durable(), locked.core(), run);
      EXPECT_GT(releases, 0);
    }
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_EQ(second->kind, CheckpointOutcomeKind::Published);
    EXPECT_EQ(second->row_count, first->row_count) << "rows committed after the checkpoint version were read";

    auto third = worker_checkpoint(*shell, kCheckpointDeltaCapBytes);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(third->row_count, first->row_count + 3 * 12);
    write_round(*rt.runtime, 8);
    expected = dump(*rt.runtime);
    shell.reset();
    abandon(rt);
  }
  OpenedRuntime rt = open();
  ASSERT_TRUE(rt.runtime);
  EXPECT_EQ(dump(*rt.runtime), expected);
}

// A checkpoint names again the timeline segments an earlier one sealed
// instead of writing them anew; the pruning after it keeps them, since the
// live snapshot names them, and an open after a crash reads the history
// back through them.
TEST_F(DurableCheckpoint, ALaterCheckpointNamesTheSegmentsAnEarlierOneSealed) {
  std::map<std::string, std::vector<std::string>> expected;
  // The pruning a published checkpoint is followed by.
  auto prune = [](const StorageRuntime& rt) {
    auto shell = rt.shell();
    LockedRuntime locked = shell->runtime->lock();
    EXPECT_TRUE(prune_snapshots_at_close(*locked.durable(), locked.core()));
  };
  auto sealers = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_ / "timeline")) {
      if (e.is_regular_file()) out.insert(e.path().parent_path().filename().string());
    }
    return out;
  };
  {
    OpenedRuntime rt = open();
    ASSERT_TRUE(rt.runtime);
    for (int round = 0; round < 3; ++round) write_round(*rt.runtime, round);
    auto shell = rt.runtime->shell();
    auto first = worker_checkpoint(*shell, kCheckpointDeltaCapBytes);
    ASSERT_TRUE(first && first->kind == CheckpointOutcomeKind::Published);
    EXPECT_EQ(first->segments_written, 1u);
    const std::set<std::string> sealed_first = sealers();
    ASSERT_EQ(sealed_first.size(), 1u);

    // No commit since: the timeline's tail is the segment the first sealed.
    auto second = worker_checkpoint(*shell, kCheckpointDeltaCapBytes);
    ASSERT_TRUE(second && second->kind == CheckpointOutcomeKind::Published);
    EXPECT_EQ(second->segments_written, 0u);
    prune(*rt.runtime);
    EXPECT_EQ(objects_in("snapshots"), 1u);
    EXPECT_EQ(sealers(), sealed_first) << "the pruning removed a segment the live snapshot names";

    // A new commit changes the tail: it is sealed anew, and the pruning
    // then takes the one nothing names any more.
    write_round(*rt.runtime, 3);
    auto third = worker_checkpoint(*shell, kCheckpointDeltaCapBytes);
    ASSERT_TRUE(third && third->kind == CheckpointOutcomeKind::Published);
    EXPECT_EQ(third->segments_written, 1u);
    prune(*rt.runtime);
    EXPECT_EQ(objects_in("timeline"), 1u);
    EXPECT_NE(sealers(), sealed_first);

    auto fourth = worker_checkpoint(*shell, kCheckpointDeltaCapBytes);
    ASSERT_TRUE(fourth && fourth->kind == CheckpointOutcomeKind::Published);
    EXPECT_EQ(fourth->segments_written, 0u);
    prune(*rt.runtime);
    expected = dump(*rt.runtime);
    shell.reset();
    abandon(rt);
  }
  OpenedRuntime rt = open();
  ASSERT_TRUE(rt.runtime);
  EXPECT_EQ(dump(*rt.runtime), expected);
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), "k1", ReadTarget::at_version(2)), "r0-k1");
}

// An open builds the timeline from the live snapshot's segments and keeps
// them as sealed: the first checkpoint after it names them again rather
// than write the timeline anew, one after a new commit writes only the tail
// again, and the history stays readable through them after another crash.
// `rounds` of twelve commits make a timeline of `segments` segments.
void DurableCheckpoint::open_keeps_the_timeline_sealed(int rounds, std::uint64_t segments) {
  std::map<std::string, std::vector<std::string>> expected;
  {
    OpenedRuntime rt = open();
    ASSERT_TRUE(rt.runtime);
    for (int round = 0; round < rounds; ++round) write_round(*rt.runtime, round);
    auto shell = rt.runtime->shell();
    auto first = worker_checkpoint(*shell, kCheckpointDeltaCapBytes);
    ASSERT_TRUE(first && first->kind == CheckpointOutcomeKind::Published);
    EXPECT_EQ(first->segments_written, segments);
    shell.reset();
    abandon(rt);
  }
  {
    OpenedRuntime rt = open();
    ASSERT_TRUE(rt.runtime);
    auto shell = rt.runtime->shell();
    auto reopened = worker_checkpoint(*shell, kCheckpointDeltaCapBytes);
    ASSERT_TRUE(reopened && reopened->kind == CheckpointOutcomeKind::Published);
    EXPECT_EQ(reopened->segments_written, 0u) << "the open's timeline was sealed again";
    {
      LockedRuntime locked = shell->runtime->lock();
      EXPECT_TRUE(prune_snapshots_at_close(*locked.durable(), locked.core()));
    }
    EXPECT_EQ(objects_in("timeline"), segments);
    // A commit since the open changes the tail: it alone is sealed anew.
    write_round(*rt.runtime, rounds);
    auto later = worker_checkpoint(*shell, kCheckpointDeltaCapBytes);
    ASSERT_TRUE(later && later->kind == CheckpointOutcomeKind::Published);
    EXPECT_EQ(later->segments_written, 1u) << "only the tail changed";
    expected = dump(*rt.runtime);
    shell.reset();
    abandon(rt);
  }
  OpenedRuntime rt = open();
  ASSERT_TRUE(rt.runtime);
  EXPECT_EQ(dump(*rt.runtime), expected);
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), "k1", ReadTarget::at_version(2)), "r0-k1");
}

TEST_F(DurableCheckpoint, TheFirstCheckpointAfterAnOpenNamesTheSegmentsItWasOpenedFrom) {
  open_keeps_the_timeline_sealed(3, 1);
}

// Longer than one full segment: the open takes the full segment and the
// tail as sealed.
TEST_F(DurableCheckpoint, AnOpenKeepsAFullSegmentAndTheTailOfALongTimelineSealed) {
  open_keeps_the_timeline_sealed(static_cast<int>(kTimelineChunkEntries / 12) + 10, 2);
}

TEST_F(DurableCheckpoint, CheckpointWithoutCommitsHasNothingToPublish) {
  OpenedRuntime rt = open();
  auto report = checkpoint(*rt.runtime);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->outcome, MaintenanceOutcome::Deferred);
  EXPECT_FALSE(report->checkpoint_published);
  EXPECT_EQ(objects_in("snapshots"), 0u);
}

}  // namespace
}  // namespace velmor::storage
