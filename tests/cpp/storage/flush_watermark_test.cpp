// The flush watermark: the proof checks over table manifest coverage, its
// persistence through the manifest writer (never moving down), and the
// durable runtime over a real directory, which records it after flushes
// (over every live branch, forks included) and reopens from it with every
// row while applying only the log above it.

#include <filesystem>

#include "directory_test_support.h"
#include "durable_test_support.h"
#include "runtime_fixture.h"
#include "storage/api/branch_operations.h"
#include "storage/api/durable_open.h"
#include "storage/runtime/durable_maintenance.h"
#include "storage/durable/durable_runtime.h"
#include "storage/durable/flush_watermark.h"
#include "storage/manifest/database_manifest_service.h"
#include "table_test_support.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// Every refusal is the lifecycle error for an incomplete retention proof.
#define WR "WAL retention proof incomplete: "

BranchFlushCoverage coverage(std::uint8_t fill, std::vector<std::uint64_t> versions, std::uint64_t lo,
                             std::uint64_t hi, std::uint64_t epoch = 3) {
  auto c = new_branch_flush_coverage(branch_of(fill), lo, hi, std::move(versions), epoch, "tables/x/manifest", 2,
                                     kFullFlushCoverage);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return *c;
}

std::string failure(const std::expected<void, LifecycleError>& r) { return r ? "ok" : r.error().message(); }

TEST(FlushWatermarkProof, CoverageAndProofChecks) {
  EXPECT_EQ(new_branch_flush_coverage(branch_of(1), 0, 5, {}, 1, "m", 1, kFullFlushCoverage).error().message(),
            WR "table manifest branch coverage minimum must be nonzero");
  EXPECT_EQ(new_branch_flush_coverage(branch_of(1), 6, 5, {}, 1, "m", 1, kFullFlushCoverage).error().message(),
            WR "table manifest branch coverage range is invalid");
  EXPECT_EQ(new_branch_flush_coverage(branch_of(1), 1, 5, {}, 1, "m", 0, kFullFlushCoverage).error().message(),
            WR "table manifest branch coverage requires at least one table");
  EXPECT_EQ(new_branch_flush_coverage(branch_of(1), 1, 5, {}, 1, "m", 1, 0x1F & ~kCoverTimeline).error().message(),
            WR "table manifest flush proof is missing timeline coverage");
  // Versions come back sorted and unique.
  EXPECT_EQ(coverage(1, {13, 11, 13, 12}, 11, 13).commit_versions, (std::vector<std::uint64_t>{11, 12, 13}));

  EXPECT_EQ(assemble_table_manifest_flush_proof({coverage(1, {}, 1, 9)}, 0, 1, 1).error().message(),
            WR "flush watermark candidate must be nonzero");
  EXPECT_EQ(assemble_table_manifest_flush_proof({}, 5, 1, 1).error().message(),
            WR "table manifest flush proof requires branch coverage");
  EXPECT_EQ(assemble_table_manifest_flush_proof({coverage(1, {}, 1, 9)}, 10, 1, 1).error().message(),
            WR "flush watermark candidate exceeds table manifest coverage");
  EXPECT_EQ(assemble_table_manifest_flush_proof({coverage(2, {}, 1, 9), coverage(2, {}, 1, 9)}, 5, 1, 1)
                .error()
                .message(),
            WR "table manifest flush proof contains duplicate branch coverage");

  struct Case {
    std::vector<std::uint64_t> versions;
    std::uint64_t lower;
    std::string expected;
  };
  const Case cases[] = {
      {{11, 13}, 10, WR "table manifest flush proof has a commit-version gap"},
      {{11, 12}, 10, WR "table manifest flush proof has a commit-version gap"},  // candidate itself missing
      {{11, 12, 13}, 10, "ok"},
      {{5, 11, 12, 13}, 10, "ok"},
      {{}, 13, "ok"},  // nothing above the lower bound to prove
      {{13}, 12, "ok"},
  };
  for (const Case& c : cases) {
    auto proof = assemble_table_manifest_flush_proof({coverage(1, c.versions, 5, 13)}, 13, 3, 1);
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(failure(check_flush_proof_extension(*proof, c.lower)), c.expected) << c.lower;
  }
  auto proof = assemble_table_manifest_flush_proof({coverage(1, {11, 12, 13}, 12, 13)}, 13, 3, 1);
  EXPECT_EQ(failure(check_flush_proof_extension(*proof, 10)),
            WR "table manifest flush proof does not cover checkpoint extension range");

  // Each commit is one branch's: two branches' tables together prove a
  // range neither holds alone, and one version missing from both is a gap.
  struct Union {
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> second;
    std::string expected;
  };
  const Union unions[] = {
      {{11, 13}, {12}, "ok"},
      {{11}, {13}, WR "table manifest flush proof has a commit-version gap"},
      {{}, {11, 12, 13}, "ok"},
  };
  for (const Union& u : unions) {
    auto pair = assemble_table_manifest_flush_proof({coverage(1, u.first, 5, 13), coverage(2, u.second, 11, 12)}, 13, 3, 1);
    ASSERT_TRUE(pair.has_value()) << "the newest branch reaches the candidate for both";
    EXPECT_EQ(failure(check_flush_proof_extension(*pair, 10)), u.expected);
  }
  EXPECT_EQ(assemble_table_manifest_flush_proof({coverage(1, {}, 1, 9), coverage(2, {}, 1, 12)}, 13, 1, 1)
                .error()
                .message(),
            WR "flush watermark candidate exceeds table manifest coverage");

  auto good = *assemble_table_manifest_flush_proof({coverage(1, {11, 12, 13}, 5, 13, 3)}, 13, 5, 1);
  struct Current {
    std::optional<CurrentFlushState> state;
    std::string expected;
  };
  const Current currents[] = {
      {std::nullopt, WR "table manifest flush proof requires current manifest epoch"},
      {CurrentFlushState{6, 1, {{branch_of(1), 3}}}, WR "table manifest flush proof is stale"},
      {CurrentFlushState{5, 2, {{branch_of(1), 3}}}, WR "table manifest flush proof recovery health is stale"},
      {CurrentFlushState{5, 1, {}}, WR "table manifest flush proof requires a current branch set"},
      {CurrentFlushState{5, 1, {{branch_of(1), 3}, {branch_of(1), 3}}},
       WR "table manifest flush proof required branch epochs contain duplicates"},
      {CurrentFlushState{5, 1, {{branch_of(1), 4}}}, WR "table manifest flush proof has stale branch manifest epoch"},
      {CurrentFlushState{5, 1, {{branch_of(1), 3}, {branch_of(2), 1}}},
       WR "table manifest flush proof is missing branch coverage"},
      {CurrentFlushState{5, 1, {{branch_of(1), 3}}}, "ok"},
  };
  for (const Current& c : currents) EXPECT_EQ(failure(check_flush_proof_current(good, 10, c.state)), c.expected);
}

// A branch state whose level tables hold rows of the given commit versions,
// one table per list.
BranchState state_with_tables(const BranchId& branch, const std::vector<std::vector<std::uint64_t>>& tables) {
  BranchState state = new_branch_state(branch, BranchRuntimeConfig{});
  TableLevels levels(1);
  int n = 0;
  for (const auto& versions : tables) {
    std::vector<KeyedRow> rows;
    // One key per version, keys ascending.
    for (std::uint64_t v : versions) rows.push_back(table_test::make_row("k" + std::to_string(100 + v), v, "x"));
    levels[0].push_back(memory_table_descriptor(0, bytes_of("t" + std::to_string(n++)), branch, std::move(rows)));
  }
  state.levels = std::move(levels);
  return state;
}

// The proof a flush-watermark pass offers for its one branch, from the rows
// its tables hold: none while rows at or below the candidate are in memory,
// beyond what the tables reach, or with a version missing above the lower
// bound; and only for the branch the state belongs to.
TEST(FlushWatermarkProof, TryProveFromTheBranchsTables) {
  const BranchId branch = branch_of(1);
  const BranchState whole = state_with_tables(branch, {{5, 6, 7}, {11, 12, 13}});
  const BranchState gapped = state_with_tables(branch, {{5, 6, 7}, {11, 13}});
  struct Case {
    const char* name;
    const BranchState* state;
    std::uint64_t lower;
    std::optional<std::uint64_t> smallest_unflushed;
    std::uint64_t candidate;
    bool proved;
  };
  const Case cases[] = {
      {"every version above the lower bound", &whole, 10, std::nullopt, 13, true},
      {"rows below the candidate still in memory", &whole, 10, 14, 13, true},
      {"a row at the candidate still in memory", &whole, 10, 13, 13, false},
      {"a version missing above the lower bound", &gapped, 10, std::nullopt, 13, false},
      {"the gap is at or below the lower bound", &gapped, 12, std::nullopt, 13, true},
      {"a candidate past the tables", &whole, 10, std::nullopt, 14, false},
      {"a lower bound inside the tables' gap", &whole, 7, std::nullopt, 13, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FlushWatermarkTask task{branch, c.state, 4, c.lower, 1, c.smallest_unflushed};
    auto proof = try_prove_flush_watermark(task, c.candidate);
    ASSERT_EQ(proof.has_value(), c.proved);
    if (!proof) continue;
    EXPECT_EQ(proof->candidate, c.candidate);
    EXPECT_EQ(proof->manifest_epoch, 4u);
    ASSERT_EQ(proof->branches.size(), 1u);
    EXPECT_EQ(proof->branches[0].branch_id, branch);
    EXPECT_EQ(proof->branches[0].min_commit_version, 5u);
    EXPECT_EQ(proof->branches[0].max_commit_version, 13u);
    EXPECT_EQ(proof->branches[0].table_count, 2u);
  }
  auto other = prove_branch_flush_coverage(13, branch_of(2), whole, 4, 1, 10);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), WR "table manifest flush proof branch does not match branch state");
}

class FlushWatermarkPersist : public TemporaryDirectoryTest {};

TEST_F(FlushWatermarkPersist, RecordsUnderTheWriterAndNeverMovesDown) {
  ASSERT_TRUE(publish_initial_database_manifest(*backend_, DatabaseId{}, "identity"));
  DatabaseManifestWriter writer(backend_);
  using P = FlushWatermarkProof;
  const std::optional<CurrentFlushState> none;
  auto message = [&](std::uint64_t candidate, P proof, std::uint64_t visible = 100) {
    auto r = persist_flush_watermark(writer, visible, candidate, proof, none);
    return r ? std::string(r->already_persisted ? "already" : "written") : r.error().message();
  };
  auto stored = [&]() { return load_current_database_manifest(*backend_)->flushed_through_commit_id; };

  EXPECT_EQ(message(0, P{P::AlreadyPersisted{}}), WR "flush watermark candidate must be nonzero");
  EXPECT_EQ(message(40, P{P::Checkpoint{40}}), WR "flush watermark candidate exceeds durable checkpoint facts");
  ASSERT_TRUE(publish_manifest_active_wal_segment(writer, 1));
  ASSERT_TRUE(record_snapshot_recovery_pair(writer, 1, 50, false, 0));
  EXPECT_EQ(message(45, P{P::Checkpoint{44}}), WR "flush watermark candidate exceeds checkpoint proof");
  EXPECT_EQ(message(51, P{P::Checkpoint{60}}), WR "flush watermark candidate exceeds durable checkpoint facts");
  EXPECT_EQ(message(45, P{P::Checkpoint{45}}, 44), WR "flush watermark candidate exceeds visible version");
  EXPECT_EQ(message(40, P{P::AlreadyPersisted{}}), WR "flush watermark candidate is not already persisted");
  EXPECT_EQ(message(40, P{P::TableObjectFlushFacts{}}),
            WR "table object flush facts are not a recovery proof for flush watermark");
  // After a checkpoint: at or below the bound the snapshot (50) answers,
  // above it the table manifests, from a bound the snapshot holds.
  auto above = *assemble_table_manifest_flush_proof({coverage(1, {51, 52}, 1, 52)}, 52, 3, 1);
  auto below = *assemble_table_manifest_flush_proof({coverage(1, {45}, 1, 45)}, 45, 3, 1);
  EXPECT_EQ(message(55, P{P::TableManifestAfterCheckpoint{above, 56}}),
            WR "flush watermark candidate does not match table manifest proof");
  auto at_60 = *assemble_table_manifest_flush_proof({coverage(1, {60}, 1, 60)}, 60, 3, 1);
  EXPECT_EQ(message(60, P{P::TableManifestAfterCheckpoint{at_60, 60}}),
            WR "flush watermark candidate exceeds durable checkpoint facts");
  EXPECT_EQ(message(52, P{P::TableManifestAfterCheckpoint{above, 0}}),
            WR "table manifest flush proof requires a nonzero checkpoint lower bound");
  EXPECT_EQ(message(52, P{P::TableManifestAfterCheckpoint{above, 51}}),
            WR "checkpoint lower bound exceeds durable checkpoint facts");
  EXPECT_EQ(message(52, P{P::TableManifestAfterCheckpoint{above, 50}}),
            WR "table manifest flush proof requires current manifest epoch");
  EXPECT_FALSE(stored().has_value()) << "no refusal writes";
  EXPECT_EQ(message(45, P{P::TableManifestAfterCheckpoint{below, 50}}), "written");
  EXPECT_EQ(stored(), 45u);

  EXPECT_EQ(message(46, P{P::Checkpoint{50}}), "written");
  EXPECT_EQ(stored(), 46u);
  // Lower or equal candidates succeed without a write, whatever the proof.
  EXPECT_EQ(message(46, P{P::AlreadyPersisted{}}), "already");
  EXPECT_EQ(message(40, P{P::TableObjectFlushFacts{}}), "already");
  EXPECT_EQ(message(30, P{P::Checkpoint{50}}), "already");
  EXPECT_EQ(stored(), 46u);

  // A table manifest proof whose candidate differs is refused before the
  // visible version is looked at.
  auto proof = *assemble_table_manifest_flush_proof({coverage(1, {51, 52}, 1, 52)}, 52, 3, 1);
  EXPECT_EQ(message(53, P{P::TableManifest{proof}}, 1), WR "flush watermark candidate does not match table manifest proof");
  // Above the snapshot (50): the proof must cover 51..52 and match the
  // current state.
  auto r = persist_flush_watermark(writer, 100, 52, P{P::TableManifest{proof}},
                                   CurrentFlushState{3, 1, {{branch_of(1), 3}}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->already_persisted);
  EXPECT_EQ(stored(), 52u);
  auto gap = *assemble_table_manifest_flush_proof({coverage(1, {54}, 1, 54)}, 54, 3, 1);
  EXPECT_EQ(persist_flush_watermark(writer, 100, 54, P{P::TableManifest{gap}}, CurrentFlushState{3, 1, {{branch_of(1), 3}}})
                .error()
                .message(),
            WR "table manifest flush proof has a commit-version gap");
  EXPECT_EQ(stored(), 52u);
}

// --- the durable runtime -------------------------------------------------------

std::string watermark_key(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "key%05d", i);
  return k;
}

std::string watermark_value(int round, int i) {
  std::string v = "w" + std::to_string(round) + "-" + std::to_string(i) + "-";
  v.resize(1000, static_cast<char>('a' + (i + round) % 26));
  return v;
}

class DurableFlushWatermark : public DurableDirectoryTest {
 protected:

  // These tests count which commits a reopen takes from the tables and which
  // from the log, so no checkpoint may come but the close's. The timer's
  // quiet-time checkpoint would take one whenever a slow run (a sanitizer
  // build on a loaded machine) stalls the writes past its debounce: the
  // debounce is set past any test's length.
  OpenedRuntime open() {
    OpenedRuntime rt = open_durable(durable_options(4ull << 20));
    durable(rt).locked.core().facts.config.quiescence_debounce_millis = 24ull * 3600 * 1000;
    return rt;
  }

  // The durable parts, under the runtime mutex while the result lives.
  struct HeldDurable {
    LockedRuntime locked;
    DurableRuntime* operator->() { return locked.durable(); }
  };
  static HeldDurable durable(OpenedRuntime& rt) { return HeldDurable{rt.runtime->shell()->runtime->lock()}; }

  std::optional<std::uint64_t> stored_watermark() const {
    auto m = load_current_database_manifest(*new_object_backend(BackendChoice::LocalDirectory, root_));
    EXPECT_TRUE(m.has_value());
    return m ? m->flushed_through_commit_id : std::nullopt;
  }

  // One commit per key and round; the last round deletes every seventh key.
  static std::uint64_t write_rounds(const StorageRuntime& rt, int keys, int first_round, int rounds) {
    std::uint64_t last = 0;
    for (int round = first_round; round < first_round + rounds; ++round) {
      for (int i = 0; i < keys; ++i) {
        last = (round == first_round + rounds - 1 && i % 7 == 0) ? del(rt, main_branch(), watermark_key(i)).commit_version.value
                                                                 : put(rt, main_branch(), watermark_key(i), watermark_value(round, i)).commit_version.value;
      }
    }
    return last;
  }

  static void expect_rows(const StorageRuntime& rt, int keys, int last_round) {
    int wrong = 0;
    for (int i = 0; i < keys; ++i) {
      const std::string expected = i % 7 == 0 ? "<deleted>" : watermark_value(last_round, i);
      if (value_at(rt, main_branch(), watermark_key(i)) != expected && ++wrong < 5) ADD_FAILURE() << watermark_key(i);
    }
    EXPECT_EQ(wrong, 0);
  }
};

TEST_F(DurableFlushWatermark, OneBranchRecordsItAndAReopenAppliesOnlyTheLogAboveIt) {
  constexpr int kKeys = 500;
  constexpr int kRounds = 12;  // about 6 MB over a 4 MiB budget
  std::uint64_t last = 0;
  std::uint64_t watermark = 0;
  std::uint64_t snapshot = 0;
  {
    OpenedRuntime rt = open();
    last = write_rounds(*rt.runtime, kKeys, 0, kRounds);
    auto stored = stored_watermark();
    ASSERT_TRUE(stored.has_value()) << "flushes with one live branch record a watermark";
    watermark = *stored;
    EXPECT_EQ(durable(rt)->manifest.flushed_through_commit_id, watermark);
    EXPECT_LE(watermark, last);
    const DatabaseManifest m = durable(rt)->manifest;
    snapshot = m.snapshot_id ? m.snapshot_watermark.value_or(0) : 0;
    ASSERT_GT(watermark, snapshot);
    // Dropped without a close: no close-time checkpoint, the log keeps
    // every record.
  }
  std::vector<std::string> before;
  {
    OpenedRuntime rt = open();
    {
      HeldDurable d = durable(rt);
      EXPECT_EQ(d->found.watermark_covered_commits, watermark - snapshot);
      EXPECT_EQ(d->found.replayed_commits, last - watermark) << "rows at or below the watermark come from the tables";
    }
    expect_rows(*rt.runtime, kKeys, kRounds - 1);
    before = history(*rt.runtime, main_branch(), watermark_key(3));
    EXPECT_EQ(before.size(), static_cast<std::size_t>(kRounds));
    // Reads back in time inside the covered range: the versions the
    // history names give their own values.
    for (const std::string& line : before) {
      const std::uint64_t v = std::stoull(line.substr(0, line.find('@')));
      EXPECT_EQ(value_at(*rt.runtime, main_branch(), watermark_key(3), ReadTarget::at_version(v)), line.substr(line.find('=') + 1));
    }
    // A second session raises it further and closes normally.
    last = write_rounds(*rt.runtime, kKeys, kRounds, 4);
    ASSERT_TRUE(close_runtime(*rt.runtime).has_value());
  }
  auto after_close = stored_watermark();
  ASSERT_TRUE(after_close.has_value());
  EXPECT_GE(*after_close, watermark) << "never moves down";
  OpenedRuntime rt = open();
  expect_rows(*rt.runtime, kKeys, kRounds + 3);
  auto full = history(*rt.runtime, main_branch(), watermark_key(3));
  ASSERT_EQ(full.size(), static_cast<std::size_t>(kRounds + 4));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), full.end() - static_cast<std::ptrdiff_t>(before.size())) ||
              std::equal(before.begin(), before.end(), full.begin()));
  EXPECT_EQ(put(*rt.runtime, main_branch(), "after", "x").commit_version.value, last + 1);
  ASSERT_TRUE(close_runtime(*rt.runtime).has_value());
}

// Every commit is one branch's: with a second (empty) branch and a fork
// taking half the writes, the branches' tables together prove the
// watermark, and a reopen applies only the log above it, on both branches.
TEST_F(DurableFlushWatermark, AForkAndASecondBranchRecordItTogether) {
  constexpr int kKeys = 500;
  constexpr int kRounds = 12;
  const BranchId fork = branch_of(0x33);
  std::uint64_t last = 0;
  std::uint64_t watermark = 0;
  std::uint64_t snapshot = 0;
  {
    OpenedRuntime rt = open();
    ASSERT_TRUE(create_branch(*rt.runtime, branch_of(0x22)));
    put(*rt.runtime, main_branch(), "before-fork", "x");
    ASSERT_TRUE(fork_from_head(*rt.runtime, main_branch(), fork));
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kKeys; ++i) {
        const BranchId& b = i % 2 == 0 ? main_branch() : fork;
        last = put(*rt.runtime, b, watermark_key(i), watermark_value(round, i)).commit_version.value;
      }
    }
    auto stored = stored_watermark();
    ASSERT_TRUE(stored.has_value()) << "the branches' manifests together prove it";
    watermark = *stored;
    const DatabaseManifest m = durable(rt)->manifest;
    snapshot = m.snapshot_id ? m.snapshot_watermark.value_or(0) : 0;
    ASSERT_GT(watermark, snapshot);
    EXPECT_LE(watermark, last);
    // Dropped without a close: the log keeps every record.
  }
  OpenedRuntime rt = open();
  {
    HeldDurable d = durable(rt);
    EXPECT_EQ(d->found.replayed_commits, last - watermark) << "rows at or below the watermark come from the tables";
  }
  for (int i = 0; i < kKeys; ++i) {
    const BranchId& b = i % 2 == 0 ? main_branch() : fork;
    EXPECT_EQ(value_at(*rt.runtime, b, watermark_key(i)), watermark_value(kRounds - 1, i)) << i;
  }
  EXPECT_EQ(value_at(*rt.runtime, fork, "before-fork"), "x");
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), watermark_key(1)), "<none>");
  ASSERT_TRUE(close_runtime(*rt.runtime).has_value());
}

// A queued watermark pass that cannot prove the coverage (two live
// branches) records nothing and says why, instead of reporting success.
TEST_F(DurableFlushWatermark, APassThatCannotProveCoverageIsDeferredWithItsReason) {
  OpenedRuntime rt = open();
  const std::uint64_t last = put(*rt.runtime, main_branch(), "a", "1").commit_version.value;
  ASSERT_TRUE(create_branch(*rt.runtime, branch_of(0x22)));
  {
    HeldDurable d = durable(rt);
    const MaintenancePassReport report =
        run_durable_maintenance_task(*d.locked.durable(), d.locked.core(), new_flush_watermark_task(last), nullptr, {});
    EXPECT_EQ(report.outcome, MaintenanceOutcome::Deferred);
    ASSERT_TRUE(pass_note(report));
    EXPECT_EQ(*pass_note(report), "flush watermark deferred: coverage not provable");
    EXPECT_EQ(report.state_changes, 0u);
  }
  EXPECT_FALSE(stored_watermark().has_value());
  ASSERT_TRUE(close_runtime(*rt.runtime).has_value());
}

// Under a recovery health worse than Degraded level 2 the pass records
// nothing, and its deferral names the health as the reason; at level 2 it is
// a plain deferral.
TEST_F(DurableFlushWatermark, AnUnsafeRecoveryHealthIsNamedAsTheReasonNothingIsRecorded) {
  const RecoveryFault fault{StaticText("maintenance task failed"), {}, 0, kMaintenanceFaultKind};
  struct Case {
    const char* name;
    RecoveryHealth health;
    bool names_health;
  };
  const Case cases[] = {
      {"degraded level 2", RecoveryHealth::degraded(2, {fault}), false},
      {"degraded level 1", RecoveryHealth::degraded(1, {fault}), true},
      {"degraded level 0", RecoveryHealth::degraded(0, {fault}), true},
      {"failed", RecoveryHealth::failed(fault), true},
  };
  OpenedRuntime rt = open();
  const std::uint64_t last = write_rounds(*rt.runtime, 500, 0, 12);
  const std::optional<std::uint64_t> recorded = stored_watermark();
  const std::uint64_t more = put(*rt.runtime, main_branch(), "later", "x").commit_version.value;
  ASSERT_GT(more, last);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldDurable d = durable(rt);
    d.locked.core().health = c.health;
    const MaintenancePassReport report =
        run_durable_maintenance_task(*d.locked.durable(), d.locked.core(), new_flush_watermark_task(more), nullptr, {});
    EXPECT_EQ(report.outcome, MaintenanceOutcome::Deferred);
    ASSERT_TRUE(pass_note(report));
    EXPECT_EQ(*pass_note(report), "flush watermark deferred: coverage not provable");
    EXPECT_EQ(report.state_changes, 0u);
    if (c.names_health) {
      ASSERT_TRUE(report.error.has_value());
      const auto* incomplete = report.error->get_if<LifecycleError::WalRetentionProofIncomplete>();
      ASSERT_NE(incomplete, nullptr);
      EXPECT_EQ(incomplete->reason.view(), "unsafe recovery health cannot prove table manifest flush watermark");
      EXPECT_EQ(report.error->code(), "failed_precondition.lifecycle.wal_retention");
    } else {
      EXPECT_FALSE(report.error.has_value());
    }
    d.locked.core().health = RecoveryHealth::healthy();
  }
  EXPECT_EQ(stored_watermark(), recorded);
  ASSERT_TRUE(close_runtime(*rt.runtime).has_value());
}

TEST_F(DurableFlushWatermark, AnotherBranchsCommitIsAGapUntilACheckpointPassesIt) {
  constexpr int kKeys = 500;
  constexpr int kRounds = 12;
  const BranchId side = branch_of(0x33);
  {
    OpenedRuntime rt = open();
    ASSERT_TRUE(create_branch(*rt.runtime, side));
    // A version main's tables will never hold.
    const std::uint64_t side_version = put(*rt.runtime, side, "s", "1").commit_version.value;
    BranchOperationRequest gone;
    gone.kind = BranchOperationKind::Delete;
    gone.branch_id = side;
    ASSERT_TRUE(branch_operation(*rt.runtime, gone).has_value());
    write_rounds(*rt.runtime, kKeys, 0, kRounds);
    // Only a checkpoint passes the gap, and none was taken.
    const DatabaseManifest manifest = durable(rt)->manifest;
    ASSERT_LT(manifest.snapshot_id ? manifest.snapshot_watermark.value_or(0) : 0, side_version);
    EXPECT_FALSE(stored_watermark().has_value()) << "the proof must not skip the other branch's version";
    EXPECT_TRUE(durable(rt)->flush.watermark_gap_known());
    ASSERT_TRUE(close_runtime(*rt.runtime).has_value());  // the close checkpoint passes the gap
  }
  OpenedRuntime rt = open();
  write_rounds(*rt.runtime, kKeys, kRounds, kRounds);
  EXPECT_TRUE(stored_watermark().has_value());
  expect_rows(*rt.runtime, kKeys, 2 * kRounds - 1);
  ASSERT_TRUE(close_runtime(*rt.runtime).has_value());
  OpenedRuntime again = open();
  expect_rows(*again.runtime, kKeys, 2 * kRounds - 1);
  ASSERT_TRUE(close_runtime(*again.runtime).has_value());
}

}  // namespace
}  // namespace velmor::storage

#undef WR
