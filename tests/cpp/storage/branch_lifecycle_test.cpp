/*
 * Forks, creates, deletes, clears, checks out and recovers branches in a TestStore's registry, and
 * applies committed rows to bare BranchState values, checking after each step what reads,
 * descriptors and errors show. In the store, commit versions count up across branches in the order
 * of the must_commit calls, so an expected version can be read off that order. Forks go through a
 * helper that holds the store's mutex and a commit quiesce, so nothing commits between choosing
 * the fork version and attaching the child. Refused operations are followed by checks that the
 * earlier state still stands, since a half-applied change would otherwise pass unseen.
 */
#include <gtest/gtest.h>

#include "branch_test_support.h"
#include "storage/branch/apply_rows.h"
#include "storage/read/timeline_index.h"
#include "storage/table/point_lookup.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// Forks without a flush hook, so a source that still has rows in memory is copied. The generation
// is the one the child gets. The 0 passed after the version is a lower bound on the fork version
// and refuses nothing here; a test that needs a higher bound calls fork_branch itself.
std::expected<ForkOutcome, LifecycleError> fork(TestStore& s, const BranchId& from, const BranchId& to,
                                                std::uint64_t version, std::uint64_t generation = 1) {
  // Both the mutex and the quiesce are locals that live until the return, so they cover the whole
  // fork. The quiesce is checked with EXPECT_TRUE because the ASSERT macros need a function that
  // returns void.
  std::lock_guard g(s.mutex());
  auto quiesce = begin_commit_quiesce(s.guards());
  EXPECT_TRUE(quiesce.has_value());
  return fork_branch(s.registry(), from, to, generation, version, 0, std::nullopt);
}

// The branch must already hold a commit, because the optional version is dereferenced unchecked.
std::uint64_t head(TestStore& s, const BranchId& b) { return *s.view(b).facts.max_commit_version; }

// Forks at v2 and then writes on both sides, so that each read tells rows before the fork from
// rows after it. The child has a at v1 and v2, and b at v1 with its tombstone at v2. The parent's
// v3 must stay out of the child, and the child's v4 out of the parent.
TEST(BranchFork, ChildSeesParentUpToTheForkPointOnly) {
  TestStore s;
  const BranchId parent = s.seeded();
  const BranchId child = branch(2);
  s.must_commit(parent, {put("a", "p1"), put("b", "p1")}, 100);  // v1
  s.must_commit(parent, {put("a", "p2"), del("b")}, 200);        // v2
  auto outcome = fork(s, parent, child, head(s, parent));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  // The parent's rows are still in its active table and no hook turns them into a table, so there
  // is nothing complete to share and the fork copies.
  EXPECT_EQ(outcome->way, ForkOutcome::Way::Copy);
  EXPECT_EQ(outcome->descriptor.fork_source, (ForkSource{parent, 2}));

  // The parent's second write to a gives a newer row for a key the child also holds, and c is a
  // key the child has not seen. Together they catch both a wrong value and a key leaking in.
  s.must_commit(parent, {put("a", "p3"), put("c", "p3")}, 300);  // v3, after the fork
  s.must_commit(child, {put("d", "c4")}, 400);                  // v4 on the child

  EXPECT_EQ(s.get(child, "a"), "p2");
  EXPECT_EQ(s.get(child, "b"), std::nullopt);
  EXPECT_EQ(s.get(child, "c"), std::nullopt);
  EXPECT_EQ(s.get(child, "d"), "c4");
  // The copy keeps history, not just the newest rows: b is deleted at the fork point but still
  // reads p1 at v1.
  EXPECT_EQ(s.get(child, "a", ReadTarget::at_version(1)), "p1");
  EXPECT_EQ(s.get(child, "b", ReadTarget::at_version(1)), "p1");
  EXPECT_EQ(s.get(parent, "d"), std::nullopt);
  EXPECT_EQ(s.get(parent, "a"), "p3");

  ReadView cv = s.view(child);
  // Key a has two rows in the child, v1 and v2; a third would mean the parent's p3 leaked in. The
  // key in the returned row must name the child, although the commits were made on the parent.
  auto history = read_view_key_history(cv, lkey(child, "a"), {std::nullopt, std::nullopt, true}, std::nullopt);
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].row.key.branch_id, child);
  // This scan hands back tombstones as rows, so b shows up as "b-" while s.get above reports it as
  // missing. The parent's c does not appear in either form.
  auto scan = read_view_scan(cv, *prefix_scan_range(child, kSpaceName, kSpace, {}), ReadTarget::latest(), {});
  std::vector<std::string> keys;
  for (const auto& r : *scan) keys.push_back(text(r.row.key.user_key) + (r.row.is_tombstone ? "-" : ""));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b-", "d"}));
  // The child's timeline holds the parent's commits up to the fork and its own.
  auto t = resolve_read_version(cv, ReadTarget::at_timestamp(150));
  // Timestamp 150 falls between v1 at 100 and v2 at 200, so it resolves to v1, the last commit at
  // or before it.
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->commit_version, CommitVersion{1});
  // The child's head is v4, but v3 was committed on the parent after the fork. A version below the
  // head that is not in the child's own timeline is refused and not rounded down to v2.
  EXPECT_FALSE(resolve_read_version(cv, ReadTarget::at_version(3)).has_value());
}

// A copying fork turns the copied rows into the child's own level-0 tables:
// at most 4096 rows each, in key order, named by a prefix that names the
// child, its generation and the fork version plus the digest of their rows
// (so the same rows always give the same names), and counted in the child's
// row facts as a replay of those rows would count them.
TEST(BranchFork, CopiedRowsBecomeContentNamedTablesOfTheChild) {
  const BranchId child = branch(2);
  std::uint64_t fork_version = 0;
  // Writes ten commits of 500 puts, v1 to v10, and one commit of three deletes at v11, so the fork
  // copies 5003 rows. The pointer it returns is owned by the registry of the store passed in and
  // is good only while that store lives.
  auto fork_of_history = [&](TestStore& s) {
    const BranchId parent = s.seeded();
    for (int batch = 0; batch < 10; ++batch) {
      std::vector<Op> ops;
      for (int k = 0; k < 500; ++k) ops.push_back(put("k" + std::to_string(batch * 500 + k), "v"));
      s.must_commit(parent, ops, 100 + batch);
    }
    s.must_commit(parent, {del("k1"), del("k2"), del("k3")}, 200);
    fork_version = head(s, parent);
    auto outcome = fork(s, parent, child, fork_version);
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
    if (outcome) {
      EXPECT_EQ(outcome->way, ForkOutcome::Way::Copy);
    }
    const BranchRegistryEntry* entry = find_registry_entry(s.registry(), child);
    EXPECT_TRUE(entry != nullptr && entry->state);
    return entry->state.get();
  };
  // Two separate stores get the same history, so equal table names can come only from equal rows
  // and not from shared state. Both stores must outlive the state pointers taken from them.
  TestStore first;
  TestStore second;
  const BranchState* a = fork_of_history(first);
  const BranchState* b = fork_of_history(second);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  ASSERT_EQ(a->levels.size(), 1u);
  // 5003 rows at 4096 to a table give one full table and one of 907 rows.
  ASSERT_EQ(a->levels[0].size(), 2u);
  EXPECT_EQ(a->levels[0][0].row_count, 4096u);
  EXPECT_EQ(a->levels[0][1].row_count, 5003u - 4096u);
  // The two tables come from one sorted run, so their key ranges follow each other without
  // overlap, which level 0 in general does not promise.
  EXPECT_LT(*a->levels[0][0].last_key, *a->levels[0][1].first_key);
  // With generation 1 and fork version 11 the name starts
  // "branch-lifecycle-fork-at-<child>-1-11-snapshot-<child>". The table's index and the digest
  // follow, joined by dashes.
  const std::string prefix = "branch-lifecycle-fork-at-" + child.to_string() + "-1-" + std::to_string(fork_version) +
                             "-snapshot-" + child.to_string();
  for (std::size_t k = 0; k < 2; ++k) {
    const std::string identity(a->levels[0][k].identity.begin(), a->levels[0][k].identity.end());
    const std::string head_part = prefix + "-" + std::to_string(k) + "-";
    ASSERT_TRUE(identity.starts_with(head_part)) << identity;
    const std::string digest = identity.substr(head_part.size());
    // The digest's form is fixed here as 64 lower-case hexadecimal digits, not its value. That it
    // depends on the rows alone is checked by comparing the names from the two stores.
    EXPECT_EQ(digest.size(), 64u) << identity;
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << identity;
    EXPECT_EQ(a->levels[0][k].identity, b->levels[0][k].identity);
  }
  EXPECT_NE(a->levels[0][0].identity, a->levels[0][1].identity);
  // The first counter holds live rows and the second tombstones: 5000 puts and the deletes of k1,
  // k2 and k3. The deletes add rows and take none of the puts away.
  EXPECT_EQ(a->row_counters, (std::array<std::uint64_t, 2>{5000, 3}));
  EXPECT_EQ(a->max_commit_version, std::optional<std::uint64_t>(fork_version));
  // k1 was put at v1 and deleted at v11, so it is missing at the head and back at v1. k4999 is the
  // last key put and lies past the deletes.
  EXPECT_EQ(first.get(child, "k1"), std::nullopt);
  EXPECT_EQ(first.get(child, "k4999"), "v");
  EXPECT_EQ(first.get(child, "k1", ReadTarget::at_version(1)), "v");
}

// Three commits to one key make each version tell itself apart by value. The first fork takes v2
// although the parent is at v3, and the second starts from the first fork's head, which is again
// v2.
TEST(BranchFork, ForkAtAnEarlierVersionAndForkOfAFork) {
  TestStore s;
  const BranchId p = s.seeded();
  s.must_commit(p, {put("k", "1")}, 10);
  s.must_commit(p, {put("k", "2")}, 20);
  s.must_commit(p, {put("k", "3")}, 30);
  ASSERT_TRUE(fork(s, p, branch(2), 2));
  EXPECT_EQ(s.get(branch(2), "k"), "2");
  // branch(2) holds its rows in level tables only: its own fork inherits them copy-on-write.
  auto cow = fork(s, branch(2), branch(3), head(s, branch(2)));
  ASSERT_TRUE(cow.has_value()) << cow.error().message();
  EXPECT_EQ(cow->way, ForkOutcome::Way::CopyOnWrite);
  EXPECT_EQ(s.get(branch(3), "k"), "2");
  EXPECT_EQ(s.get(branch(3), "k", ReadTarget::at_version(1)), "1");
  // This commit is v4 on the middle branch, above the fork version 2 of branch(3), so the
  // grandchild must go on reading "2".
  s.must_commit(branch(2), {put("k", "later")}, 40);
  EXPECT_EQ(s.get(branch(3), "k"), "2");
  ReadView v3 = s.view(branch(3));
  // The row found in the layer is stored under the source branch. Readers of branch(3) must get it
  // back under their own branch id, whether through a get, a scan or a history, and the source
  // kind still says that it was inherited.
  auto hit = read_view_get(v3, lkey(branch(3), "k"), ReadTarget::latest());
  EXPECT_EQ((*hit)->source.kind, RowSource::Kind::Inherited);
  EXPECT_EQ((*hit)->row.key.branch_id, branch(3));
  auto scan = read_view_scan(v3, *prefix_scan_range(branch(3), kSpaceName, kSpace, {}), ReadTarget::latest(), {});
  ASSERT_EQ(scan->size(), 1u);
  EXPECT_EQ((*scan)[0].row.key.branch_id, branch(3));
  auto history = read_view_key_history(v3, lkey(branch(3), "k"), {}, std::nullopt);
  // The history holds v1 and v2. The root's v3 was cut off by the first fork and the middle
  // branch's v4 came after the second.
  EXPECT_EQ(history->size(), 2u);
}

// The order matters: the parent has no rows for the first two forks and one commit for the later
// ones. The fork at version 0 succeeds and leaves branch(2) behind, which the check for an
// existing child relies on.
TEST(BranchFork, RefusesBadVersionsAndExistingChildren) {
  TestStore s;
  const BranchId p = s.seeded();
  // Version 0 asks for the state before any commit, so it yields an empty child even from a source
  // without rows, while version 1 of the same source is refused.
  auto empty = fork(s, p, branch(2), 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->way, ForkOutcome::Way::Empty);
  auto no_rows = fork(s, p, branch(3), 1);
  ASSERT_FALSE(no_rows.has_value());
  EXPECT_EQ(no_rows.error().get_if<LifecycleError::BranchHistoryUnavailable>()->reason.view(),
            "source branch has no retained rows");
  s.must_commit(p, {put("k", "1")});
  auto newer = fork(s, p, branch(3), 5);
  EXPECT_EQ(newer.error().get_if<LifecycleError::BranchHistoryUnavailable>()->reason.view(),
            "requested fork version is newer than visible branch version");
  // Version 1 is now a valid fork point, so the refusal can only come from branch(2) being there
  // already.
  EXPECT_TRUE(fork(s, p, branch(2), 1).error().get_if<LifecycleError::BranchAlreadyExists>());
  std::lock_guard g(s.mutex());
  // Version 1 lies below the bound of 5 and branch(99) does not exist, so two refusals are
  // possible. The one expected shows which check runs first.
  auto below = fork_branch(s.registry(), branch(99), branch(4), 1, 1, 5, std::nullopt);
  EXPECT_TRUE(below.error().get_if<LifecycleError::BranchHistoryUnavailable>());  // before the source lookup
}

// Walks one branch through creation at generation 4, deletion and re-creation at generation 5. The
// mutex is taken in inner blocks, so the store's own commit and read helpers run outside it.
TEST(BranchLifecycle, DeletedBranchRefusesReadsAndWritesUntilRecreated) {
  TestStore s;
  const BranchId b = branch(2);
  {
    std::lock_guard g(s.mutex());
    auto created = create_branch(s.registry(), b, 4, 1000);
    ASSERT_TRUE(created.has_value());
    // The count includes the branch the registry was seeded with, which is also why the lists
    // below hold one entry without deleted branches and two with them.
    EXPECT_EQ(created->entry_count, 2u);
  }
  s.must_commit(b, {put("k", "v")});
  {
    std::lock_guard g(s.mutex());
    // Deletion names the generation it means, so that a caller with an old view cannot delete a
    // later branch of the same id. The entry stays in the registry as a marker with its time, and
    // later operations can tell a deleted branch from an unknown one.
    auto deleted = delete_branch(s.registry(), b, 4, 2000);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_TRUE(deleted->descriptor.deleted);
    EXPECT_EQ(deleted->descriptor.deleted_at, 2000u);
    auto read = registry_branch_entry(s.registry(), b);
    EXPECT_EQ(read.error().get_if<LifecycleError::BranchNotWritable>()->state.view(), "deleted");
    EXPECT_TRUE(is_branch_deleted(s.registry(), b));
    EXPECT_EQ(list_branch_descriptors(s.registry(), false).size(), 1u);
    EXPECT_EQ(list_branch_descriptors(s.registry(), true).size(), 2u);
    // The commit side refuses too.
    auto admit = admit_mutating_branch(s.registry().commit_descriptors, s.guards(), b, false, 0);
    EXPECT_EQ(admit.error().get_if<CommitRuntimeError::BranchNotWritable>()->reason.view(), "branch is deleted");
    // Re-creation needs a higher generation and starts empty with epoch 1.
    auto same = create_branch(s.registry(), b, 4, std::nullopt);
    // The deleted branch had generation 4, so the lowest generation accepted is 4 + 1 = 5, and
    // offering 4 again is refused.
    EXPECT_EQ(same.error().get_if<LifecycleError::BranchGenerationMismatch>()->expected, 5u);
    auto again = create_branch(s.registry(), b, 5, std::nullopt);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->descriptor.epoch, 1u);
  }
  // The row was committed under generation 4 and must not come back with the same branch id under
  // generation 5.
  EXPECT_EQ(s.get(b, "k"), std::nullopt);
}

// Clearing keeps the branch's identity and drops its contents, unlike a delete followed by a
// create, which needs a new generation.
TEST(BranchLifecycle, ClearKeepsTheGenerationAndEmptiesTheState) {
  TestStore s;
  const BranchId b = s.seeded();
  s.must_commit(b, {put("k", "v")});
  std::lock_guard g(s.mutex());
  // Read after the commit and before the clear, so that the rise by one further down is the
  // clear's own.
  const std::uint64_t epoch = branch_descriptor(s.registry(), b)->epoch;
  auto wrong = clear_branch(s.registry(), b, 9);
  EXPECT_EQ(wrong.error().get_if<LifecycleError::BranchGenerationMismatch>()->expected, 1u);
  auto cleared = clear_branch(s.registry(), b, 1);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->descriptor.generation, 1u);
  EXPECT_EQ(cleared->descriptor.epoch, epoch + 1);
  const BranchState& st = *registry_branch_entry(s.registry(), b)->state;
  // An emptied branch has its whole history, namely none, so its timeline counts as complete, and
  // there is no highest version to report.
  EXPECT_TRUE(st.timeline->complete());
  EXPECT_FALSE(st.max_commit_version.has_value());
}

// Checking a state out moves its ownership to the caller and leaves the entry without one until it
// is checked in. Meanwhile lookups for reading and for committing must both refuse the branch
// instead of handing out a null state.
TEST(BranchRegistry, CheckOutAndCheckIn) {
  TestStore s;
  const BranchId b = s.seeded();
  auto& reg = s.registry();
  auto wrong = check_out_branch_state(reg, b, 7);
  EXPECT_TRUE(wrong.error().get_if<LifecycleError::BranchGenerationMismatch>());
  // A check-out refused for its generation must leave the epoch at the 0 a seeded branch starts
  // with.
  EXPECT_EQ(branch_descriptor(reg, b)->epoch, 0u);
  auto out = check_out_branch_state(reg, b, 1);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(registry_branch_entry(reg, b).error().get_if<LifecycleError::BranchNotWritable>()->state.view(),
            "checked out");
  EXPECT_EQ(commit_branch_entry(reg, b, 1).error().get_if<LifecycleError::BranchNotWritable>()->state.view(),
            "checked out or deleted");
  ASSERT_TRUE(check_in_branch_state(reg, std::move(*out)));
  EXPECT_TRUE(registry_branch_entry(reg, b).has_value());
  // The state is already back, so a second check-in has no open check-out to close. Accepting it
  // would replace the live state with an empty one.
  auto stray = check_in_branch_state(reg, std::make_unique<BranchState>(new_branch_state(b, {})));
  EXPECT_TRUE(stray.error().get_if<LifecycleError::InvalidLifecycleState>());
  // An id the registry has not seen is not deleted; the two answers must stay apart.
  EXPECT_FALSE(is_branch_deleted(reg, branch(200)));
}

// A state rebuilt at open goes in only for the descriptor it was rebuilt
// for: any field the entry changed since (its epoch by one) makes the
// offered descriptor stale, and the entry keeps its state.
TEST(BranchRegistry, InstallingARecoveredStateChecksTheOfferedDescriptor) {
  TestStore s;
  const BranchId b = s.seeded();
  auto& reg = s.registry();
  // A copy, not a reference: it has to keep the old field values after the entry's epoch moves on.
  const BranchDescriptor current = *branch_descriptor(reg, b);
  // Builds a new state on each call, because installing takes ownership of the one it is given.
  auto state_of = [](const BranchId& id) { return std::make_unique<BranchState>(new_branch_state(id, {})); };
  auto stale = [&](auto change) {
    BranchDescriptor d = current;
    change(d);
    return d;
  };
  // state_branch is the branch the offered state was built for. It differs from b in the last two
  // cases: once against a descriptor of b, which gives the mismatch, and once in step with the
  // descriptor, so that the lookup of the unknown branch is what fails.
  struct Case {
    const char* name;
    BranchDescriptor offered;
    BranchId state_branch;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"epoch one higher", stale([](BranchDescriptor& d) { d.epoch += 1; }), b, "stale branch descriptor"},
      {"other generation", stale([](BranchDescriptor& d) { d.generation += 1; }), b, "stale branch descriptor"},
      {"other creation", stale([](BranchDescriptor& d) { d.created_at = 99; }), b, "stale branch descriptor"},
      {"other fork source", stale([](BranchDescriptor& d) { d.fork_source = ForkSource{branch(9), 3}; }), b,
       "stale branch descriptor"},
      {"offered as deleted", stale([](BranchDescriptor& d) { d.deleted = true; }), b, "stale branch descriptor"},
      {"state of another branch", current, branch(9), "branch state mismatch"},
      {"unknown branch", stale([](BranchDescriptor& d) { d.branch_id = branch(77); }), branch(77), "branch not found"},
  };
  // Kept as a pointer, so the loop can tell that the very same state object is still in place and
  // not just an equal one.
  const BranchState* held = registry_branch_entry(reg, b)->state;
  for (const Case& c : cases) {
    auto refused = install_recovered_branch_state(reg, c.offered, state_of(c.state_branch));
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_NE(refused.error().message().find(c.refusal), std::string::npos) << c.name << ": " << refused.error().message();
    EXPECT_EQ(registry_branch_entry(reg, b)->state, held) << c.name;
    EXPECT_EQ(*branch_descriptor(reg, b), current) << c.name;
  }

  auto rebuilt = state_of(b);
  // Taken before the move, because the unique pointer is empty afterwards. The check below shows
  // that the registry holds this object and not a copy.
  const BranchState* offered_state = rebuilt.get();
  auto installed = install_recovered_branch_state(reg, current, std::move(rebuilt));
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_EQ(installed->owner_branch, b);
  EXPECT_EQ(registry_branch_entry(reg, b)->state, offered_state);
  EXPECT_EQ(branch_descriptor(reg, b)->epoch, current.epoch + 1);
  // The descriptor it was offered for is now one epoch behind.
  auto again = install_recovered_branch_state(reg, current, state_of(b));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().get_if<LifecycleError::BranchNotWritable>()->state.view(), "stale branch descriptor");
}

// The configuration error arises one layer down, so the test unwraps it in two steps: a LowerLayer
// lifecycle error outside, and as its source the BranchRuntimeError that names the field. The null
// checks in between guard the dereferences that follow.
TEST(BranchLifecycle, SeededRegistryRefusesBadConfiguration) {
  BranchRuntimeConfig config;
  config.max_level_count = 257;
  auto r = create_seeded_branch(new_branch_state(branch(1), config), 1, std::nullopt);
  ASSERT_FALSE(r.has_value());
  auto* lower = r.error().get_if<LifecycleError::LowerLayer>();
  ASSERT_NE(lower, nullptr);
  auto* source = error_as<BranchRuntimeError>(r.error().source());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->get_if<BranchRuntimeError::InvalidConfig>()->field.view(), "max_level_count");
  EXPECT_EQ(source->get_if<BranchRuntimeError::InvalidConfig>()->reason.view(), "must fit in BranchLevel");
}

// Rows go into the table before the whole batch is known to be good, so a late refusal has to take
// the earlier ones out again. Table facts, highest version and timeline are compared with their
// values before the batch.
TEST(ApplyRows, RefusedBatchLeavesStateAndTimelineUntouched) {
  BranchState st = new_branch_state(branch(1), {});
  mark_empty_timeline_index_complete(st);
  auto row = [&](std::string_view k, std::uint64_t v, std::uint64_t ts, bool tomb = false) {
    StorageRow r;
    r.key = pkey(branch(1), k);
    r.commit_version = v;
    r.timestamp = ts;
    r.is_tombstone = tomb;
    return r;
  };
  // a and b share version 5 and time 50, and c is a tombstone at version 6, so three rows make two
  // timeline entries and one counted tombstone.
  auto applied = apply_committed_rows(st, {row("a", 5, 50), row("b", 5, 50), row("c", 6, 60, true)});
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(st.timeline->size(), 2u);  // (5, 50) and (6, 60)
  EXPECT_EQ(st.row_counters[1], 1u);
  const TableFacts before = table_source_facts(st.active);
  // x and y are new and would be accepted; a at version 5 is in the table already. It stands last
  // so that there is something to undo when it is refused.
  auto refused = apply_committed_rows(st, {row("x", 7, 70), row("y", 7, 70), row("a", 5, 50)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().get_if<BranchRuntimeError::TableRuntime>());
  EXPECT_EQ(table_source_facts(st.active), before);
  EXPECT_EQ(st.max_commit_version, 6u);
  EXPECT_EQ(st.timeline->size(), 2u);
  // An empty batch, the same key and version twice within one batch, and a row of another branch
  // are refused too, each for a reason that needs no clash with the table.
  EXPECT_FALSE(apply_committed_rows(st, {}).has_value());
  EXPECT_FALSE(apply_committed_rows(st, {row("z", 8, 80), row("z", 8, 80)}).has_value());
  StorageRow foreign = row("f", 9, 90);
  foreign.key.branch_id = branch(2);
  EXPECT_FALSE(apply_committed_rows(st, {foreign}).has_value());
}

// In a table large enough for batch inserts to search in groups, a row
// refused halfway through a batch still takes the rows before it out again.
TEST(ApplyRows, RefusedRowInALargeTableUndoesTheRowsBeforeIt) {
  BranchState st = new_branch_state(branch(1), {});
  mark_empty_timeline_index_complete(st);
  // Multiplying by 7919 modulo 1000003 scatters neighbouring indexes over the key space without
  // collisions among the loaded rows, so inserts do not simply append at the end.
  auto row = [&](std::size_t k, std::uint64_t v) {
    StorageRow r;
    r.key = pkey(branch(1), "key" + std::to_string(k * 7919 % 1000003));
    r.commit_version = v;
    r.timestamp = v * 10;
    return r;
  };
  std::uint64_t version = 1;
  // One version for each thousand rows, until the table holds at least kPlanFromNodes + 1000 of
  // them. The version is raised after the last batch too, so the loop leaves it at the next free
  // one.
  for (std::size_t start = 0; start < MemorySkiplist::kPlanFromNodes + 1000; start += 1000, ++version) {
    std::vector<StorageRow> rows;
    for (std::size_t k = start; k < start + 1000; ++k) rows.push_back(row(k, version));
    ASSERT_TRUE(apply_committed_rows(st, std::move(rows)).has_value());
  }
  const TableFacts before = table_source_facts(st.active);
  const auto rows_before = st.row_counters;
  std::vector<StorageRow> batch;
  // Index 2000006 is twice 1000003, so from the seventh row on the batch repeats the keys of index
  // 0 onwards. They are accepted as new versions of those keys.
  for (std::size_t k = 0; k < 100; ++k) batch.push_back(row(2000000 + k, version));
  batch[60] = row(5, 1);  // already in the table
  auto refused = apply_committed_rows(st, batch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().get_if<BranchRuntimeError::TableRuntime>());
  EXPECT_EQ(table_source_facts(st.active), before);
  EXPECT_EQ(st.row_counters, rows_before);
  EXPECT_EQ(st.max_commit_version, version - 1);
  // With the bad row replaced the same batch must go in whole. Had any of the sixty rows before it
  // stayed behind, its key and version would now clash.
  batch[60] = row(2000060, version);
  ASSERT_TRUE(apply_committed_rows(st, batch).has_value());
  EXPECT_EQ(table_source_facts(st.active).row_count, before.row_count + 100);
}

// A one-row commit takes its own road into the table (no batch checks, a
// reused key buffer). Row by row it must leave exactly the state the same
// rows leave as one batch, and a refused row must change nothing.
TEST(ApplyRows, OneRowCommitsLeaveWhatTheSameRowsLeaveAsABatch) {
  // Live rows expire 1000 after their timestamp and tombstones have expiry 0, so the comparison of
  // stored rows covers this field with different values as well.
  auto row = [&](std::string_view k, std::uint64_t v, std::uint64_t ts, bool tomb = false, std::string value = "") {
    StorageRow r;
    r.key = pkey(branch(1), k);
    r.commit_version = v;
    r.timestamp = ts;
    r.is_tombstone = tomb;
    r.value.assign(value.begin(), value.end());
    r.expiry = tomb ? 0 : ts + 1000;
    return r;
  };
  // Versions rise from row to row, so the rows can also be committed one at a time. The key with a
  // zero byte needs its length given, or it would end after "a"; it sorts between the keys "a" and
  // "b".
  const std::vector<StorageRow> rows = {
      row("b", 3, 30, false, "one"), row("a", 4, 40, false, "two"), row(std::string("a\0z", 3), 5, 41),
      row("b", 6, 60, true),         row("b", 7, 75, false, "back"), row("a", 9, 90, false, std::string(300, 'x')),
  };
  BranchState single = new_branch_state(branch(1), {});
  BranchState batch = new_branch_state(branch(1), {});
  mark_empty_timeline_index_complete(single);
  mark_empty_timeline_index_complete(batch);
  for (const StorageRow& r : rows) ASSERT_TRUE(apply_committed_rows(single, {r}).has_value());
  ASSERT_TRUE(apply_committed_rows(batch, rows).has_value());

  // Compares the stored rows one by one, with internal keys and charged sizes, because equal
  // totals could hide rows that differ. The size check comes first and leaves the lambda, so the
  // loop cannot run past the shorter list.
  auto same_state = [](const BranchState& x, const BranchState& y) {
    EXPECT_EQ(table_source_facts(x.active), table_source_facts(y.active));
    const auto xr = mutable_table_rows(x.active);
    const auto yr = mutable_table_rows(y.active);
    ASSERT_EQ(xr.size(), yr.size());
    for (std::size_t i = 0; i < xr.size(); ++i) {
      EXPECT_EQ(xr[i].internal_key, yr[i].internal_key) << i;
      EXPECT_EQ(xr[i].row, yr[i].row) << i;
      EXPECT_EQ(xr[i].charged_size, yr[i].charged_size) << i;
    }
    EXPECT_EQ(x.max_commit_version, y.max_commit_version);
    EXPECT_EQ(x.timestamp_min, y.timestamp_min);
    EXPECT_EQ(x.timestamp_max, y.timestamp_max);
    EXPECT_EQ(x.row_counters, y.row_counters);
    EXPECT_EQ(timeline_index_entries(*x.timeline, std::nullopt), timeline_index_entries(*y.timeline, std::nullopt));
  };
  same_state(single, batch);
  EXPECT_EQ(single.timeline->size(), rows.size());
  EXPECT_EQ(single.row_counters[1], 1u);

  // The same key at a version it already holds: refused, nothing moves.
  const TableFacts before = table_source_facts(single.active);
  // Same key and version as the last row but another value, so overwriting it would show up in the
  // comparison with the batch state, which is not touched here.
  auto refused = apply_committed_rows(single, {row("a", 9, 90, false, "again")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().get_if<BranchRuntimeError::TableRuntime>());
  EXPECT_EQ(table_source_facts(single.active), before);
  same_state(single, batch);

  // Every version reads back at its own point in time.
  auto value_at = [&](std::string_view k, std::uint64_t version) -> std::optional<std::string> {
    // Keeps the two ways of finding nothing apart: no row at or before the version gives nullopt,
    // a tombstone gives a marker text.
    PointLookupRequest probe = new_point_lookup_request(pkey(branch(1), k), version, std::nullopt);
    auto hit = mutable_table_point_lookup(single.active, probe);
    if (!hit.row) return std::nullopt;
    if (hit.row->is_tombstone) return std::string("<deleted>");
    return std::string(hit.row->value.begin(), hit.row->value.end());
  };
  EXPECT_EQ(value_at("b", 2), std::nullopt);
  // b has rows at 3, 6 and 7. Version 5 therefore finds the one from 3, version 6 the tombstone,
  // version 100 the one from 7, and version 2 none.
  EXPECT_EQ(value_at("b", 5), "one");
  EXPECT_EQ(value_at("b", 6), "<deleted>");
  EXPECT_EQ(value_at("b", 100), "back");
  EXPECT_EQ(value_at("a", 8), "two");
  EXPECT_EQ(value_at("a", 9), std::string(300, 'x'));
  EXPECT_EQ(value_at(std::string("a\0z", 3), 5), "");
}

// Follows the active table through reaching its size limit with room in the frozen list, and then
// with none.
TEST(ApplyRows, RotationAtTheThresholdAndAtTheFrozenLimit) {
  BranchRuntimeConfig config;
  config.max_frozen_tables = 1;
  BranchState st = new_branch_state(branch(1), config);
  StorageRow r;
  r.key = pkey(branch(1), "k");
  r.commit_version = 1;
  // The charge is measured on the row itself, so the threshold below is met exactly. The first row
  // rotating shows that reaching the limit is enough and passing it is not needed.
  const std::uint64_t charge = keyed_row(r).charged_size;
  st.config.active_rotation_bytes = charge;  // exactly one row reaches the threshold
  auto one = apply_committed_rows(st, {r});
  EXPECT_EQ(one->active_rows, 0u);
  EXPECT_EQ(st.frozen.size(), 1u);
  EXPECT_EQ(st.frozen_byte_total, charge);
  r.commit_version = 2;
  auto two = apply_committed_rows(st, {r});
  EXPECT_EQ(two->active_rows, 1u);  // the frozen list is full: the active table keeps growing
  EXPECT_EQ(rotate_active_table(st).frozen_limit_reached, true);
  BranchState empty = new_branch_state(branch(1), config);
  auto nothing = rotate_active_table(empty);
  // With no rows there is nothing to freeze. That must not be reported as a full frozen list,
  // which a caller would answer by waiting for a flush.
  EXPECT_FALSE(nothing.rotated);
  EXPECT_FALSE(nothing.frozen_limit_reached);
}

}  // namespace
}  // namespace velmor::storage
