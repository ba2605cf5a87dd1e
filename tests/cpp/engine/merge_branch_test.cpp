// Merge preview and merge: branch points, the three-way classification,
// the strategies, what is reported and what lands in the target.

#include <gtest/gtest.h>

#include "branch_test_support.h"
#include "engine/branch/branch_merge.h"
#include "engine/branch/branch_operations.h"
#include "engine/branch/branch_point.h"
#include "engine/persistence/key_components.h"
#include "engine/space/product_spaces.h"
#include "engine/space/space_catalog.h"
#include "engine/space/space_mutations.h"
#include "stored_bytes.h"

namespace velmor::engine {
namespace {

using testing::EngineDatabase;
using testing::stored_record;
using testing::text_bytes;


// --- branch points ------------------------------------------------------------

BranchRecord named(std::string name, std::uint64_t generation = 1) {
  // A second record of the same name with another generation stands for a branch that was deleted
  // and created again. The "recreated source" row below depends on the two not being taken for
  // one.
  return new_branch_record(std::move(name), generation);
}

// Copies the name, id and generation of the source as they are now, so the link names one
// particular life of that branch and not just its name. Without a timestamp, the fork is one at a
// plain version.
BranchParent parent_of(const BranchRecord& source, std::uint64_t version,
                       std::optional<std::uint64_t> timestamp = std::nullopt) {
  return BranchParent{source.name, source.branch_id, source.generation, version, timestamp};
}

// Works on hand-built records without a database, since the lookup needs nothing but the two
// records. The versions 10, 11, 20, 33 and 40 are all different, so a result shows which link it
// was taken from.
TEST(BranchPointRules, TriedInOrder) {
  const BranchRecord main = named("main");
  BranchRecord child = named("child");
  child.parent = parent_of(main, 10);
  BranchRecord timed = named("timed");
  timed.parent = parent_of(main, 11, 5000);
  // Starts as a copy of child and so keeps the fork link at version 10. With both links present,
  // the expected 33 shows that the merge link is tried first.
  BranchRecord merged_into = child;
  // Of the two versions here, 33 is the one the source had when it was merged, and it becomes the
  // branch point; 40 must not appear in the result.
  merged_into.merge_parent = MergeParent{main.name, main.branch_id, main.generation, 40, 7000, 33};
  BranchRecord grandchild = named("grandchild");
  grandchild.parent = parent_of(child, 20);
  const BranchRecord recreated = named("main", 2);

  // The branches are held by reference, so the records above must outlive the table. An unset
  // expected value means that the lookup has to be refused.
  struct Case {
    const char* name;
    const BranchRecord& source;
    const BranchRecord& target;
    std::optional<BranchPoint> expected;
  };
  // The expected storage id is that of main in each row that succeeds, also when child is the
  // source: the common base is read from the branch that was forked, not from the fork.
  const std::vector<Case> cases = {
      {"target forked from source", main, child, BranchPoint{AsOfPoint::at_version(10), main.storage_branch_id, 10}},
      {"fork at a timestamp reads as of it", main, timed,
       BranchPoint{AsOfPoint::at_timestamp(5000), main.storage_branch_id, 11}},
      {"source forked from target", child, main, BranchPoint{AsOfPoint::at_version(10), main.storage_branch_id, 10}},
      {"merge-back wins over the fork", main, merged_into,
       BranchPoint{AsOfPoint::at_version(33), main.storage_branch_id, 33}},
      {"grandparent", main, grandchild, std::nullopt},
      {"siblings", timed, child, std::nullopt},
      {"itself", main, main, std::nullopt},
      {"recreated source", recreated, child, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto point = find_branch_point(c.source, c.target);
    if (c.expected) {
      ASSERT_OK(point);
      EXPECT_EQ(*point, *c.expected);
    } else {
      EXPECT_ENGINE_ERROR(point, "invalid_argument.engine.branch_point",
                          "no branch point: the two branches are not in a direct fork lineage");
    }
  }
  // A merge source recorded without the source version falls back to the fork.
  BranchRecord without_version = child;
  // Both the timestamp and the source version are unset. Version 40 alone does not say where the
  // source stood, so the result is the fork at version 10.
  without_version.merge_parent = MergeParent{main.name, main.branch_id, main.generation, 40, std::nullopt, std::nullopt};
  auto fallback = find_branch_point(main, without_version);
  ASSERT_OK(fallback);
  EXPECT_EQ(fallback->version, 10u);
}

// --- merges over data ----------------------------------------------------------

// default holds a, b, c and d in the space "default"; feature is forked from it.
class MergeBranchTest : public ::testing::Test {
 protected:
  // The four keys are written before the fork, so both branches start from the same "base" values
  // and a later write on either side is a change against them. If an assertion fails here, the
  // test body does not run.
  void SetUp() override {
    ASSERT_TRUE(env.ok());
    for (const char* key : {"a", "b", "c", "d"}) env.put_kv("default", "default", key, "base");
    ASSERT_OK(fork_branch_current(env.storage(), env.plane(), "default", "feature"));
  }

  // The result is returned unchecked, so that tests can look at refusals as well as reports.
  // Strict is the default strategy; tests that want conflicts settled ask for SourceWins by name.
  std::expected<MergeReport, EngineError> merge(std::string_view source, std::string_view target,
                                                MergeStrategy strategy = MergeStrategy::Strict) {
    return merge_branch(env.storage(), env.plane(), source, target, strategy);
  }
  std::expected<MergePreview, EngineError> preview(std::string_view source, std::string_view target,
                                                   MergeStrategy strategy = MergeStrategy::Strict) {
    return preview_merge(env.storage(), env.plane(), source, target, strategy);
  }

  // The test framework builds a new fixture object for each test, so each one gets its own
  // database and no branch or version carries over.
  EngineDatabase env;
};

TEST_F(MergeBranchTest, CleanMergeAppliesTheSourceChangesAndRecordsTheMergeParent) {
  env.put_kv("feature", "default", "a", "feature");
  env.delete_kv("feature", "default", "b");
  env.put_kv("feature", "default", "e", "new");
  env.put_kv("default", "default", "c", "target");  // a target-only change stays
  // Both versions are taken before the merge. The first is the expected base of this merge; the
  // second, read after the last write to feature, is what the merge has to record as the source
  // version it took.
  const std::uint64_t fork_version = env.record("feature").parent->fork_version;
  const std::uint64_t feature_head = env.latest_version("feature");

  auto report = merge("feature", "default");
  ASSERT_OK(report);
  EXPECT_EQ(report->branch_point, fork_version);
  EXPECT_EQ(report->strategy, MergeStrategy::Strict);
  ASSERT_TRUE(report->target_version.has_value());
  // Reads the stored row itself and not just its value, because the commit version is needed: it
  // shows that "a" was written by the very commit that the report names.
  auto landed = read_point_row(env.storage(),
                               StorageRowKey{build_row_key(RowFamily::KvPair, "default", "a"),
                                             env.record("default").storage_branch_id, EngineStorageSpace::KvRows},
                               AsOfPoint::latest());
  ASSERT_OK(landed);
  // Two layers are checked: the read succeeded, and a row was found. The line below looks through
  // both.
  ASSERT_TRUE(landed->has_value());
  EXPECT_EQ((*landed)->commit_version, *report->target_version);
  EXPECT_TRUE(report->conflicts.empty());
  // Writes are listed in key order with the value taken from the source. The change to "c" exists
  // in the target alone, so it is no write of this merge and is absent.
  EXPECT_EQ(report->applied, (std::vector<MergeWrite>{{"default", bytes("a"), bytes("feature"), BranchCapability::Kv},
                                                      {"default", bytes("e"), bytes("new"), BranchCapability::Kv}}));
  // A deletion carries no value, and it is listed here and not among the applied writes.
  EXPECT_EQ(report->deleted, (std::vector<MergeWrite>{{"default", bytes("b"), std::nullopt, BranchCapability::Kv}}));

  EXPECT_EQ(env.get_kv("default", "default", "a"), "feature");
  EXPECT_EQ(env.get_kv("default", "default", "b"), std::nullopt);
  EXPECT_EQ(env.get_kv("default", "default", "c"), "target");
  EXPECT_EQ(env.get_kv("default", "default", "e"), "new");

  // The record is read again after the merge, because the merge parent is stored on the target
  // branch. The source's record is not the one that changes here.
  const BranchRecord target = env.record("default");
  ASSERT_TRUE(target.merge_parent.has_value());
  EXPECT_EQ(target.merge_parent->source_name, "feature");
  EXPECT_EQ(target.merge_parent->merged_at, *report->target_version);
  EXPECT_EQ(target.merge_parent->merged_timestamp, report->target_timestamp);
  EXPECT_EQ(target.merge_parent->source_merged_version, feature_head);
  EXPECT_FALSE(env.plane().failure().has_value());

  // The second merge starts where the first one took the source.
  env.put_kv("feature", "default", "d", "second");
  auto again = merge("feature", "default");
  ASSERT_OK(again);
  // The base has moved from the fork to feature_head. Against that base "a", "b" and "e" are
  // unchanged in the source, which leaves "d" as the single write.
  EXPECT_EQ(again->branch_point, feature_head);
  EXPECT_EQ(again->applied, (std::vector<MergeWrite>{{"default", bytes("d"), bytes("second"), BranchCapability::Kv}}));
  EXPECT_TRUE(again->deleted.empty());
}

// Four keys with the same starting value cover the cases in which both sides changed. Equal
// outcomes, the same value or both deleted, are no conflict; different outcomes are.
TEST_F(MergeBranchTest, ClassificationOfEveryThreeWayCase) {
  env.put_kv("feature", "default", "a", "same");    // both made the same change
  env.put_kv("default", "default", "a", "same");
  env.delete_kv("feature", "default", "b");         // both deleted it
  env.delete_kv("default", "default", "b");
  env.put_kv("feature", "default", "c", "source");  // value divergence
  env.put_kv("default", "default", "c", "target");
  env.delete_kv("feature", "default", "d");         // deleted here, modified there
  env.put_kv("default", "default", "d", "target");

  // The count is 2, for "c" and "d". The equal changes to "a" and "b" do not add to it.
  auto refused = merge("feature", "default");
  EXPECT_ENGINE_ERROR(refused, "conflict.engine.promotion", "promotion of `feature` into `default` refused: 2 conflict(s)");
  EXPECT_EQ(env.get_kv("default", "default", "c"), "target");
  // A refused merge must leave no trace, neither in the values nor in the record. A merge parent
  // stored here would move the base of the next merge past changes that were not taken.
  EXPECT_FALSE(env.record("default").merge_parent.has_value());

  // The same data can be merged again at once, since the refusal changed nothing.
  auto report = merge("feature", "default", MergeStrategy::SourceWins);
  ASSERT_OK(report);
  ASSERT_EQ(report->conflicts.size(), 2u);
  // Conflicts stay in the report even when the strategy settles them, with both values, so the
  // caller can still see the target value that was overwritten.
  EXPECT_EQ(report->conflicts[0], (MergeConflict{"default", bytes("c"), bytes("source"), bytes("target"),
                                                 StrategyResult::SourceWins, ConflictKind::ValueDivergence,
                                                 BranchCapability::Kv}));
  // The source side has no value because the key was deleted there. The kind tells this apart from
  // two differing values.
  EXPECT_EQ(report->conflicts[1], (MergeConflict{"default", bytes("d"), std::nullopt, bytes("target"),
                                                 StrategyResult::SourceWins, ConflictKind::ModifyDeleteDivergence,
                                                 BranchCapability::Kv}));
  // A settled conflict also shows up as an ordinary write: "c" as applied, and "d", whose winning
  // side is a deletion, as deleted.
  EXPECT_EQ(report->applied, (std::vector<MergeWrite>{{"default", bytes("c"), bytes("source"), BranchCapability::Kv}}));
  EXPECT_EQ(report->deleted, (std::vector<MergeWrite>{{"default", bytes("d"), std::nullopt, BranchCapability::Kv}}));
  EXPECT_EQ(env.get_kv("default", "default", "c"), "source");
  EXPECT_EQ(env.get_kv("default", "default", "d"), std::nullopt);
  EXPECT_EQ(env.get_kv("default", "default", "a"), "same");
}

TEST_F(MergeBranchTest, NothingToWriteLeavesTheTargetAndItsRecordAlone) {
  // The one change is in the target, so the source has nothing to bring.
  env.put_kv("default", "default", "a", "target only");
  const BranchRecord before = env.record("default");
  const std::uint64_t head = env.latest_version("default");
  auto report = merge("feature", "default");
  ASSERT_OK(report);
  // No commit is made, so there is neither a version nor a timestamp to report, and the call still
  // succeeds.
  EXPECT_FALSE(report->target_version.has_value());
  EXPECT_FALSE(report->target_timestamp.has_value());
  EXPECT_TRUE(report->applied.empty());
  // The whole record is compared, so a merge parent added without any write would be noticed.
  EXPECT_EQ(env.record("default"), before);
  EXPECT_EQ(env.latest_version("default"), head);
}

TEST_F(MergeBranchTest, PreviewWritesNothingAndReportsCoverage) {
  env.put_kv("feature", "default", "a", "feature");
  env.put_kv("default", "default", "a", "target");
  // The space "zone" was created in the target after the fork. It still has to show up as covered,
  // although the source does not know it.
  env.put_kv("default", "zone", "k", "target");
  const std::uint64_t head = env.latest_version("default");

  // The this-> is required: the new local variable is already in scope in its own initialiser and
  // hides the member function of the same name.
  auto preview = this->preview("feature", "default");
  ASSERT_OK(preview);
  EXPECT_EQ(preview->source, "feature");
  EXPECT_EQ(preview->target, "default");
  EXPECT_EQ(preview->branch_point, env.record("feature").parent->fork_version);
  ASSERT_EQ(preview->conflicts.size(), 1u);
  // Where a strict merge returns an error, the preview succeeds and marks the conflict as refused,
  // which lets a caller inspect conflicts before choosing a strategy.
  EXPECT_EQ(preview->conflicts[0].strategy_result, StrategyResult::Refused);
  EXPECT_EQ(preview->spaces_covered, (std::vector<std::string>{"default", "zone"}));
  EXPECT_EQ(preview->capabilities_covered,
            (std::vector<BranchCapability>{BranchCapability::Kv, BranchCapability::Json, BranchCapability::Vector}));
  // These kinds of data are reported, not silently passed over, so a caller can tell "no changes"
  // from "not looked at".
  EXPECT_EQ(preview->capabilities_unsupported,
            (std::vector<BranchCapability>{BranchCapability::VectorCollection, BranchCapability::Event,
                                           BranchCapability::GraphMetadata, BranchCapability::GraphNode,
                                           BranchCapability::GraphEdge, BranchCapability::GraphOntology}));
  EXPECT_TRUE(preview->derived_state.empty());
  // An unchanged head version shows that the preview made no commit at all, which comparing the
  // value of "a" alone could not.
  EXPECT_EQ(env.latest_version("default"), head);
  EXPECT_EQ(env.get_kv("default", "default", "a"), "target");

  auto source_wins = this->preview("feature", "default", MergeStrategy::SourceWins);
  ASSERT_OK(source_wins);
  EXPECT_EQ(source_wins->conflicts[0].strategy_result, StrategyResult::SourceWins);
}

TEST_F(MergeBranchTest, DocumentsAreReportedByTheirValueAndDerivedStateFollowsTheTouchedCapabilities) {
  env.put_json("default", "default", "doc", "{\"v\":0}");
  // SetUp forked feature before the document existed. Forking again makes {"v":0} part of the
  // common base, so the two edits below are changes to one document and not two separate
  // additions.
  ASSERT_OK(delete_branch(env.storage(), env.plane(), "feature"));
  ASSERT_OK(fork_branch_current(env.storage(), env.plane(), "default", "feature"));
  env.put_json("feature", "default", "doc", "{\"z\":1,\"a\":[true]}");
  env.put_json("default", "default", "doc", "{\"v\":2}");

  auto preview = this->preview("feature", "default");
  ASSERT_OK(preview);
  ASSERT_EQ(preview->conflicts.size(), 1u);
  EXPECT_EQ(preview->conflicts[0].capability, BranchCapability::Json);
  // The source wrote "z" before "a", and the report lists "a" first: documents are shown with
  // sorted keys, so member order does not depend on how the text was written.
  EXPECT_EQ(preview->conflicts[0].source_value, bytes("{\"a\":[true],\"z\":1}"));
  EXPECT_EQ(preview->conflicts[0].target_value, bytes("{\"v\":2}"));
  EXPECT_EQ(preview->derived_state,
            (std::vector<DerivedState>{{DerivedDisposition::RebuildRequired, BranchCapability::Json}}));

  auto report = merge("feature", "default", MergeStrategy::SourceWins);
  ASSERT_OK(report);
  ASSERT_EQ(report->applied.size(), 1u);
  EXPECT_EQ(report->applied[0].value, bytes("{\"a\":[true],\"z\":1}"));
  EXPECT_EQ(report->conflicts[0].target_value, bytes("{\"v\":2}"));
  // Preview and merge have to agree on the follow-up work, because a caller may plan by the
  // preview.
  EXPECT_EQ(report->derived_state, preview->derived_state);
}

TEST_F(MergeBranchTest, VectorRowsArePromotedAndPreviewedByTheirContent) {
  const storage::Bytes config = stored_record("{\"collection\":\"docs\",\"dimension\":1,\"metric\":\"cosine\"}");
  // Builds a stored vector record. Revision and embedding are parameters, so that two branches can
  // hold records of one key that differ in both.
  auto vector_value = [](std::uint64_t revision, std::string_view embedding) {
    return stored_record("{\"collection\":\"docs\",\"key\":\"v1\",\"vector_revision\":" + std::to_string(revision) +
                         ",\"embedding\":[" + std::string(embedding) + "],\"metadata\":null}");
  };
  // The row key is the same for both branches; the storage branch id, looked up by name, decides
  // whose row is written.
  auto vector_row = [&](std::string_view branch, storage::Bytes value) {
    return RowMutation::put(StorageRowKey{vector_row_key("default", "docs", "v1"), env.record(branch).storage_branch_id,
                                          EngineStorageSpace::VectorRows},
                            std::move(value));
  };
  env.put_kv("feature", "default", "a", "kv change");
  env.commit("feature", "default",
             {env.row_put("feature", RowFamily::VectorCollection, "default", std::string_view(), config),
              vector_row("feature", vector_value(1, "0.1"))});
  // Collection keys carry the name as a text component.
  (void)config;

  auto preview = this->preview("feature", "default");
  ASSERT_OK(preview);
  // The merge would touch KV and vector rows, yet there is a single entry: KV changes add no
  // derived state, and vectors are reported as current where documents need a rebuild.
  EXPECT_EQ(preview->derived_state,
            (std::vector<DerivedState>{{DerivedDisposition::Current, BranchCapability::Vector}}));

  // The target now has its own "v1". The key did not exist at the fork, so two different additions
  // meet, which counts as a conflict.
  env.commit("default", "default", {vector_row("default", vector_value(7, "0.2"))});
  auto conflicting = this->preview("feature", "default");
  ASSERT_OK(conflicting);
  ASSERT_EQ(conflicting->conflicts.size(), 1u);
  // The preview leaves out collection, key and revision and shows the content alone. The embedding
  // is held as 32-bit floats, so 0.1 comes back as the nearest float written out in full,
  // 0.10000000149011612.
  EXPECT_EQ(conflicting->conflicts[0].source_value, bytes("{\"embedding\":[0.10000000149011612],\"metadata\":null}"));
  EXPECT_EQ(conflicting->conflicts[0].target_value, bytes("{\"embedding\":[0.20000000298023224],\"metadata\":null}"));

  auto report = merge("feature", "default", MergeStrategy::SourceWins);
  ASSERT_OK(report);
  ASSERT_EQ(report->conflicts.size(), 1u);
  // The merge report gives the stored record byte for byte, revision included, unlike the reduced
  // form in the preview.
  EXPECT_EQ(report->conflicts[0].source_value, vector_value(1, "0.1"));
}

TEST_F(MergeBranchTest, SpacesFollowTheSource) {
  // "old" and "kept" get a row before feature is forked anew, so the fork inherits both spaces and
  // deleting them there is a change that the merge has to carry over.
  env.put_kv("default", "old", "k", "v");
  env.put_kv("default", "kept", "k", "v");
  ASSERT_OK(delete_branch(env.storage(), env.plane(), "feature"));
  ASSERT_OK(fork_branch_current(env.storage(), env.plane(), "default", "feature"));
  ASSERT_OK(delete_space(env.storage(), env.plane(), "feature", "old", true));
  ASSERT_OK(delete_space(env.storage(), env.plane(), "feature", "kept", true));
  env.put_kv("feature", "fresh", "k", "v");
  // An event in the target keeps "kept" alive there.
  env.commit("default", "kept",
             {env.row_put("default", RowFamily::Event, "kept", std::string_view("\0\0\0\0\0\0\0\0", 8),
                          text_bytes("e"))});

  // The merge removes the KV row from both deleted spaces. "old" is then empty and goes away,
  // while "kept" still holds an event, which a merge does not handle, and so stays.
  auto report = merge("feature", "default");
  ASSERT_OK(report);
  EXPECT_EQ(report->spaces_covered, (std::vector<std::string>{"default", "fresh", "kept"}));
  auto spaces = list_spaces(env.storage(), env.plane(), "default");
  ASSERT_OK(spaces);
  // The report and the stored list of spaces have to match, so the report tells the state after
  // the merge and not before it.
  EXPECT_EQ(*spaces, report->spaces_covered);
  EXPECT_EQ(env.get_kv("default", "fresh", "k"), "v");
  EXPECT_EQ(env.get_kv("default", "old", "k"), std::nullopt);
  EXPECT_EQ(env.get_kv("default", "kept", "k"), std::nullopt);
}

TEST_F(MergeBranchTest, AHalfDeletedTargetSpaceIsFinishedBeforeTheSourceRowsLand) {
  // Both branches create "logs" on their own after the fork. They share the name and no common
  // rows.
  env.put_kv("feature", "logs", "new", "v");
  env.put_kv("default", "logs", "leftover", "v");
  const BranchRecord target = env.record("default");
  // Commits just the marking step of a space deletion and stops there, as if the process had ended
  // half-way. The leftover row is still stored at this point.
  auto marking = space_removal_mutations(target, "logs", {"default"}, true);
  ASSERT_OK(marking);
  ASSERT_OK(commit_rows(env.storage(), RowCommitRequest{target.generation, std::move(*marking),
                                                        target.storage_branch_id}));

  auto report = merge("feature", "default");
  ASSERT_OK(report);
  EXPECT_EQ(env.get_kv("default", "logs", "new"), "v");
  // The pending deletion is finished first and takes the leftover row with it. In the opposite
  // order, it would also remove the "new" row that the merge had just written.
  EXPECT_EQ(env.get_kv("default", "logs", "leftover"), std::nullopt);
  auto exists = space_exists(env.storage(), env.plane(), "default", "logs");
  ASSERT_OK(exists);
  EXPECT_TRUE(*exists);
  // The space was removed and created again within one merge, so the catalog is checked for
  // consistency as well as the rows.
  ASSERT_OK(verify_space_catalog(env.storage(), env.record("default")));
}

TEST_F(MergeBranchTest, BranchesOutsideADirectLineageAreRefused) {
  ASSERT_OK(fork_branch_current(env.storage(), env.plane(), "default", "sibling"));
  ASSERT_OK(fork_branch_current(env.storage(), env.plane(), "feature", "grandchild"));
  // Covers two siblings, a grandchild merged past its parent, and a branch merged into itself.
  // Spelling out std::pair turns the literals into pointers, so the entries share one type despite
  // their different lengths.
  for (auto [source, target] : {std::pair{"feature", "sibling"}, std::pair{"grandchild", "default"},
                                std::pair{"feature", "feature"}}) {
    SCOPED_TRACE(std::string(source) + " into " + target);
    EXPECT_ENGINE_ERROR(merge(source, target), "invalid_argument.engine.branch_point",
                        "no branch point: the two branches are not in a direct fork lineage");
    EXPECT_ENGINE_ERROR(preview(source, target), "invalid_argument.engine.branch_point",
                        "no branch point: the two branches are not in a direct fork lineage");
  }
  // An unknown branch is reported as not found, which takes precedence over the lineage error.
  EXPECT_ENGINE_ERROR(merge("missing", "default"), "not_found.engine.branch", "branch `missing` does not exist");
}

TEST_F(MergeBranchTest, ARecreatedSourceNoLongerMatchesTheRecordedMerge) {
  env.put_kv("feature", "default", "a", "first");
  // Records feature, in its first life, as the merge parent of default. That record is still there
  // when the name is used again below.
  ASSERT_OK(merge("feature", "default"));
  ASSERT_OK(delete_branch(env.storage(), env.plane(), "feature"));
  ASSERT_OK(fork_branch_current(env.storage(), env.plane(), "default", "feature"));
  env.put_kv("feature", "default", "b", "second");
  auto report = merge("feature", "default");
  ASSERT_OK(report);
  // The recorded merge names the deleted branch, so it is passed over and the base is the new
  // fork. The value of "a" was already inherited through that fork, which leaves "b" as the one
  // write.
  EXPECT_EQ(report->branch_point, env.record("feature").parent->fork_version);
  EXPECT_EQ(report->applied.size(), 1u);
}

TEST_F(MergeBranchTest, AForkAtATimestampReadsItsBaseAsOfThatInstant) {
  // The commit point of the first write is kept, because its timestamp is the instant to fork at.
  // The second write comes after it and must stay invisible to the fork.
  const CommitPoint then = env.put_kv("default", "default", "a", "at fork");
  env.put_kv("default", "default", "a", "later");
  auto forked = fork_branch_at_timestamp(env.storage(), env.plane(), "default", "timed", then.timestamp);
  ASSERT_OK(forked);
  // The source ("timed") holds the value of the fork instant, unchanged; the
  // target changed it afterwards. Nothing to merge.
  auto report = merge("timed", "default");
  ASSERT_OK(report);
  EXPECT_TRUE(report->applied.empty());
  EXPECT_TRUE(report->conflicts.empty());
  // The report still names the branch point by version, although the base is read by timestamp.
  EXPECT_EQ(report->branch_point, forked->parent->fork_version);
  EXPECT_EQ(env.get_kv("default", "default", "a"), "later");
}

}  // namespace
}  // namespace velmor::engine
