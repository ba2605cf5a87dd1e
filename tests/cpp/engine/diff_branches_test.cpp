// Branch diff over rows committed through the engine's row keys.

#include <gtest/gtest.h>

#include "branch_test_support.h"
#include "engine/branch/branch_diff.h"
#include "engine/branch/branch_operations.h"
#include "engine/persistence/key_components.h"
#include "engine/space/product_spaces.h"
#include "engine/space/space_mutations.h"

namespace velmor::engine {
namespace {

using testing::EngineDatabase;
using testing::stored_record;
using testing::text_bytes;

// A diff entry identifies a row by its key bytes without branch or space: key "k" is the single
// byte 'k'.
storage::Bytes identity(std::string_view text) { return storage::bytes_of(text); }

class DiffBranchesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs on an environment
  // that did not open.
  void SetUp() override { ASSERT_TRUE(env.ok()); }

  // Without `at` the latest state of both branches is compared. If the diff fails, the test is
  // marked failed and an empty report is returned, so the checks that follow still have something
  // to read.
  BranchDiffReport diff(std::string_view a, std::string_view b, std::optional<std::uint64_t> at = std::nullopt) {
    auto report = diff_branches(env.storage(), env.plane(), a, b, at);
    EXPECT_TRUE(report.has_value()) << (report ? "" : report.error().display());
    return report ? *report : BranchDiffReport{};
  }

  EngineDatabase env;
};

TEST_F(DiffBranchesTest, SameBytesAtDifferentVersionsAreNoDifference) {
  env.put_kv("default", "default", "k", "v");
  ASSERT_OK(create_branch(env.storage(), env.plane(), "other"));
  // The second put is its own commit in another branch, so the two rows have equal bytes but not
  // the same commit. A diff that compared versions would report `k` as modified.
  env.put_kv("other", "default", "k", "v");
  const BranchDiffReport report = diff("default", "other");
  EXPECT_EQ(report.branch_a, "default");
  EXPECT_EQ(report.branch_b, "other");
  EXPECT_TRUE(report.spaces.empty());
  // A branch may be compared with itself, and the result is empty.
  EXPECT_TRUE(diff("default", "default").spaces.empty());
}

TEST_F(DiffBranchesTest, AddedRemovedAndModifiedWithTheirVersions) {
  env.put_kv("default", "default", "same", "1");
  const CommitPoint only_a = env.put_kv("default", "default", "only_a", "1");
  env.put_kv("default", "default", "changed", "old");
  env.put_kv("default", "default", "gone_in_b", "1");
  env.put_kv("default", "default", "gone_in_both", "1");
  // Rows written so far are shared by both branches. Each difference expected below comes from a
  // commit made after this fork.
  ASSERT_OK(fork_branch_current(env.storage(), env.plane(), "default", "b"));
  // Deleted here and in b below, so the key exists on neither side and must not show up in any
  // list.
  env.delete_kv("default", "default", "gone_in_both");
  // Deleting and rewriting after the fork gives `only_a` a newer version in default than the one b
  // inherited. The removed entry has to carry that newer version.
  env.delete_kv("default", "default", "only_a");
  env.put_kv("default", "default", "only_a", "1");  // rewritten with the same bytes
  env.delete_kv("b", "default", "only_a");
  env.delete_kv("b", "default", "gone_in_both");
  env.delete_kv("b", "default", "gone_in_b");
  const CommitPoint changed = env.put_kv("b", "default", "changed", "new");
  const CommitPoint added = env.put_kv("b", "default", "added", "1");
  (void)only_a;

  // The direction matters: with default as the first branch, `added` means present just in b and
  // `removed` means present just in default.
  const BranchDiffReport report = diff("default", "b");
  ASSERT_EQ(report.spaces.size(), 1u);
  const SpaceDiff& kv = report.spaces[0];
  EXPECT_EQ(kv.space, "default");
  EXPECT_EQ(kv.capability, BranchCapability::Kv);
  EXPECT_EQ(kv.added, (std::vector<DiffEntry>{{identity("added"), added.version}}));
  // A modified entry carries the version of the second branch's row, here the commit that wrote
  // "new".
  EXPECT_EQ(kv.modified, (std::vector<DiffEntry>{{identity("changed"), changed.version}}));
  // The removed entries are in key order, "gone_in_b" before "only_a", although b deleted `only_a`
  // first.
  ASSERT_EQ(kv.removed.size(), 2u);
  EXPECT_EQ(kv.removed[0].identity, identity("gone_in_b"));
  EXPECT_EQ(kv.removed[1].identity, identity("only_a"));
  // The rewrite of `only_a` was the last commit to default, so the branch's latest version is that
  // row's version.
  EXPECT_EQ(kv.removed[1].version, env.latest_version("default"));
}

TEST_F(DiffBranchesTest, EntriesOrderedBySpaceThenCapability) {
  ASSERT_OK(create_branch(env.storage(), env.plane(), "b"));
  // JSON is written before KV in the same space, so the order expected below cannot come from the
  // order of the writes.
  env.put_json("b", "zeta", "doc", "{\"a\":1}");
  env.put_kv("b", "zeta", "k", "v");
  // The event key is eight zero bytes. The explicit length is needed because a string_view built
  // from the bare literal would stop at the first zero and be empty.
  env.commit("b", "alpha",
             {env.row_put("b", RowFamily::Event, "alpha", std::string_view("\0\0\0\0\0\0\0\0", 8), text_bytes("e")),
              env.row_put("b", RowFamily::EventLogMetadata, "alpha", "meta", text_bytes("not compared"))});
  env.put_kv("default", "Zeta", "k", "v");

  const BranchDiffReport report = diff("default", "b");
  // Four entries: Zeta KV, alpha events, zeta KV and zeta JSON. The event log metadata row adds
  // none. Names sort by byte value, so "Zeta" (0x5A) comes before "alpha" (0x61) and "zeta"
  // (0x7A).
  ASSERT_EQ(report.spaces.size(), 4u);
  EXPECT_EQ(report.spaces[0].space, "Zeta");
  EXPECT_EQ(report.spaces[0].removed.size(), 1u);
  EXPECT_EQ(report.spaces[1].space, "alpha");
  EXPECT_EQ(report.spaces[1].capability, BranchCapability::Event);
  EXPECT_EQ(report.spaces[1].added[0].identity, storage::Bytes(8, 0));
  EXPECT_EQ(report.spaces[2].space, "zeta");
  EXPECT_EQ(report.spaces[2].capability, BranchCapability::Kv);
  EXPECT_EQ(report.spaces[3].capability, BranchCapability::Json);
  EXPECT_EQ(report.spaces[3].added[0].identity, identity("doc"));
}

TEST_F(DiffBranchesTest, MissingBranchesAreNamedFirstNameFirst) {
  // Both names are missing here and the error names the first. The second is named once the first
  // exists.
  EXPECT_ENGINE_ERROR(diff_branches(env.storage(), env.plane(), "x", "y", std::nullopt), "not_found.engine.branch",
                      "branch `x` does not exist");
  EXPECT_ENGINE_ERROR(diff_branches(env.storage(), env.plane(), "default", "y", std::nullopt),
                      "not_found.engine.branch", "branch `y` does not exist");
}

// A timestamp selects the rows of that instant and the spaces the catalogs
// listed then, including spaces deleted since.
TEST_F(DiffBranchesTest, AtATimestampBothBranchesAreReadAsTheyWereThen) {
  env.put_kv("default", "logs", "k", "v1");
  ASSERT_OK(fork_branch_current(env.storage(), env.plane(), "default", "b"));
  // This commit's timestamp is the instant compared below. The key `later` is written after it and
  // must stay out of that result.
  const CommitPoint then = env.put_kv("b", "logs", "k", "v2");
  env.put_kv("b", "logs", "later", "x");
  ASSERT_OK(delete_space(env.storage(), env.plane(), "default", "logs", true));
  ASSERT_OK(delete_space(env.storage(), env.plane(), "b", "logs", true));

  // At the latest state both branches have dropped the space, so nothing is left to compare.
  EXPECT_TRUE(diff("default", "b").spaces.empty());
  // The instant includes the commit made at it: b is read with "v2" and default with "v1", which
  // makes `k` modified.
  const BranchDiffReport report = diff("default", "b", then.timestamp);
  ASSERT_EQ(report.spaces.size(), 1u);
  EXPECT_EQ(report.spaces[0].space, "logs");
  EXPECT_EQ(report.spaces[0].modified, (std::vector<DiffEntry>{{identity("k"), then.version}}));
  EXPECT_TRUE(report.spaces[0].added.empty());
}

TEST_F(DiffBranchesTest, ASpaceBeingDeletedContributesNothingFromThatSide) {
  env.put_kv("default", "logs", "k", "v");
  ASSERT_OK(fork_branch_current(env.storage(), env.plane(), "default", "b"));
  // Stop a large deletion of logs in b after its marking commit.
  const BranchRecord b = env.record("b");
  auto marking = space_removal_mutations(b, "logs", {"default"}, true);
  ASSERT_OK(marking);
  // Only the marking is committed, to b's own storage branch. The row `k` that b inherited is not
  // deleted by a step of its own here.
  ASSERT_OK(commit_rows(env.storage(), RowCommitRequest{b.generation, std::move(*marking), b.storage_branch_id}));

  const BranchDiffReport report = diff("default", "b");
  ASSERT_EQ(report.spaces.size(), 1u);
  // Both sides hold the same bytes for `k`, so without the marking there would be no difference.
  // With it b's side counts as empty and `k` is reported as removed.
  EXPECT_EQ(report.spaces[0].removed.size(), 1u);
  EXPECT_TRUE(report.spaces[0].added.empty());
}

TEST_F(DiffBranchesTest, RowsOfAGraphBeingDeletedAreLeftOutOfThatSide) {
  // Encodes a name as one key component, the way the engine's row keys do, and returns it as a
  // string so that suffixes can be joined.
  auto graph_suffix = [](std::string_view graph) {
    storage::Bytes s;
    append_text_component(s, graph, "test graph name");
    return std::string(storage::text_of(s));
  };
  // A node's key is the graph component followed by the node component, so the rows of one graph
  // share a prefix.
  auto node_suffix = [&](std::string_view graph, std::string_view node) {
    return graph_suffix(graph) + graph_suffix(node);
  };
  // Builds a graph's metadata record. Only the name and the `deleting` flag vary between the rows
  // of this test.
  auto metadata = [](std::string_view graph, bool deleting) {
    std::string body = "{\"graph\":\"";
    body += graph;
    body += "\",\"created\":null,\"counts\":null,\"deleting\":";
    body += deleting ? "true" : "false";
    body += ",\"importing\":false}";
    return stored_record(body);
  };
  env.commit("default", "g",
             {env.row_put("default", RowFamily::GraphMetadata, "g", graph_suffix("kept"), metadata("kept", false)),
              env.row_put("default", RowFamily::GraphNode, "g", node_suffix("kept", "n1"), text_bytes("{}")),
              env.row_put("default", RowFamily::GraphMetadata, "g", graph_suffix("doomed"), metadata("doomed", false)),
              env.row_put("default", RowFamily::GraphNode, "g", node_suffix("doomed", "n1"), text_bytes("{}"))});
  ASSERT_OK(fork_branch_current(env.storage(), env.plane(), "default", "b"));
  // Only the metadata row of `doomed` changes in b. Its node row stays as inherited, so the node
  // can be missing from b's side only because of the flag.
  env.commit("b", "g",
             {env.row_put("b", RowFamily::GraphMetadata, "g", graph_suffix("doomed"), metadata("doomed", true))});

  const BranchDiffReport report = diff("default", "b");
  // One entry for metadata and one for nodes, both in space "g". The graph `kept` is the same on
  // both sides and appears in neither.
  ASSERT_EQ(report.spaces.size(), 2u);
  EXPECT_EQ(report.spaces[0].capability, BranchCapability::GraphMetadata);
  EXPECT_EQ(report.spaces[0].removed, (std::vector<DiffEntry>{{storage::bytes_of(graph_suffix("doomed")),
                                                               report.spaces[0].removed[0].version}}));
  EXPECT_EQ(report.spaces[1].capability, BranchCapability::GraphNode);
  ASSERT_EQ(report.spaces[1].removed.size(), 1u);
  EXPECT_EQ(report.spaces[1].removed[0].identity, storage::bytes_of(node_suffix("doomed", "n1")));
}

}  // namespace
}  // namespace velmor::engine
