// Snapshot rows installed as branch states: every refusal leaves the set as
// it was; an install cuts each group into tables of content-derived names in
// level 0, replacing empty states in place and creating missing ones.

#include <gtest/gtest.h>

#include <functional>

#include "storage/branch/snapshot_install.h"
#include "storage/table/immutable_table.h"
#include "storage/table/table_source.h"

namespace velmor::storage {
namespace {

// Installs groups of snapshot rows into branch state sets and checks the resulting tables, their
// names, the summary and the refusals. Small builders make rows whose key, version, timestamp and
// value follow from one index, so expected numbers can be worked out by hand. The set is described
// before and after a refused install to show that nothing changed, and installed tables are read
// back through a cursor and compared with the input rows. The tests take in turn the refusals, the
// name check alone, the default table form, the in-memory form and a caller's store callback.
BranchId tagged_branch(std::uint8_t tag) {
  BranchId::Bytes b{};
  b[0] = tag;
  return BranchId(b);
}

// The version fixes the rest of the row: version 13 gives timestamp 1013 and value "v13". A
// tombstone keeps the default value and sets the flag.
StorageRow row_of(std::uint8_t tag, std::string_view key, std::uint64_t version, bool tombstone = false) {
  StorageRow r;
  r.key = *new_physical_key(tagged_branch(tag), "default", 0x20, view_of(key));
  r.commit_version = version;
  r.timestamp = 1000 + version;
  if (!tombstone) r.value = bytes_of("v" + std::to_string(version));
  r.is_tombstone = tombstone;
  return r;
}

// `n` rows of branch `tag`, ascending by internal key.
std::vector<StorageRow> rows_of(std::uint8_t tag, int n) {
  std::vector<StorageRow> rows;
  for (int i = 0; i < n; ++i) {
    char key[16];
    // The two-digit padding keeps text order equal to number order ("k09" before "k10"), which
    // holds for up to 100 rows. Installs need rows strictly sorted, so unpadded numbers would be
    // refused from the eleventh row on.
    std::snprintf(key, sizeof key, "k%02d", i);
    rows.push_back(row_of(tag, key, 10 + static_cast<std::uint64_t>(i)));
  }
  return rows;
}

// By default missing branches may be created and a table takes at most four rows, so ten rows
// become tables of 4, 4 and 2.
SnapshotInstallRequest request_of(std::vector<SnapshotBranchGroup> groups, std::uint64_t max_rows = 4) {
  SnapshotInstallRequest r;
  r.create_missing_branches = true;
  r.groups = std::move(groups);
  r.max_rows_per_output_table = max_rows;
  return r;
}

// Each state's branch and table names, in set order.
std::vector<std::string> describe(const BranchStateSet& set) {
  std::vector<std::string> out;
  for (const BranchState& s : set) {
    out.push_back(s.branch_id.to_string());
    for (const auto& level : s.levels) {
      for (const auto& t : level) out.emplace_back(t.identity.begin(), t.identity.end());
    }
  }
  return out;
}

std::vector<StorageRow> rows_of_table(const TableDescriptor& t) {
  std::vector<StorageRow> rows;
  auto c = open_table_cursor(*t.source, std::nullopt);
  // The rewind is a needed step as well as a check: it puts the cursor on the first row before the
  // loop asks whether it is valid.
  EXPECT_TRUE(c && c->rewind());
  for (; c->valid(); (void)c->advance()) rows.push_back(c->row()->row);
  return rows;
}

// Each case starts from a request that would be accepted, five rows for branch 1, and spoils one
// thing in the request or in the set.
TEST(SnapshotInstall, EveryRefusalLeavesTheSetUnchanged) {
  const auto one_empty = [](std::uint8_t tag) {
    BranchStateSet set;
    set.push_back(new_branch_state(tagged_branch(tag), BranchRuntimeConfig{}));
    return set;
  };
  // The name the rows of branch 1 get as one table: a second set whose
  // branch 2 already holds a table of that name must refuse them.
  BranchStateSet probe;
  auto first = install_snapshot_branch_states(probe, request_of({{tagged_branch(1), rows_of(1, 3)}}));
  ASSERT_TRUE(first) << first.error().message();
  // Three rows fit under the limit of four, so the group becomes one table and its name is at
  // index 0.
  const std::string taken = first->output_identities.at(0);

  struct Case {
    std::string name;
    std::function<BranchStateSet()> set;
    std::function<void(SnapshotInstallRequest&)> change;
    // A part of the expected error text, searched for with find, so the message may hold more
    // around it.
    std::string refusal;
  };
  const auto none = [](SnapshotInstallRequest&) {};
  // The lambdas capture one_empty and taken by reference, so both must outlive the loop that calls
  // them.
  const std::vector<Case> cases = {
      {"rows per block 0", [&] { return one_empty(1); },
       [](SnapshotInstallRequest& r) { r.table_options.rows_per_block = 0; }, "rows_per_block is invalid: must be nonzero"},
      {"row limit 0", [&] { return one_empty(1); }, [](SnapshotInstallRequest& r) { r.max_rows_per_output_table = 0; },
       "max rows per output table must be nonzero"},
      {"groups out of order", [&] { return one_empty(1); },
       [](SnapshotInstallRequest& r) { r.groups = {{tagged_branch(2), rows_of(2, 1)}, {tagged_branch(1), rows_of(1, 1)}}; },
       "snapshot install branch groups must be sorted by branch id"},
      {"a group twice", [&] { return one_empty(1); },
       [](SnapshotInstallRequest& r) { r.groups.push_back(r.groups[0]); }, "snapshot install branch groups must be unique"},
      {"a group without rows", [&] { return one_empty(1); }, [](SnapshotInstallRequest& r) { r.groups[0].rows.clear(); },
       "snapshot install branch groups must not be empty"},
      {"a row of another branch", [&] { return one_empty(1); },
       [](SnapshotInstallRequest& r) { r.groups[0].rows.push_back(row_of(2, "zz", 1)); },
       "physical key branch id does not match branch"},
      {"one key twice", [&] { return one_empty(1); },
       [](SnapshotInstallRequest& r) { r.groups[0].rows.push_back(r.groups[0].rows.back()); }, "is duplicated"},
      {"rows descending", [&] { return one_empty(1); },
       [](SnapshotInstallRequest& r) { std::swap(r.groups[0].rows[0], r.groups[0].rows[1]); },
       "snapshot install rows must be strictly sorted by internal key"},
      {"one branch twice in the set, no groups",
       [&] {
         // The groups are cleared for this case, so the duplicate is found even when there is
         // nothing to install.
         BranchStateSet set = one_empty(1);
         set.push_back(set[0]);
         return set;
       },
       [](SnapshotInstallRequest& r) { r.groups.clear(); }, "branch state set must not contain duplicate branches"},
      {"a target state holding a frozen table",
       [&] {
         // The state has no level tables; a frozen table alone is enough to make it count as not
         // empty.
         BranchStateSet set = one_empty(1);
         set[0].frozen.push_back(FrozenTable{});
         return set;
       },
       none, "snapshot install target branch must be empty"},
      {"a missing branch that may not be created", [&] { return one_empty(2); },
       [](SnapshotInstallRequest& r) { r.create_missing_branches = false; }, "was not found"},
      {"a prefix of two name components", [&] { return one_empty(1); },
       [](SnapshotInstallRequest& r) { r.table_identity_prefix = "a/b"; }, "must be an opaque single component"},
      {"a name another branch's table holds",
       [&] {
         // Branch 2 is not a target here. It holds the name that the three rows of branch 1 will
         // get, so an output name must be new across the whole set and not just within its own
         // branch.
         BranchStateSet set = one_empty(1);
         BranchState other = new_branch_state(tagged_branch(2), BranchRuntimeConfig{});
         other.levels = TableLevels{{memory_table_descriptor(0, bytes_of(taken), tagged_branch(2), {keyed_row(row_of(2, "x", 1))})}};
         set.push_back(std::move(other));
         return set;
       },
       [](SnapshotInstallRequest& r) { r.groups[0].rows = rows_of(1, 3); },
       "snapshot output identity must not collide with existing reachable table"},
      {"a failure in the second group",
       [&] {
         // The group of branch 1 is valid and comes first, so an install that wrote group by group
         // would already have replaced its state when branch 2 is refused. The unchanged
         // description rules that out.
         BranchStateSet set = one_empty(1);
         BranchState busy = new_branch_state(tagged_branch(2), BranchRuntimeConfig{});
         busy.frozen.push_back(FrozenTable{});
         set.push_back(std::move(busy));
         return set;
       },
       [](SnapshotInstallRequest& r) { r.groups.push_back({tagged_branch(2), rows_of(2, 2)}); },
       "snapshot install target branch must be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set and request are built anew for each case, so changes made for one case do not carry
    // over.
    BranchStateSet set = c.set();
    SnapshotInstallRequest request = request_of({{tagged_branch(1), rows_of(1, 5)}});
    c.change(request);
    // Taken after the case has made its changes, so the comparison below covers the install call
    // alone.
    const auto before = describe(set);
    auto installed = install_snapshot_branch_states(set, request);
    ASSERT_FALSE(installed);
    const std::string text = error_chain_text(installed.error());
    EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    EXPECT_EQ(describe(set), before);
  }
}

// The names one install makes cannot repeat by construction; the check
// stands against a naming fault, so it is fed the outputs directly.
TEST(SnapshotInstall, OutputIdentitiesMustBeNewAndUnreachable) {
  // The single row is the same in all these tables; the cases differ in the name alone.
  const auto table = [](std::string_view name) {
    return memory_table_descriptor(0, bytes_of(name), tagged_branch(1), {keyed_row(row_of(1, "x", 1))});
  };
  BranchStateSet set;
  BranchState held = new_branch_state(tagged_branch(2), BranchRuntimeConfig{});
  // Level 0 is left empty and the table sits in level 1, so the check must look past the level
  // that installs write to.
  held.levels = TableLevels{{}, {table("in-level-1")}};
  // Tables inherited from another layer are reachable from this branch too, so their names are
  // taken as well.
  InheritedLayer layer;
  layer.levels = TableLevels{{table("inherited")}};
  held.inherited.push_back(std::move(layer));
  set.push_back(std::move(held));

  struct Case {
    std::string name;
    // Names made for earlier groups of the same install. They are not in the set yet, so the set
    // alone could not reveal a repeat.
    std::vector<std::string> produced;
    std::vector<std::string> outputs;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"new names", {"a"}, {"b", "c"}, ""},
      {"one name twice in a group", {}, {"b", "b"}, "snapshot output identities must be unique"},
      {"a name an earlier group made", {"b"}, {"c", "b"}, "snapshot output identities must be unique"},
      {"a level table's name", {}, {"in-level-1"}, "snapshot output identity must not collide with existing reachable table"},
      {"an inherited table's name", {}, {"inherited"}, "snapshot output identity must not collide with existing reachable table"},
      // Repetition is found before the collision of the same name.
      {"a reachable name twice", {"inherited"}, {"inherited"}, "snapshot output identities must be unique"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<Bytes> produced;
    for (const auto& p : c.produced) produced.insert(bytes_of(p));
    std::vector<TableDescriptor> outputs;
    for (const auto& o : c.outputs) outputs.push_back(table(o));
    auto checked = check_snapshot_output_identities(set, outputs, produced);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
      // Accepted names are added to produced, which is how the next group gets checked against
      // them: "a" plus "b" and "c" makes 3.
      EXPECT_EQ(produced.size(), c.produced.size() + c.outputs.size());
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().is<BranchRuntimeError::InvalidSnapshotInstall>());
    EXPECT_NE(checked.error().message().find(c.refusal), std::string::npos) << checked.error().message();
  }
}

TEST(SnapshotInstall, GroupsBecomeLevelZeroTablesOfStableNames) {
  BranchStateSet set;
  set.push_back(new_branch_state(tagged_branch(1), BranchRuntimeConfig{}));
  std::vector<StorageRow> ten = rows_of(1, 10);
  // The tombstone keeps the key and version of the row it replaces, so the order, the row count
  // and the newest version stay as they were.
  ten[3] = row_of(1, "k03", 13, true);
  const SnapshotInstallRequest request = request_of({{tagged_branch(1), ten}, {tagged_branch(2), rows_of(2, 2)}});
  auto summary = install_snapshot_branch_states(set, request);
  ASSERT_TRUE(summary) << summary.error().message();
  // Ten rows of branch 1 and two of branch 2 make 12. Cut at four rows, they give tables of 4, 4
  // and 2 for branch 1 and one of 2 for branch 2, so 4 tables.
  EXPECT_EQ(summary->installed_rows, 12u);
  EXPECT_EQ(summary->output_tables, 4u);
  // Branch 2 was not in the set and is created; the empty state of branch 1 was there and counts
  // as replaced.
  EXPECT_EQ(summary->created_branches, 1u);
  EXPECT_EQ(summary->replaced_branches, 1u);
  // The last row of branch 1 has version 10 + 9 = 19 and so timestamp 1019; branch 2 ends at 1011.
  EXPECT_EQ(summary->newest_timestamp, std::optional<std::uint64_t>(1019));
  ASSERT_EQ(summary->output_identities.size(), 4u);
  const std::string a = "lifecycle-checkpoint-snapshot-" + tagged_branch(1).to_string() + "-";
  for (int k = 0; k < 3; ++k) {
    const std::string& id = summary->output_identities[static_cast<std::size_t>(k)];
    EXPECT_EQ(id.rfind(a + std::to_string(k) + "-", 0), 0u) << id;
    // After the prefix come a one-digit table index and a dash, 2 characters, then 64 more that
    // depend on the content.
    EXPECT_EQ(id.size(), a.size() + 2 + 64) << id;
  }

  // Branch 1 replaced in place, branch 2 appended.
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].branch_id, tagged_branch(1));
  EXPECT_EQ(set[1].branch_id, tagged_branch(2));
  ASSERT_EQ(set[0].levels.size(), 1u);
  const auto& level0 = set[0].levels[0];
  ASSERT_EQ(level0.size(), 3u);
  // Rows are collected table by table in level order, so matching the input shows that the cuts
  // lost nothing, repeated nothing and kept key order.
  std::vector<StorageRow> read;
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(std::string(level0[k].identity.begin(), level0[k].identity.end()), summary->output_identities[k]);
    const auto rows = rows_of_table(level0[k]);
    EXPECT_EQ(rows.size(), k < 2 ? 4u : 2u);
    read.insert(read.end(), rows.begin(), rows.end());
  }
  ASSERT_EQ(read.size(), ten.size());
  for (std::size_t i = 0; i < ten.size(); ++i) EXPECT_TRUE(table_row_eq(read[i], ten[i])) << i;
  EXPECT_EQ(set[0].max_commit_version, std::optional<std::uint64_t>(19));
  EXPECT_EQ(set[0].row_counters[1], 1u);

  // The same rows into another set get the same names; other rows do not.
  BranchStateSet again;
  // This set starts without either branch, so both are created where before one was replaced; the
  // names must not depend on that.
  auto same = install_snapshot_branch_states(again, request);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->output_identities, summary->output_identities);
  BranchStateSet changed;
  std::vector<StorageRow> other = ten;
  // Row 0 is in the first table, rows 0 to 3. That table's name must change, while the second
  // table, rows 4 to 7, keeps its name.
  other[0].value = bytes_of("changed");
  auto differs = install_snapshot_branch_states(changed, request_of({{tagged_branch(1), other}}));
  ASSERT_TRUE(differs);
  EXPECT_NE(differs->output_identities[0], summary->output_identities[0]);
  EXPECT_EQ(differs->output_identities[1], summary->output_identities[1]);

  // An empty request changes nothing.
  auto empty = install_snapshot_branch_states(set, request_of({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->output_tables, 0u);
  // With no rows there is no newest timestamp, and the field is left empty instead of reading as
  // zero.
  EXPECT_FALSE(empty->newest_timestamp);
}

// A cache database's copy: the same chunks and rows as table objects would
// hold, kept as sorted rows and named without hashing them.
TEST(SnapshotInstall, InMemoryTablesHoldTheSameRowsUnderBoundNames) {
  std::vector<StorageRow> ten = rows_of(1, 10);
  ten[3] = row_of(1, "k03", 13, true);
  SnapshotInstallRequest request = request_of({{tagged_branch(1), ten}});
  request.table_form = SnapshotTableForm::InMemory;
  BranchStateSet set;
  auto summary = install_snapshot_branch_states(set, request);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->installed_rows, 10u);
  ASSERT_EQ(summary->output_tables, 3u);
  ASSERT_EQ(set.size(), 1u);
  const auto& level0 = set[0].levels[0];
  ASSERT_EQ(level0.size(), 3u);
  const std::string prefix = "lifecycle-checkpoint-snapshot-" + tagged_branch(1).to_string() + "-";
  std::vector<StorageRow> read;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string id(level0[k].identity.begin(), level0[k].identity.end());
    EXPECT_EQ(id, summary->output_identities[k]);
    const std::string count = k < 2 ? "4" : "2";
    // Here the row count follows the table index in the name, as in "0-4-" for the first table and
    // "2-2-" for the last.
    EXPECT_EQ(id.rfind(prefix + std::to_string(k) + "-" + count + "-", 0), 0u) << id;
    // The length adds up as index and dash (2), the count, a dash (1) and 16 closing characters,
    // where the default form has 64.
    EXPECT_EQ(id.size(), prefix.size() + 2 + count.size() + 1 + 16) << id;
    // The rows read back would be the same from either table form, so the cast is what shows that
    // this one is held in memory.
    EXPECT_NE(dynamic_cast<const MemoryTableSource*>(level0[k].source.get()), nullptr) << id;
    // Table k starts at row 4k, so its lowest versions are 10, 14 and 18.
    EXPECT_EQ(level0[k].commit_min, 10 + 4 * k);
    const auto rows = rows_of_table(level0[k]);
    read.insert(read.end(), rows.begin(), rows.end());
  }
  ASSERT_EQ(read.size(), ten.size());
  for (std::size_t i = 0; i < ten.size(); ++i) EXPECT_TRUE(table_row_eq(read[i], ten[i])) << i;
  EXPECT_EQ(set[0].max_commit_version, std::optional<std::uint64_t>(19));
  EXPECT_EQ(set[0].row_counters[1], 1u);
  EXPECT_EQ(set[0].timestamp_max, std::optional<std::uint64_t>(1019));
}


// A store takes every table as it is built and the table is read back from
// what it kept; the charged bytes of its rows cut the chunks before the row
// limit does, and a chunk holds at least one row. A store that refuses ends
// the install with its error and leaves the set as it was.
TEST(SnapshotInstall, AStoreTakesEachTableAndBytesCutTheChunks) {
  const std::vector<StorageRow> ten = rows_of(1, 10);
  // The ten rows have keys and values of equal length, "k00" and "v10" to "k09" and "v19", so the
  // charge of the first row holds for all of them and bounds can be given as multiples of it.
  const std::uint64_t charge = row_internal_key(ten[0]).size() + ten[0].value.size() + kRowChargeOverhead;
  struct Case {
    std::uint64_t max_bytes;
    std::vector<std::uint64_t> table_rows;
  };
  // A chunk closes once its charge reaches the bound. At 3 * charge the third row closes it; one
  // byte more and three rows fall short, so the fourth is taken. With a bound of 1 a single row is
  // already enough, which gives ten tables.
  const std::vector<Case> cases = {
      {0, {4, 4, 2}},                   // the row limit alone
      {3 * charge, {3, 3, 3, 1}},       // three rows reach the bound
      {3 * charge + 1, {4, 4, 2}},      // four rows to pass it: the row limit first
      {1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    std::vector<std::string> stored;
    SnapshotInstallRequest request = request_of({{tagged_branch(1), ten}});
    request.max_bytes_per_output_table = c.max_bytes;
    request.store_table = [&](const std::string& identity,
                              const TableArtifact& artifact) -> std::expected<TableSourcePtr, BranchRuntimeError> {
      stored.push_back(identity);
      // The table is opened again from the artifact's bytes, so the rows compared below have been
      // through the encoded form.
      auto reader = open_table_reader_from_bytes(identity, artifact.bytes, false, false);
      // The install expects a BranchRuntimeError, so a table error is wrapped before it is
      // returned.
      if (!reader) return std::unexpected(BranchRuntimeError{BranchRuntimeError::TableRuntime{reader.error()}});
      return std::make_shared<ImmutableTableSource>(std::make_shared<const ImmutableTableReader>(std::move(*reader)));
    };
    BranchStateSet set;
    auto summary = install_snapshot_branch_states(set, request);
    ASSERT_TRUE(summary) << summary.error().message();
    // Equality covers order and count: the callback ran once per output table, in the order the
    // summary lists them.
    EXPECT_EQ(stored, summary->output_identities);
    ASSERT_EQ(set.size(), 1u);
    std::vector<std::uint64_t> table_rows;
    std::vector<StorageRow> read;
    for (const auto& t : set.front().levels[0]) {
      // The set holds the kind of source the callback returned, not an in-memory table.
      EXPECT_NE(dynamic_cast<const ImmutableTableSource*>(t.source.get()), nullptr);
      table_rows.push_back(t.row_count);
      for (StorageRow& r : rows_of_table(t)) read.push_back(std::move(r));
    }
    EXPECT_EQ(table_rows, c.table_rows);
    EXPECT_EQ(read, ten);
  }

  BranchStateSet set;
  set.push_back(new_branch_state(tagged_branch(1), BranchRuntimeConfig{}));
  SnapshotInstallRequest request = request_of({{tagged_branch(1), ten}});
  int calls = 0;
  request.store_table = [&](const std::string&, const TableArtifact&) -> std::expected<TableSourcePtr, BranchRuntimeError> {
    // The first table has already been accepted when the second call fails, so the refusal comes
    // in the middle of the group.
    if (++calls == 2) return std::unexpected(BranchRuntimeError{BranchRuntimeError::InvalidSnapshotInstall{"store refused"}});
    // The source has no reader behind it, which is enough here because the refused install leaves
    // no table to read.
    return std::make_shared<ImmutableTableSource>(nullptr);
  };
  const auto before = describe(set);
  auto refused = install_snapshot_branch_states(set, request);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("store refused"), std::string::npos) << refused.error().message();
  // Ten rows would make three tables; the count of 2 shows that no further table is offered after
  // the refusal.
  EXPECT_EQ(calls, 2);
  // The table accepted by the first call must not show up in the set either.
  EXPECT_EQ(describe(set), before);
}

}  // namespace
}  // namespace velmor::storage
