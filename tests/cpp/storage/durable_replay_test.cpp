/*
 * Exercises replay of committed WAL records into an empty branch, and the validators for stored
 * timeline rows. The replay tests get genuine records by committing through a DurableStore, then
 * feed them to replay_wal_commits against a ReplayTarget whose stamps, visible version, gate and
 * rows change in place. Because each target keeps its state between calls, one target stands for
 * one recovering branch, and a new target gives a clean start. The timeline tests need no store:
 * they build rows, alter one fact at a time and compare the refusal text.
 */
#include <gtest/gtest.h>

#include "durable_store_support.h"
#include "storage/commit/durable_timeline_rows.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// A fresh runtime state to replay into: the seeded branch, empty.
struct ReplayTarget {
  // Seeds the same branch id that DurableStore commits to, since the records replayed here carry
  // branch(1). The timeline index is marked complete while the branch is still empty, as
  // DurableStore does for its own seed.
  ReplayTarget() {
    state = new_branch_state(branch(1), {});
    mark_empty_timeline_index_complete(state);
  }
  // The context refers to this target's own fields, so what replay changes is visible in them
  // afterwards. It must not outlive the target.
  ReplayContext context() { return ReplayContext{limits, stamps, state, visible, gate}; }
  // Captures a new view on each call, so it sees rows replayed since the last one. A failed read
  // and an absent row both come back as nullopt.
  std::optional<std::string> get(std::string_view k, ReadTarget t = {}) {
    auto v = capture_branch_view(state);
    auto r = read_view_get(*v, lkey(branch(1), k), t);
    if (!r || !*r) return std::nullopt;
    return text((*r)->row.value);
  }

  CommitLimits limits;
  CommitStampState stamps;
  BranchState state;
  CommitVersion visible;
  UnresolvedDurableGate gate;
};

// Commit i puts key "k<i>" with value "v<i>" and deletes "gone", at timestamp 1000 + i. With
// commits = 3 the records carry versions 1 to 3 and timestamps 1001 to 1003, two user rows each. A
// commit that fails is reported but does not stop the loop, so callers that index into the result
// check its size first or rely on the first record.
std::vector<WalCommitPayload> committed_wal(int commits) {
  DurableStore s(Durability::Always);
  for (int i = 1; i <= commits; ++i) {
    CommitRequest r = s.durable_request(branch(1), {put("k" + std::to_string(i), "v" + std::to_string(i)), del("gone")},
                                        1000 + i);
    if (i == commits) r.instant = 5555;  // the last commit is dated
    EXPECT_TRUE(commit_through_write_group(s.runtime, r, 0).result.has_value());
  }
  // The records are returned by value, so they stay usable after the store is destroyed here.
  return s.wal.written_records();
}

// Replays versions 1 to 3 in commit order into one target, then offers version 3 a second time.
TEST(DurableReplay, ReplayReproducesRowsStampsAndVisibilityAndIsIdempotent) {
  const std::vector<WalCommitPayload> wal = committed_wal(3);
  ASSERT_EQ(wal.size(), 3u);
  ReplayTarget t;
  for (const auto& p : wal) {
    ReplayContext ctx = t.context();
    auto replayed = replay_wal_commits(ctx, replay_record_of(p, Durability::Always));
    ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
    EXPECT_EQ(replayed->installation, ReplayInstallation::AppliedNow);
    // One put and one delete make two rows. The tombstone for "gone" counts as an applied row even
    // though no earlier put of that key exists.
    EXPECT_EQ(replayed->row_count, 2u);
    EXPECT_EQ(replayed->applied_rows, 2u);
    EXPECT_EQ(replayed->outcome.kind, CommitOutcomeKind::Replay);
    EXPECT_EQ(replayed->outcome.row_counts.deletes, 1u);
  }
  EXPECT_EQ(t.get("k1"), "v1");
  // Version 3 wrote k3, so a read at version 2 must miss it. This would fail if replay gave rows a
  // visibility other than that of their original commit.
  EXPECT_EQ(t.get("k3", ReadTarget::at_version(2)), std::nullopt);
  EXPECT_EQ(t.get("k3"), "v3");
  // Visibility and allocation both have to reach the last replayed version. If last_allocated
  // lagged behind, a later commit could be given a version that is already in use.
  EXPECT_EQ(t.visible, CommitVersion{3});
  EXPECT_EQ(t.stamps.last_allocated, CommitVersion{3});
  EXPECT_EQ(t.stamps.timestamp_floor, Timestamp{1003});
  // The lookup uses the instant 5555, not the commit timestamp 1003, and still lands on version 3.
  // The instant therefore has to survive the trip through the WAL record into the rebuilt
  // timeline.
  auto dated = timeline_dated_suffix(*t.state.timeline, 5555, std::nullopt);
  ASSERT_TRUE(dated.has_value());
  ASSERT_EQ(dated->position, DatedSuffixPosition::Found);
  EXPECT_EQ(dated->entry->commit_version, 3u);

  // The same record again: every row is found identical, nothing is applied.
  ReplayContext ctx = t.context();
  auto again = replay_wal_commits(ctx, replay_record_of(wal[2], Durability::Always));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The result tells a repeat from a first installation, so a caller can replay a record it may
  // already have applied.
  EXPECT_EQ(again->installation, ReplayInstallation::AlreadyInstalled);
  EXPECT_EQ(again->applied_rows, 0u);
}

// The gate holds at most the commit whose outcome is in doubt. Replaying the record of that very
// commit settles the doubt; replaying version 1 while version 9 is held settles nothing and is
// refused.
TEST(DurableReplay, GateHoldingThisCommitIsClearedAnotherOneBlocks) {
  const std::vector<WalCommitPayload> wal = committed_wal(2);
  ReplayTarget t;
  const WalCommitPayload& p = wal[0];
  // Branch, version and timestamp are copied from the record, so the held facts match it exactly.
  // The second half changes the version alone.
  auto held = unresolved_durable_not_applied(CommitFacts{std::nullopt, p.branch, p.commit_version, p.timestamp}, Durability::Always,
                                             "WAL append durability is uncertain");
  ASSERT_TRUE(record_unresolved_durable_commit(t.gate, *held));
  ReplayContext ctx = t.context();
  auto replayed = replay_wal_commits(ctx, replay_record_of(p, Durability::Always));
  ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
  EXPECT_TRUE(replayed->gate_cleared);
  EXPECT_FALSE(unresolved_durable_commit(t.gate)->has_value());

  // A held record of a commit whose range does not hold this version.
  ReplayTarget u;
  auto other = unresolved_durable_not_applied(CommitFacts{std::nullopt, p.branch, CommitVersion{9}, p.timestamp}, Durability::Always,
                                              "WAL append durability is uncertain");
  ASSERT_TRUE(record_unresolved_durable_commit(u.gate, *other));
  ReplayContext uctx = u.context();
  auto blocked = replay_wal_commits(uctx, replay_record_of(p, Durability::Always));
  ASSERT_FALSE(blocked.has_value());
  ASSERT_TRUE(blocked.error().is<CommitRuntimeError::UnresolvedDurableCommit>());
  EXPECT_EQ(blocked.error().get_if<CommitRuntimeError::UnresolvedDurableCommit>()->reason.view(),
            "different unresolved durable commit blocks replay");
  // The refusal has to come before any row is installed, otherwise k1 would be readable here.
  EXPECT_EQ(u.get("k1"), std::nullopt);
}

// Every case starts from a genuine record and spoils its rows or its durability, so a refusal can
// be traced to that one change.
TEST(DurableReplay, MalformedRecordsAreRefusedBeforeAnythingChanges) {
  const WalCommitPayload p = committed_wal(1)[0];
  const StorageRow user = p.rows[0];
  const StorageRow version_row = timeline_version_row(p.branch, p.commit_version, p.timestamp);
  const StorageRow ts_row = timeline_timestamp_row(p.branch, p.commit_version, p.timestamp);
  // An otherwise valid row moved into storage space 5, which user mutations may not write. The
  // expected text names the space in hex.
  StorageRow owned = user;
  owned.key.storage_space = 5;

  struct Case {
    const char* name;
    std::vector<StorageRow> rows;
    Durability durability;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"not durable", {user}, Durability::NotDurable, "replay requires a durable WAL record"},
      {"uncertain", {user}, Durability::Uncertain, "replay requires a durable WAL record"},
      {"only timeline rows", {version_row, ts_row}, Durability::Always, "replay payload is missing user mutation rows"},
      {"duplicate rows", {user, user}, Durability::Always, "replay payload contains duplicate internal rows"},
      {"half a timeline pair", {user, version_row}, Durability::Always, "replay payload has a partial commit timeline row pair"},
      {"storage-owned space", {user, owned}, Durability::Always, "storage-owned space 0x05"},
  };
  for (const Case& c : cases) {
    // A new target per case keeps the zero checks below meaningful, whatever the previous case
    // did.
    ReplayTarget t;
    ReplayCommitRecord record = replay_record_of(p, c.durability);
    // Only the rows are swapped; branch, version and timestamp remain those of the real commit.
    record.rows = c.rows;
    ReplayContext ctx = t.context();
    auto replayed = replay_wal_commits(ctx, record);
    ASSERT_FALSE(replayed.has_value()) << c.name;
    EXPECT_NE(replayed.error().message().find(c.text), std::string::npos) << c.name << ": " << replayed.error().message();
    // Both counters start at 0 in a new target, so a version allocated or published before the
    // refusal would show up here.
    EXPECT_EQ(t.visible, CommitVersion{0}) << c.name;
    EXPECT_EQ(t.stamps.last_allocated, CommitVersion{0}) << c.name;
  }

  // A full timeline pair replays with the user rows.
  ReplayTarget t;
  ReplayCommitRecord record = replay_record_of(p, Durability::Always);
  // Both timeline rows are built from the record's own version and timestamp. Either one without
  // the other is refused as a partial pair.
  record.rows.push_back(version_row);
  record.rows.push_back(ts_row);
  ReplayContext ctx = t.context();
  EXPECT_TRUE(replay_wal_commits(ctx, record).has_value());
}

TEST(DurableReplay, RecordsOfAnEarlierBranchOfTheSameIdAreSkipped) {
  // A branch created at version 5 owns records above 5 only.
  EXPECT_FALSE(replay_record_belongs_to_branch(CommitVersion{4}, 5));
  EXPECT_FALSE(replay_record_belongs_to_branch(CommitVersion{5}, 5));
  EXPECT_TRUE(replay_record_belongs_to_branch(CommitVersion{6}, 5));
  // With no creation version to compare against, even version 1 is accepted.
  EXPECT_TRUE(replay_record_belongs_to_branch(CommitVersion{1}, std::nullopt));

  // Replaying a WAL through that rule: the deleted branch's row stays gone,
  // the re-created branch's own row comes back.
  const std::vector<WalCommitPayload> wal = committed_wal(3);
  ReplayTarget t;
  // Versions 1 and 2 are not above 2 and are skipped; only version 3 is replayed. It is also the
  // first record this target sees, so replay must accept a history that does not start at version
  // 1.
  const std::optional<std::uint64_t> created_at = 2;
  for (const auto& p : wal) {
    if (!replay_record_belongs_to_branch(p.commit_version, created_at)) continue;
    ReplayContext ctx = t.context();
    ASSERT_TRUE(replay_wal_commits(ctx, replay_record_of(p, Durability::Always)).has_value());
  }
  EXPECT_EQ(t.get("k1"), std::nullopt);
  EXPECT_EQ(t.get("k2"), std::nullopt);
  EXPECT_EQ(t.get("k3"), "v3");
}

TEST(DurableTimelineRows, RowChecksInOrder) {
  const BranchId b = branch(1);
  const StorageRow good_v = timeline_version_row(b, CommitVersion{7}, Timestamp{900});
  const StorageRow good_t = timeline_timestamp_row(b, CommitVersion{7}, Timestamp{900});
  // Pins the encoded key lengths, which the length cases below depart from by one byte.
  ASSERT_EQ(good_v.key.user_key.size(), 15u);
  ASSERT_EQ(good_t.key.user_key.size(), 22u);
  EXPECT_EQ(validate_timeline_row(good_v)->kind, TimelineFact::Kind::VersionRow);
  EXPECT_EQ(validate_timeline_row(good_t)->kind, TimelineFact::Kind::TimestampRow);

  // Takes the row by value, so each case changes its own copy and the good rows stay intact for
  // the next.
  auto mutate = [](StorageRow row, auto f) {
    f(row);
    return row;
  };
  struct Case {
    StorageRow row;
    const char* text;
  };
  // Each row breaks one fact, and the text shows which check catches it. A key cut to 6 bytes is
  // reported as an unknown prefix, not a bad length, so the prefix is examined first. A version
  // row is compared with its key for the version and with its value for the timestamp; a timestamp
  // row has both in its key, and its value must agree as well.
  const std::vector<Case> cases = {
      {mutate(good_v, [](StorageRow& r) { r.key.storage_space = 2; }), "timeline row uses the wrong storage space"},
      {mutate(good_v, [](StorageRow& r) { r.key.space = "timelinex"; }), "timeline row uses the wrong physical key space"},
      {mutate(good_v, [](StorageRow& r) { r.is_tombstone = true; }), "timeline row must be a put row"},
      {mutate(good_v, [](StorageRow& r) { r.expiry = 1; }), "timeline row must not expire"},
      {mutate(good_v, [](StorageRow& r) { r.commit_version = 0; }), "timeline row version must be nonzero"},
      {mutate(good_t, [](StorageRow& r) { r.key.user_key.pop_back(); }), "timestamp timeline key has invalid length"},
      {mutate(good_t, [](StorageRow& r) { r.value.push_back(0); }), "timeline value has invalid length"},
      {mutate(good_t, [](StorageRow& r) { r.value[7] ^= 1; }), "timestamp timeline key and value disagree"},
      {mutate(good_t, [](StorageRow& r) { r.commit_version = 8; }), "timestamp timeline row version disagrees with key"},
      {mutate(good_t, [](StorageRow& r) { r.timestamp = 901; }), "timestamp timeline row timestamp disagrees with key"},
      {mutate(good_v, [](StorageRow& r) { r.key.user_key.resize(6); }), "timeline row has unknown key prefix"},
      {mutate(good_v, [](StorageRow& r) { r.key.user_key.push_back(0); }), "version timeline key has invalid length"},
      {mutate(good_v, [](StorageRow& r) { r.commit_version = 8; }), "version timeline row version disagrees with key"},
      {mutate(good_v, [](StorageRow& r) { r.timestamp = 901; }), "version timeline row timestamp disagrees with value"},
      {mutate(good_v, [](StorageRow& r) { r.key.user_key[0] = 'x'; }), "timeline row has unknown key prefix"},
  };
  for (const Case& c : cases) {
    auto fact = validate_timeline_row(c.row);
    ASSERT_FALSE(fact.has_value()) << c.text;
    ASSERT_TRUE(fact.error().is<CommitRuntimeError::InvalidTimelineFact>()) << c.text;
    EXPECT_EQ(fact.error().get_if<CommitRuntimeError::InvalidTimelineFact>()->reason.view(), c.text);
  }
}

TEST(DurableTimelineRows, FactsRebuildTheTimelineOrRefuseDisagreement) {
  const BranchId b = branch(1);
  const BranchId other = branch(2);
  auto v = [&](std::uint64_t version, std::uint64_t ts) { return timeline_version_row(b, CommitVersion{version}, Timestamp{ts}); };
  auto t = [&](std::uint64_t version, std::uint64_t ts) { return timeline_timestamp_row(b, CommitVersion{version}, Timestamp{ts}); };
  StorageRow foreign = timeline_version_row(other, CommitVersion{1}, Timestamp{1});
  foreign.key.user_key.clear();  // malformed, but not this branch's

  // Timestamps run against versions on purpose: version 1 is at 30 and version 2 at 20, so the two
  // orderings differ. The second v(2, 20) is an exact duplicate and is absorbed, leaving two
  // entries.
  auto built = validate_timeline_facts(b, std::vector<StorageRow>{v(2, 20), t(2, 20), v(1, 30), t(1, 30), v(2, 20), foreign});
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_EQ(built->by_version.size(), 2u);
  EXPECT_EQ(built->by_version[0].commit_version, CommitVersion{1});
  EXPECT_EQ(built->by_timestamp[0].commit_version, CommitVersion{2});
  EXPECT_EQ(built->earliest_timestamp, Timestamp{20});
  EXPECT_EQ(built->latest_version, CommitVersion{2});
  // With no rows of this branch there are no facts, which is a valid empty result and not an
  // error.
  EXPECT_FALSE(validate_timeline_facts(b, std::vector<StorageRow>{foreign})->latest_version.has_value());

  struct Case {
    std::vector<StorageRow> rows;
    const char* text;
  };
  // Every case concerns version 1 with timestamps 10 and 11. A repeated row is refused only when
  // its timestamp differs: t(1, 10) and t(1, 11) conflict even though v(1, 10) pairs with the
  // first.
  const std::vector<Case> cases = {
      {{v(1, 10), t(1, 11)}, "timeline indexes disagree for a commit version"},
      {{t(1, 10)}, "timestamp timeline fact is missing version index"},
      {{v(1, 10)}, "version timeline fact is missing timestamp index"},
      {{t(1, 10), t(1, 11), v(1, 10)}, "conflicting duplicate timestamp timeline fact"},
      {{v(1, 10), v(1, 11), t(1, 10)}, "conflicting duplicate version timeline fact"},
  };
  for (const Case& c : cases) {
    auto r = validate_timeline_facts(b, c.rows);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace velmor::storage
