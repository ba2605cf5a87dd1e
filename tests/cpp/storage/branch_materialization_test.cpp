/*
 * Checks forks that share the parent's tables as an inherited layer, the rewriting of such a layer
 * into tables the child owns, and the reference counts that keep shared tables from being
 * released. A plan turns the layer's rows into output tables, which are built in memory or
 * published to a backend. Installing them puts them among the child's levels and removes the
 * layer. Most tests start from ForkedFixture and compare what the child reads before and after a
 * step, because none of this may change a visible value. Refusals are checked together with the
 * state they must leave alone.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "branch_test_support.h"
#include "storage/branch/copy_on_write_fork.h"
#include "storage/branch/materialization.h"
#include "storage/branch/table_references.h"
#include "storage/backend/memory_backend.h"
#include "storage/compaction/rewrite_publication.h"
#include "storage/table/table_builder.h"
#include "storage/table/row_rewrite.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// Moves every row of the branch's active table into a new level-0 table, as
// a flush does.
void flush_to_level(TestStore& s, const BranchId& b, const std::string& identity) {
  std::lock_guard g(s.mutex());
  BranchState& state = *find_registry_entry(s.registry(), b)->state;
  std::vector<KeyedRow> rows = mutable_table_rows(state.active);
  // An empty table would be a mistake in the calling test; the assertion leaves this function, not
  // the test.
  ASSERT_FALSE(rows.empty());
  if (state.levels.empty()) state.levels.edit().resize(1);
  // Level 0 is kept newest first, so the new table goes to the front. After flushing t-1 and then
  // t-2, index 0 is t-2 and index 1 is t-1, which later tests rely on when they pick tables by
  // position.
  state.levels.edit()[0].insert(state.levels.edit()[0].begin(), memory_table_descriptor(0, bytes_of(identity), b, std::move(rows)));
  // The rows were taken out above. Leaving the old active table in place would keep them in memory
  // and in the level at once.
  state.active = new_mutable_table();
}

// Makes the callback a fork uses for source rows not yet in a level table. It captures both ids by
// value, because the returned function outlives this call, and it turns the rows into at most one
// table.
ForkFlushHook slice_hook(const BranchId& source, const BranchId& child) {
  return [source, child](std::vector<KeyedRow> rows, std::uint64_t v) -> std::expected<std::vector<TableDescriptor>, LifecycleError> {
    auto t = build_fork_unsealed_slice_table(source, child, v, std::move(rows));
    if (!t) return std::unexpected(t.error());
    std::vector<TableDescriptor> out;
    // The result is an optional inside an expected: no rows means success without a table, so the
    // list stays empty and the fork adds nothing to the layer.
    if (*t) out.push_back(std::move(**t));
    return out;
  };
}

// The hook decides the kind of fork when the source has rows in memory. With it those rows become
// a table that the layer can include; with an empty hook the fork falls back to copying.
std::expected<ForkOutcome, LifecycleError> fork_with_hook(TestStore& s, const BranchId& from, const BranchId& to,
                                                std::uint64_t version, bool hook) {
  std::lock_guard g(s.mutex());
  auto quiesce = begin_commit_quiesce(s.guards());
  EXPECT_TRUE(quiesce.has_value());
  return fork_branch(s.registry(), from, to, 1, version, 0, std::nullopt, hook ? slice_hook(from, to) : ForkFlushHook{});
}

// Gives direct access to the registry's state, so tests can edit it in place. The branch must
// exist and hold a state, because both pointers are followed unchecked.
BranchState& state_of(TestStore& s, const BranchId& b) { return *find_registry_entry(s.registry(), b)->state; }

// Builds a request that fits the given layer as it stands now. The handle repeats the layer's
// source and fork version, which lets the callee notice that the index has come to mean another
// layer.
MaterializationRequest request_for(const BranchState& state, std::uint64_t layer = 0) {
  MaterializationRequest r;
  r.branch_id = state.branch_id;
  r.layer_index = layer;
  r.output_identity_prefix = "m1";
  // Once the layer is gone there is nothing to copy these from, so the request is left without a
  // handle. A test that repeats a finished request has to fill it in by hand.
  if (layer < state.inherited.size()) {
    r.handle = MaterializationHandle{state.branch_id, state.inherited[layer].source_branch,
                                     state.inherited[layer].fork_version, layer};
  }
  return r;
}

std::string reason(const BranchRuntimeError& e) { return e.message(); }

// What a reader of the child sees: every key at the head and at each version.
std::vector<std::string> child_reads(TestStore& s, const BranchId& child, std::uint64_t upto) {
  std::vector<std::string> seen;
  // Round 0 reads the head and round v reads version v, so the value for the key at position j
  // sits at v * 5 + j. For instance, index 1 is b at the head.
  for (std::uint64_t v = 0; v <= upto; ++v) {
    for (const char* k : {"a", "b", "c", "d", "e"}) {
      const ReadTarget t = v == 0 ? ReadTarget::latest() : ReadTarget::at_version(v);
      // Deleted keys and keys not written yet both give "-".
      seen.push_back(s.get(child, k, t).value_or("-"));
    }
  }
  return seen;
}

// A parent with flushed history (v1..v3 in level tables) and one unflushed
// commit (v4), forked at v4.
struct ForkedFixture {
  // The store is declared before the ids, because members are initialised in this order and the
  // parent comes out of the store.
  TestStore s;
  BranchId parent = s.seeded();
  BranchId child = branch(2);
  // Leaves the parent with t-1 holding v1 and v2, t-2 holding v3, and d at v4 in memory. That last
  // row is what makes the two kinds of fork differ: a table of its own with the hook, a full copy
  // without.
  ForkedFixture(bool hook = true) {
    s.must_commit(parent, {put("a", "a1"), put("b", "b1")}, 100);  // v1
    s.must_commit(parent, {put("a", "a2"), del("b")}, 200);        // v2
    flush_to_level(s, parent, "t-1");
    s.must_commit(parent, {put("c", "c3")}, 300);                  // v3
    flush_to_level(s, parent, "t-2");
    s.must_commit(parent, {put("d", "d4")}, 400);                  // v4, still in memory
    auto forked = fork_with_hook(s, parent, child, 4, hook);
    EXPECT_TRUE(forked.has_value()) << forked.error().message();
  }
};

// The values child_reads gives for a fork at v4, up to version 4. The first row equals the last
// because v4 is the head, and the last column stays empty because e is not written before the
// fork.
const std::vector<std::string> kForkTimeReads = {
    // head, then versions 1..4 for keys a..e
    "a2", "-", "c3", "d4", "-",  //
    "a1", "b1", "-", "-", "-",   //
    "a2", "-", "-", "-", "-",    //
    "a2", "-", "c3", "-", "-",   //
    "a2", "-", "c3", "d4", "-",
};

TEST(BranchForkLayer, ForkAttachesOneLayerOverTheSourceTablesAndTheUnflushedSlice) {
  ForkedFixture f;
  const BranchState& child = state_of(f.s, f.child);
  ASSERT_EQ(child.inherited.size(), 1u);
  // One fork adds one layer, whatever the number of tables in it, and records where it came from
  // and up to which version it may be read.
  EXPECT_EQ(child.inherited[0].source_branch, f.parent);
  EXPECT_EQ(child.inherited[0].fork_version, 4u);
  // The parent's two tables and, newest first, the slice of its rows still
  // in memory at the fork; the child owns nothing.
  ASSERT_EQ(level_table_count(child.inherited[0].levels), 3u);
  EXPECT_EQ(level_table_count(child.levels), 0u);
  // The layer shares the parent's tables; no row of them was copied.
  EXPECT_EQ(child.inherited[0].levels[0][1].source.get(), state_of(f.s, f.parent).levels[0][0].source.get());
  // The slice was built from the parent's rows, so it is marked as the parent's table even though
  // it was made for the child.
  EXPECT_EQ(child.inherited[0].levels[0][0].source_branch, f.parent);
  const std::string identity = text(child.inherited[0].levels[0][0].identity);
  // The name carries the parent and the fork version 4. Of the part at the end only the length of
  // 16 characters is fixed here, not the text.
  EXPECT_EQ(identity.rfind("fork-" + f.parent.to_string() + "-4-1-", 0), 0u) << identity;
  EXPECT_EQ(identity.size(), ("fork-" + f.parent.to_string() + "-4-1-").size() + 16);
  EXPECT_EQ(child_reads(f.s, f.child, 4), kForkTimeReads);

  // Without the hook a source with rows in memory is copied.
  ForkedFixture copied(false);
  // The copied child must read exactly like the layered one; the missing layer shows that it
  // really took the other way.
  EXPECT_TRUE(state_of(copied.s, copied.child).inherited.empty());
  EXPECT_EQ(child_reads(copied.s, copied.child, 4), kForkTimeReads);
}

TEST(BranchForkLayer, CopyOnWriteForkTakesOnlyTablesAtOrBeforeTheForkVersionAndItsRefusals) {
  ForkedFixture f;
  // Works on a clone, so that the floor set here stays out of the fixture's registry.
  BranchState parent = clone_branch_state(state_of(f.s, f.parent));
  parent.retained_floor = 2;
  // t-1 holds v1..v2, t-2 holds v3: at v2 only t-1 is the child's to read.
  auto at2 = build_copy_on_write_fork(parent, branch(7), 2);
  ASSERT_TRUE(at2) << reason(at2.error());
  EXPECT_EQ(at2->attached_layer_count, 1u);
  EXPECT_EQ(at2->inherited_table_count, 1u);
  ASSERT_EQ(at2->child.inherited.size(), 1u);
  EXPECT_EQ(at2->child.inherited[0].levels.size(), parent.levels.size()) << "one list per source level";
  EXPECT_EQ(text(at2->child.inherited[0].levels[0][0].identity), "t-1");
  // Versions below the source's floor may have lost rows, so the child must not claim to reach
  // further back than its source does.
  EXPECT_EQ(at2->child.retained_floor, std::optional<std::uint64_t>(2)) << "the source's floor";
  EXPECT_EQ(at2->child.max_commit_version, std::optional<std::uint64_t>(2));
  EXPECT_TRUE(at2->child.levels.empty() || level_table_count(at2->child.levels) == 0);

  struct Case {
    const BranchState* source;
    BranchId child;
    std::uint64_t version;
    std::string text;
  };
  // The fixture's child already reads through a layer, which makes it unfit as a source for this
  // builder. The builder is called directly, so version 0 is an error here, whereas fork_branch
  // answers it with an empty child.
  const BranchState& forked = state_of(f.s, f.child);
  const Case cases[] = {
      {&parent, f.parent, 4, "fork source and destination branches must differ"},
      {&forked, branch(8), 4, "copy-on-write historical fork requires a source with no inherited layers"},
      {&parent, branch(8), 0, "fork source must contain at least one retained row at or before the fork version"},
  };
  for (const Case& c : cases) {
    auto refused = build_copy_on_write_fork(*c.source, c.child, c.version);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_NE(reason(refused.error()).find(c.text), std::string::npos) << reason(refused.error());
  }
}

// A table source that counts the cursors opened on it: the rows a reader
// walks, as against the facts it takes from the table's descriptor.
class CountingSource final : public TableSource {
 public:
  // Wraps a source and passes everything on to it, so the fork behaves as with the plain table and
  // the count is the one thing added.
  explicit CountingSource(TableSourcePtr inner) : inner_(std::move(inner)) {}
  std::expected<std::optional<StorageRow>, TableRuntimeError> point_read(const PointLookupRequest& r) const override {
    return inner_->point_read(r);
  }
  std::expected<std::vector<KeyedRow>, TableRuntimeError> key_versions(BytesView k) const override {
    return inner_->key_versions(k);
  }
  TableRowCursorPtr open_cursor(std::optional<ScanRange> range) const override {
    // The interface's method is const, which is why the counter is mutable. Point reads and
    // row_count are forwarded uncounted.
    ++cursors;
    return inner_->open_cursor(std::move(range));
  }
  std::uint64_t row_count() const override { return inner_->row_count(); }
  mutable int cursors = 0;

 private:
  TableSourcePtr inner_;
};

// The child's facts are those of the rows at or before the fork version. A
// table wholly at or before it gives them from its descriptor unread; only a
// table the fork version cuts through is walked, so a fork of a branch with
// many tables costs their count, not their rows.
TEST(BranchForkLayer, CopyOnWriteForkReadsOnlyTheTablesItsVersionCutsThrough) {
  TestStore s;
  const BranchId parent = s.seeded();
  s.must_commit(parent, {put("a", "a1")}, 100);  // v1
  s.must_commit(parent, {put("b", "b2")}, 200);  // v2
  flush_to_level(s, parent, "t-old");
  s.must_commit(parent, {put("c", "c3")}, 300);  // v3
  s.must_commit(parent, {put("d", "d4")}, 400);  // v4
  flush_to_level(s, parent, "t-new");
  // The sources are wrapped in a clone's descriptors, and the registry's own tables stay as they
  // were.
  BranchState source = clone_branch_state(state_of(s, parent));
  // The map holds plain pointers. The wrappers are owned by the descriptors in the cloned state,
  // which therefore has to live as long as the map is used.
  std::map<std::string, CountingSource*> counted;
  for (auto& level : source.levels.edit()) {
    for (TableDescriptor& t : level) {
      auto wrapped = std::make_shared<CountingSource>(t.source);
      counted[text(t.identity)] = wrapped.get();
      t.source = wrapped;
    }
  }
  ASSERT_EQ(counted.size(), 2u);

  // The expected cursor counts for the two tables, then the facts the child must report, then how
  // many tables it inherits.
  struct Case {
    std::uint64_t version;
    int old_reads, new_reads;
    std::uint64_t max_version, ts_min, ts_max;
    std::uint64_t tables;
  };
  const Case cases[] = {
      {2, 0, 0, 2, 100, 200, 1},  // t-new starts above: left out
      {3, 0, 1, 3, 100, 300, 2},  // t-new cut at v3: only its v3 row counts
      {4, 0, 0, 4, 100, 400, 2},  // both whole
  };
  for (const Case& c : cases) {
    // The counters add up over calls, so they go back to zero before each fork.
    for (auto& [name, src] : counted) src->cursors = 0;
    auto fork = build_copy_on_write_fork(source, branch(7), c.version);
    ASSERT_TRUE(fork) << reason(fork.error());
    EXPECT_EQ(counted["t-old"]->cursors, c.old_reads) << "at v" << c.version;
    EXPECT_EQ(counted["t-new"]->cursors, c.new_reads) << "at v" << c.version;
    EXPECT_EQ(fork->inherited_table_count, c.tables) << "at v" << c.version;
    // The cut at v3 is the telling case. The descriptor of t-new covers v3 and v4 with times 300
    // and 400, so taking it unread would give the child version 4 and time 400 in place of 3 and
    // 300.
    EXPECT_EQ(fork->child.max_commit_version, std::optional<std::uint64_t>(c.max_version)) << "at v" << c.version;
    EXPECT_EQ(fork->child.timestamp_min, std::optional<std::uint64_t>(c.ts_min)) << "at v" << c.version;
    EXPECT_EQ(fork->child.timestamp_max, std::optional<std::uint64_t>(c.ts_max)) << "at v" << c.version;
  }
}

TEST(BranchForkLayer, SliceDigestAndIdentity) {
  const Bytes k1 = bytes_of("k1");
  // One row hashes its key twice with 0x1f between.
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Recomputes the digest over the five bytes k, 1, 0x1f, k, 1. Each byte is first mixed in by
  // exclusive or and then multiplied, with the product wrapping at 64 bits; swapping the two steps
  // gives another value.
  for (std::uint8_t c : bytes_of("k1\x1f" "k1")) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  EXPECT_EQ(fork_slice_digest(k1, k1), h);
  EXPECT_NE(fork_slice_digest(k1, bytes_of("k2")), h);
  // No rows is not an error: the call succeeds and holds no table, which the fork hook depends on.
  auto none = build_fork_unsealed_slice_table(branch(1), branch(2), 7, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Materializing must be invisible to readers. Both branches have moved on since the fork, so the
// test also catches parent rows newer than the fork slipping into the child.
TEST(BranchMaterialization, ReadsAreTheSameBeforeAndAfterWhileTheParentMovesOn) {
  ForkedFixture f;
  // The parent keeps writing and flushing after the fork.
  f.s.must_commit(f.parent, {put("a", "a5"), put("e", "e5")}, 500);  // v5
  flush_to_level(f.s, f.parent, "t-3");
  f.s.must_commit(f.child, {put("b", "child6")}, 600);  // v6 on the child
  // Read through the layer while it is still there: the head and versions 1 to 6, for five keys
  // each.
  std::vector<std::string> before = child_reads(f.s, f.child, 6);
  EXPECT_EQ(before[1], "child6");
  EXPECT_EQ(before[0], "a2");

  BranchState& child = state_of(f.s, f.child);
  // Plans, builds and installs in one call, changing the state it is given.
  auto outcome = prepare_materialization(child, request_for(child));
  ASSERT_TRUE(outcome) << reason(outcome.error());
  EXPECT_EQ(outcome->kind, MaterializationOutcome::Kind::Installed);
  EXPECT_TRUE(child.inherited.empty());
  // a1 a2 b1 b(del) c3 d4: six rows at or below the fork version (d4 from
  // the slice); the parent's v5 rows were not in the layer's tables at fork
  // time.
  EXPECT_EQ(outcome->rows_materialized, 6u);
  EXPECT_EQ(outcome->new_tables, 1u);
  // The name is the request's prefix, the layer index and the table's number within the layer. A
  // repeated request can find its earlier outputs by this pattern.
  EXPECT_EQ(text(outcome->installed[0].identity), "m1-layer-0-table-0");
  ASSERT_TRUE(outcome->installed[0].materialized.has_value());
  // The table remembers which source and fork version its rows came from, although it now belongs
  // to the child.
  EXPECT_EQ(outcome->installed[0].materialized->source_branch, f.parent);
  EXPECT_EQ(outcome->installed[0].materialized->fork_version, 4u);
  EXPECT_EQ(child_reads(f.s, f.child, 6), before);
  EXPECT_EQ(f.s.get(f.parent, "a"), "a5");

  // The same request again: the layer is gone and its outputs are there.
  MaterializationRequest again = request_for(child);
  // The layer is gone, so request_for gave no handle. Filled in by hand, it says which finished
  // work is meant: parent's layer at fork version 4.
  again.handle = MaterializationHandle{f.child, f.parent, 4, 0};
  auto repeat = prepare_materialization(child, again);
  ASSERT_TRUE(repeat) << reason(repeat.error());
  // A repeat after success, for instance by a caller that missed the first answer, reports the
  // same six rows and installs nothing twice.
  EXPECT_EQ(repeat->kind, MaterializationOutcome::Kind::NothingToInstall);
  EXPECT_EQ(repeat->rows_materialized, 6u);
  // Without the handle the request cannot be tied to the finished work, so it is just an index
  // with no layer behind it.
  again.handle.reset();
  auto gone = prepare_materialization(child, again);
  ASSERT_FALSE(gone);
  EXPECT_NE(reason(gone.error()).find("materialization layer index must exist"), std::string::npos);
}

// One row more than a table may hold, which gives a full table and one with a single row. Reading
// the last key proves that the second table is in place and searched.
TEST(BranchMaterialization, LargeLayerSplitsIntoTablesOfAtMost4096Rows) {
  TestStore s;
  const BranchId parent = s.seeded();
  std::uint64_t version = 0;
  for (int start = 0; start < 4097; start += 500) {
    std::vector<Op> ops;
    // The first eight commits put 500 keys each and the ninth the remaining 97. Adding 100000
    // gives all numbers six digits, so their order as text is their order as numbers.
    for (int i = start; i < std::min(4097, start + 500); ++i) ops.push_back(put("k" + std::to_string(100000 + i), "v"));
    version = s.must_commit(parent, ops, 100 + start).commit_version->value;
  }
  // Flushed before the fork, so the layer consists of this one table and no slice joins it.
  flush_to_level(s, parent, "big");
  ASSERT_TRUE(fork_with_hook(s, parent, branch(2), version, true));
  BranchState& child = state_of(s, branch(2));
  ASSERT_EQ(child.inherited.size(), 1u);
  auto outcome = prepare_materialization(child, request_for(child));
  ASSERT_TRUE(outcome) << reason(outcome.error());
  ASSERT_EQ(outcome->installed.size(), 2u);
  EXPECT_EQ(outcome->installed[0].row_count, 4096u);
  EXPECT_EQ(outcome->installed[1].row_count, 1u);
  EXPECT_EQ(text(outcome->installed[1].identity), "m1-layer-0-table-1");
  EXPECT_EQ(s.get(branch(2), "k104096"), "v");
}

// The size cut, case by case: rows of named keys with the charged sizes
// given (newest version first within a key), and the row counts of the
// outputs they are cut into.
TEST(MaterializationOutputCut, CutsBeforeKeysAndInsideALongHistory) {
  struct Row {
    std::string key;
    std::uint64_t charged;
  };
  struct Case {
    std::string name;
    // The limits of one case: the most rows in an output, and the charged bytes at which an output
    // should close. A target of 0 turns the byte limit off.
    std::size_t max_rows;
    std::uint64_t target;
    std::vector<Row> rows;
    // With target 10000 and rows of 9000, 9000 and 9000 for a and 1000 for b, two rows of a make
    // 18000. A third would make 27000, past twice the target, so the cut falls inside a. The third
    // row and b then share an output of 10000, which gives 2 and 2.
    std::vector<std::size_t> outputs;
  };
  // An output may grow past the target to keep a key together: 6000 for a and 5000 for b stay in
  // one output of 11000, and c starts the next. In the case with three rows of b, these alone
  // weigh 11000, so a is closed off first and b gets its own output.
  const std::vector<Case> cases = {
      {"no target: one output", 4096, 0, {{"a", 50000}, {"b", 50000}, {"c", 50000}}, {3}},
      {"row limit alone", 2, 0, {{"a", 3000}, {"b", 3000}, {"c", 3000}, {"d", 3000}, {"e", 3000}}, {2, 2, 1}},
      {"an output at the target closes before the next key", 4096, 10000, {{"a", 6000}, {"b", 5000}, {"c", 1000}}, {2, 1}},
      {"a key reaching the target goes on alone",
       4096,
       10000,
       {{"a", 3000}, {"b", 4000}, {"b", 4000}, {"b", 3000}, {"c", 1000}},
       {1, 3, 1}},
      {"a first version at the target goes on alone", 4096, 10000, {{"a", 3000}, {"b", 12000}, {"c", 1000}}, {1, 1, 1}},
      {"one key's output is cut before it passes twice the target",
       4096,
       10000,
       {{"a", 9000}, {"a", 9000}, {"a", 9000}, {"b", 1000}},
       {2, 2}},
      {"a row larger than twice the target stands alone", 4096, 10000, {{"a", 25000}, {"a", 1000}, {"b", 1000}}, {1, 2}},
  };
  const BranchId b = branch(1);
  for (const Case& c : cases) {
    // A new cut for each case, since it carries sums from row to row.
    MaterializationOutputCut cut(c.max_rows, c.target);
    std::vector<std::size_t> outputs;
    std::size_t held = 0;
    // Counts down, so that several rows of one key come newest version first, the order in which
    // tables hold them.
    std::uint64_t version = 1000;
    for (const Row& r : c.rows) {
      StorageRow row{pkey(b, r.key), {}, version--, 1, 0, false};
      // Measured with an empty value. The charge is key bytes, a fixed overhead and value bytes,
      // so the value's length is whatever is left of the wanted charge. The assertion after it
      // keeps that unsigned subtraction from wrapping.
      const std::uint64_t key_bytes = keyed_row(row).internal_key.size();
      ASSERT_GT(r.charged, key_bytes + kRowChargeOverhead) << c.name;
      row.value = Bytes(r.charged - key_bytes - kRowChargeOverhead, 'v');
      const KeyedRow keyed = keyed_row(std::move(row));
      ASSERT_EQ(keyed.charged_size, r.charged) << c.name;
      // The cut is asked before the row joins, and answers how many of the oldest held rows to
      // close, with 0 for none. This can be fewer than are held: that b outgrows the target shows
      // only once some of its rows are held, and then a alone is closed.
      if (const std::size_t close = cut.admit(keyed, held); close > 0) {
        outputs.push_back(close);
        held -= close;
      }
      ++held;
    }
    // No row follows to trigger a close, so what is still held forms the last output.
    outputs.push_back(held);
    EXPECT_EQ(outputs, c.outputs) << c.name;
  }
}

// A layer larger than the byte target is cut into several tables, each under
// twice the target, holding the same rows in the same order as the uncut
// plan; the fork reads the same through them at every version.
TEST(BranchMaterialization, AByteTargetCutsTheLayerAndReadsStayTheSame) {
  // Four rounds of five keys give v1 to v4, and twelve more commits to c give v5 to v16. Key c
  // thus has 16 rows of more than 200 bytes, over 3200 in all. That is more than twice the target
  // of 1500, so its history has to be split between tables.
  TestStore s;
  const BranchId parent = s.seeded();
  const std::string value(200, 'x');
  std::uint64_t version = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<Op> ops;
    for (const char* k : {"a", "b", "c", "d", "e"}) ops.push_back(put(k, std::string(k) + std::to_string(round) + value));
    version = s.must_commit(parent, ops, 100 + round).commit_version->value;
  }
  // One key with a long history of its own.
  for (int round = 0; round < 12; ++round) {
    version = s.must_commit(parent, {put("c", "c-hot" + std::to_string(round) + value)}, 200 + round).commit_version->value;
  }
  flush_to_level(s, parent, "t-1");
  const BranchId child = branch(2);
  ASSERT_TRUE(fork_with_hook(s, parent, child, version, true));
  BranchState& state = state_of(s, child);
  const std::vector<std::string> before = child_reads(s, child, version);

  const std::uint64_t target = 1500;
  MaterializationRequest whole = request_for(state);
  MaterializationRequest cut = whole;
  cut.output_target_bytes = target;
  // Planning leaves the state alone, so both plans see the same layer. Installing comes last
  // because it removes the layer.
  auto uncut = plan_materialization(state, whole);
  auto planned = plan_materialization(state, cut);
  ASSERT_TRUE(uncut && *uncut && planned && *planned);
  // Without a target only the row limit counts, and 32 rows are far below it, so this one output
  // serves as the reference.
  ASSERT_EQ((*uncut)->outputs.size(), 1u);
  const std::vector<MaterializationOutputTable>& outputs = (*planned)->outputs;
  ASSERT_GE(outputs.size(), 4u);
  std::vector<KeyedRow> rows;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(text(outputs[i].identity), "m1-layer-0-table-" + std::to_string(i));
    std::uint64_t bytes = 0;
    for (const KeyedRow& r : outputs[i].rows) bytes += r.charged_size;
    EXPECT_LT(bytes, 2 * target) << i;
    // Joined in table order, the cut outputs must repeat the uncut one row by row, which rules out
    // lost, doubled and reordered rows at the cuts.
    rows.insert(rows.end(), outputs[i].rows.begin(), outputs[i].rows.end());
  }
  const std::vector<KeyedRow>& expected = (*uncut)->outputs[0].rows;
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].internal_key, expected[i].internal_key) << i;
    EXPECT_EQ(rows[i].row, expected[i].row) << i;
  }

  auto installed = prepare_materialization(state, cut);
  ASSERT_TRUE(installed) << reason(installed.error());
  EXPECT_EQ(installed->installed.size(), outputs.size());
  EXPECT_TRUE(state.inherited.empty());
  EXPECT_EQ(child_reads(s, child, version), before);
}

// Each case spoils one field of a request that would otherwise succeed, and then checks that the
// layer and its three tables are still there.
TEST(BranchMaterialization, RequestRefusalsLeaveTheStateUnchanged) {
  ForkedFixture f;
  BranchState& child = state_of(f.s, f.child);
  struct Case {
    std::string name;
    std::function<void(MaterializationRequest&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"other branch", [&](MaterializationRequest& r) { r.branch_id = branch(9); },
       "materialization request branch id must match branch state"},
      {"handle of another source", [&](MaterializationRequest& r) { r.handle->layer_source = branch(9); },
       "materialization request source identity must match target layer"},
      {"handle of another fork version", [&](MaterializationRequest& r) { r.handle->layer_fork_version = 3; },
       "materialization request source identity must match target layer"},
      {"index beyond the layers, no outputs", [&](MaterializationRequest& r) { r.layer_index = 2; },
       "materialization layer index must exist"},
      {"empty prefix", [&](MaterializationRequest& r) { r.output_identity_prefix.clear(); }, "must not be empty"},
      {"prefix with a slash", [&](MaterializationRequest& r) { r.output_identity_prefix = "a/b"; },
       "must be an opaque single component"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one case's change does not carry over into the next.
    MaterializationRequest r = request_for(child);
    c.change(r);
    auto out = prepare_materialization(child, r);
    ASSERT_FALSE(out) << c.name;
    EXPECT_NE(reason(out.error()).find(c.text), std::string::npos) << c.name << ": " << reason(out.error());
    EXPECT_EQ(child.inherited.size(), 1u) << c.name;
    EXPECT_EQ(level_table_count(child.inherited[0].levels), 3u) << c.name;
  }
  // Set by hand. A layer marked unavailable must refuse both the whole operation and the plain
  // lookup of the layer.
  child.inherited[0].status = InheritedLayerStatus::Unavailable;
  auto unavailable = prepare_materialization(child, request_for(child));
  ASSERT_FALSE(unavailable);
  EXPECT_NE(reason(unavailable.error()).find("unavailable inherited layers cannot be materialized"), std::string::npos);
  auto target = materialization_layer(child, 0);
  EXPECT_FALSE(target);
  // Put back so that the closing read goes through the layer again and can show that its rows are
  // unharmed.
  child.inherited[0].status = InheritedLayerStatus::Active;
  EXPECT_EQ(child_reads(f.s, f.child, 4), kForkTimeReads);
}

// The durable publication of a materialization: the stored replacement is
// checked against what the catalog copy records of each object (a recorded
// size or block count that is not the object's names every object as an
// orphan and changes nothing), installs with status 2, and a second
// publication for the layer that is now gone answers status 5.
TEST(BranchMaterialization, PublicationChecksTheRecordedObjectsAndAnswersItsStatus) {
  ForkedFixture f;
  BranchState& child = state_of(f.s, f.child);
  const MaterializationRequest request = request_for(child);
  auto planned = plan_materialization(child, request);
  ASSERT_TRUE(planned && *planned);
  // A copy of the plan, since the same one is used for both refusals, the install and the repeat.
  const PreparedMaterialization prepared = **planned;
  BackendHandle backend = new_appending_memory_backend();
  const RewriteTableSource source{backend, nullptr};
  const RewriteProvenance provenance{f.parent, 4};
  std::vector<MaterializationPublishedTable> stored;
  // Stores each planned output as a real table object first. Publication to the catalog comes
  // second, so a refusal there leaves objects behind that somebody must be told about.
  for (const MaterializationOutputTable& output : prepared.outputs) {
    TableBuilderOptions options;
    options.rows_per_block = 256;
    options.target_data_block_size = 16384;
    auto artifact = build_table_artifact(options, text(output.identity), output.rows);
    ASSERT_TRUE(artifact) << artifact.error().message();
    auto published = publish_rewrite_artifact(f.child, 0, source, *artifact, provenance, nullptr);
    ASSERT_TRUE(published) << published.error().message();
    // The provenance is set on the descriptor before it is moved into the list, to mark the table
    // as the layer's replacement.
    published->table.materialized = MaterializedProvenance{f.parent, 4};
    stored.push_back(MaterializationPublishedTable{std::move(*published), true});
  }
  ASSERT_FALSE(stored.empty());

  TableManifestCatalog catalog;
  // The plus signs turn the two lambdas into function pointers of one type, which the braced list
  // needs.
  for (const auto& change : {+[](PublishedTableObject& p) { p.byte_count += 1; },
                             +[](PublishedTableObject& p) { p.data_block_count += 1; }}) {
    // A copy for each case, so that one wrong count does not add to the other and the good list
    // remains for the install.
    std::vector<MaterializationPublishedTable> wrong = stored;
    change(wrong[0].output.published);
    auto refused = publish_materialization_output(child, catalog, request, prepared, std::move(wrong), *backend);
    ASSERT_FALSE(refused);
    const auto* orphaned = refused.error().get_if<LifecycleError::RewritePublicationOrphaned>();
    ASSERT_NE(orphaned, nullptr) << refused.error().message();
    // All stored objects are named, not just the one with the wrong count, because none of them
    // was taken up.
    EXPECT_EQ(orphaned->objects.size(), stored.size());
    EXPECT_EQ(orphaned->reason.view(), "table rewrite published replacement before materialization install failed");
    ASSERT_NE(orphaned->source, nullptr);
    EXPECT_NE(orphaned->source->message().find("branch-owned table descriptor facts must match reader facts"),
              std::string::npos)
        << orphaned->source->message();
    EXPECT_TRUE(catalog.identities.empty());
    EXPECT_EQ(child.inherited.size(), 1u);
  }

  // Succeeds with the same plan and objects as the refused tries, which shows that these left
  // neither the catalog nor the branch half changed.
  auto installed = publish_materialization_output(child, catalog, request, prepared, stored, *backend);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(static_cast<int>(installed->status), 2);
  EXPECT_FALSE(installed->publish);
  EXPECT_EQ(installed->output_objects.size(), stored.size());
  EXPECT_EQ(catalog.identities.size(), stored.size());
  EXPECT_TRUE(child.inherited.empty());
  EXPECT_EQ(child_reads(f.s, f.child, 4), kForkTimeReads);

  // The layer no longer exists, so the call ends with its own status and not an error, even with
  // no tables given.
  auto gone = publish_materialization_output(child, catalog, request, prepared, {}, *backend);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(static_cast<int>(gone->status), 5);
  EXPECT_TRUE(gone->output_objects.empty());
}

TEST(BranchMaterialization, InstallRefusesOutputsThatDoNotMatchAndLeavesTheStateUnchanged) {
  ForkedFixture f;
  BranchState& child = state_of(f.s, f.child);
  const MaterializationRequest request = request_for(child);
  auto planned = plan_materialization(child, request);
  ASSERT_TRUE(planned && *planned);
  const PreparedMaterialization prepared = **planned;
  // Turns a plan into the descriptors an install expects. Called on an altered plan, it gives
  // tables that agree with the alteration.
  auto tables = [&](const PreparedMaterialization& p) { return *materialization_output_tables(child, p, request); };

  // The change may touch the plan, the tables or both, which decides what check has to catch it.
  struct Case {
    std::string name;
    std::function<void(PreparedMaterialization& prepared, std::vector<TableDescriptor>& installed)> change;
    std::string text;
  };
  // Two different checks are aimed at. Tables that disagree with the plan fail the first. Dropping
  // a row from the plan and rebuilding the tables from it makes those two agree, so only a
  // comparison with the layer's present rows can refuse it.
  const std::vector<Case> cases = {
      {"a row's timestamp differs in the installed table",
       [&](PreparedMaterialization& p, std::vector<TableDescriptor>& installed) {
         PreparedMaterialization other = p;
         other.outputs[0].rows[0].row.timestamp += 1;
         installed = tables(other);
       },
       "materialization replacement tables must match prepared output"},
      {"installed at level 1",
       [&](PreparedMaterialization&, std::vector<TableDescriptor>& installed) { installed[0].level = 1; },
       "materialization replacement tables must match prepared output"},
      {"no tables for a prepared output",
       [&](PreparedMaterialization&, std::vector<TableDescriptor>& installed) { installed.clear(); },
       "materialization replacement tables must match prepared output"},
      {"outputs missing a row of the layer",
       [&](PreparedMaterialization& p, std::vector<TableDescriptor>& installed) {
         p.outputs[0].rows.pop_back();
         installed = tables(p);
       },
       "materialization candidate changed after output publication"},
      {"prepared for another layer source",
       [&](PreparedMaterialization& p, std::vector<TableDescriptor>&) { p.layer_source_branch = branch(9); },
       "prepared materialization output must match request"},
  };
  for (const Case& c : cases) {
    PreparedMaterialization p = prepared;
    std::vector<TableDescriptor> installed = tables(p);
    c.change(p, installed);
    auto out = install_materialization_output(child, request, p, std::move(installed));
    ASSERT_FALSE(out) << c.name;
    EXPECT_NE(reason(out.error()).find(c.text), std::string::npos) << c.name << ": " << reason(out.error());
    ASSERT_EQ(child.inherited.size(), 1u) << c.name;
    EXPECT_EQ(level_table_count(child.inherited[0].levels), 3u) << c.name;
  }
  // A layer whose rows changed since the plan (here: a table left it) is
  // refused as well.
  {
    // Takes t-1, the oldest table, off the end of the layer's level. The table count is lowered
    // along with it, so the layer stays consistent in itself and differs from the plan by its rows
    // alone.
    BranchState changed = clone_branch_state(child);
    changed.inherited[0].levels[0].pop_back();
    changed.inherited[0].descriptor_table_count -= 1;
    auto out = install_materialization_output(changed, request, prepared, tables(prepared));
    ASSERT_FALSE(out);
    EXPECT_NE(reason(out.error()).find("materialization candidate changed after output publication"),
              std::string::npos);
    EXPECT_EQ(changed.inherited.size(), 1u);
  }
  EXPECT_EQ(child_reads(f.s, f.child, 4), kForkTimeReads);
  // The untouched outputs install.
  auto ok = install_materialization_output(child, request, prepared, tables(prepared));
  ASSERT_TRUE(ok) << reason(ok.error());
  EXPECT_TRUE(child.inherited.empty());
  EXPECT_EQ(child_reads(f.s, f.child, 4), kForkTimeReads);
}

TEST(BranchMaterialization, RowsTheBranchAlreadyHoldsAreSkippedAndDivergentOnesRefused) {
  ForkedFixture f;
  BranchState& child = state_of(f.s, f.child);
  // An identical copy of the layer row a1 already among the branch's own
  // tables is skipped; the layer's other rows are produced.
  const BranchState& parent = state_of(f.s, f.parent);
  std::vector<KeyedRow> parent_rows;
  // The parent's level 0 is newest first, so index 1 is t-1. The cursor has to be rewound before
  // it stands on a row.
  auto cursor = open_table_cursor(*parent.levels[0][1].source, std::nullopt);  // t-1 (oldest)
  ASSERT_TRUE(cursor->rewind());
  for (; cursor->valid(); (void)cursor->advance()) parent_rows.push_back(*cursor->row());
  std::vector<KeyedRow> copies;
  for (const KeyedRow& r : parent_rows) {
    if (text(r.row.key.user_key) == "a" && r.row.commit_version == 1) {
      // The parent's row names the parent. It is rewritten to the child's id and keyed again,
      // because a table the child owns holds rows under the child's own keys.
      copies.push_back(keyed_row(*rewrite_row_for_branch(r.row, f.parent, f.child)));
    }
  }
  ASSERT_EQ(copies.size(), 1u);
  BranchState with_copy = clone_branch_state(child);
  if (with_copy.levels.empty()) with_copy.levels.edit().resize(1);
  with_copy.levels.edit()[0].push_back(memory_table_descriptor(0, bytes_of("own-copy"), f.child, copies));
  auto planned = plan_materialization(with_copy, request_for(with_copy));
  ASSERT_TRUE(planned && *planned) << (planned ? "" : reason(planned.error()));
  // Of the six rows of the layer, a at v1 is in the child's own table already, so one is skipped
  // and five are produced.
  EXPECT_EQ((*planned)->stats.skipped_duplicates, 1u);
  EXPECT_EQ((*planned)->stats.produced_rows, 5u);
  // Every row of the layer lies at or below the fork version: all six (d4
  // from the slice) were rewritten to the child before the copy already
  // held was passed over.
  EXPECT_EQ((*planned)->stats.rows_emitted, 6u);
  EXPECT_EQ((*planned)->stats.rows_above_fork_version, 0u);

  BranchState divergent = clone_branch_state(child);
  if (divergent.levels.empty()) divergent.levels.edit().resize(1);
  // Same key and version but another value. Skipping it would hide a difference and writing it
  // would give one version two values, so the plan is refused.
  copies[0].row.value = bytes_of("other");
  divergent.levels.edit()[0].push_back(memory_table_descriptor(0, bytes_of("own-copy"), f.child, copies));
  auto refused = plan_materialization(divergent, request_for(divergent));
  ASSERT_FALSE(refused);
  EXPECT_NE(reason(refused.error()).find("materialized inherited rows must not collide with higher-precedence rows"),
            std::string::npos);
}

TEST(MaterializationOutputs, IdentityMatchingAndCollisions) {
  // Reads the table's number back out of a name, given the prefix and layer it should belong to.
  EXPECT_EQ(match_layer_table_identity(bytes_of("m1-layer-0-table-12"), "m1", 0), std::optional<std::uint64_t>(12));
  // In turn: no number at all, a number with a letter after it, another layer, and twenty nines,
  // which do not fit into 64 bits. Each must fail to match and not yield a shortened number.
  for (const char* no : {"m1-layer-0-table-", "m1-layer-0-table-1a", "m1-layer-1-table-3", "m1-layer-0-table-99999999999999999999"}) {
    EXPECT_FALSE(match_layer_table_identity(bytes_of(no), "m1", 0)) << no;
  }
  ForkedFixture f;
  const BranchState& child = state_of(f.s, f.child);
  auto dup = check_materialization_output_identities({bytes_of("x"), bytes_of("x")}, child);
  ASSERT_FALSE(dup);
  EXPECT_NE(reason(dup.error()).find("materialization output identities must be unique"), std::string::npos);
  // "t-1" is a table of the child's inherited layer.
  auto collide = check_materialization_output_identities({bytes_of("y"), bytes_of("t-1")}, child);
  ASSERT_FALSE(collide);
  // The child does not own t-1 but can reach it through its layer, and that is enough for a clash.
  EXPECT_NE(reason(collide.error()).find("must not collide with existing reachable table"), std::string::npos);
  // An empty plan and no tables agree with each other, so the check passes.
  EXPECT_TRUE(verify_materialization_replacement(PreparedMaterialization{}, {}));
}

TEST(TableReferences, ReferencesAggregatesAndReleasePlans) {
  ForkedFixture f;
  auto child_refs = branch_table_references(state_of(f.s, f.child));
  ASSERT_TRUE(child_refs) << reason(child_refs.error());
  // The parent's two tables and the slice, all through the layer.
  EXPECT_EQ(child_refs->own_count, 0u);
  // The child owns no table yet, but its three references are what keeps the parent's tables
  // alive.
  EXPECT_EQ(child_refs->inherited_count, 3u);
  auto parent_refs = branch_table_references(state_of(f.s, f.parent));
  ASSERT_TRUE(parent_refs);
  EXPECT_EQ(parent_refs->own_count, 2u);

  auto aggregate = aggregate_table_reference_snapshots({*parent_refs, *child_refs});
  ASSERT_TRUE(aggregate);
  EXPECT_EQ(aggregate->snapshot_count, 2u);
  EXPECT_EQ(aggregate->reference_count, 5u);  // 2 + 3
  // t-1 and t-2 are each named by the parent and by the child's layer, in input order.
  const auto& t1 = *std::find_if(aggregate->entries.begin(), aggregate->entries.end(),
                                 [](const auto& e) { return e.identity == bytes_of("t-1"); });
  // The entry for t-1 lists the parent first and the child second, following the order of the
  // snapshots passed in.
  ASSERT_EQ(t1.references.size(), 2u);
  EXPECT_EQ(t1.references[0].owner_branch, f.parent);
  EXPECT_EQ(t1.references[1].kind, TableReferenceKind::Inherited);
  // Counting one branch twice would make a table look more used than it is, so a repeated branch
  // is an error. The registration below refuses it as well.
  auto twice = aggregate_table_reference_snapshots({*parent_refs, *parent_refs});
  ASSERT_FALSE(twice);
  EXPECT_NE(reason(twice.error()).find("aggregate snapshots must contain each branch at most once"), std::string::npos);
  auto empty = aggregate_table_reference_snapshots({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());

  auto registry = register_table_reference_snapshot({*parent_refs, *child_refs});
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->counts.at(bytes_of("t-1")), 2u);
  EXPECT_FALSE(register_table_reference_snapshot({*child_refs, *child_refs}));

  // Releasing the parent: the child still reads both tables through its layer.
  auto others = aggregate_table_reference_snapshots({*child_refs});
  // The last argument holds the references of the remaining branches. The parent's own are left
  // out of it, since they would protect its tables against its own release.
  auto plan = build_release_plan(f.parent, parent_refs->references, others->entries);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->releasable_tables.empty());
  EXPECT_EQ(plan->protected_tables, (std::vector<Bytes>{bytes_of("t-1"), bytes_of("t-2")}));
  // With no other branch left, the same two tables become releasable.
  auto alone = build_release_plan(f.parent, parent_refs->references, {});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->releasable_tables.size(), 2u);
  // The references belong to the parent while the release names the child; going on would free
  // tables of a branch that stays.
  auto foreign = build_release_plan(f.child, parent_refs->references, {});
  ASSERT_FALSE(foreign);
  EXPECT_NE(reason(foreign.error()).find("release plan removed refs must match released branch"), std::string::npos);
  // The list comes in unsorted with a twice, and leaves sorted with each name once, so no table is
  // released a second time.
  ReleasePlan pending = release_plan_from_pending_release(f.parent, {bytes_of("b"), bytes_of("a"), bytes_of("a")});
  EXPECT_EQ(pending.releasable_tables, (std::vector<Bytes>{bytes_of("a"), bytes_of("b")}));

  // Clearing the parent in the registry releases nothing the fork reads.
  std::lock_guard g(f.s.mutex());
  auto quiesce = begin_commit_quiesce(f.s.guards());
  // The registry has to find the child's references itself here, where the plans above were given
  // them. It must protect both tables that were the parent's.
  auto cleared = clear_branch(f.s.registry(), f.parent, f.s.generation_of(f.parent));
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_TRUE(cleared->release_plan.releasable_tables.empty());
  EXPECT_EQ(cleared->release_plan.protected_tables.size(), 2u);
}

}  // namespace
}  // namespace velmor::storage
