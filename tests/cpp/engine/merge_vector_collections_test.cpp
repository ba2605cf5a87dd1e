// The vector collection step of merges: three-way comparison of collection
// configurations, with the target's surviving vectors deciding whether a
// configuration may change under them.

#include <gtest/gtest.h>

#include <memory>

#include "branch_test_support.h"
#include "engine/branch/branch_merge.h"
#include "engine/branch/branch_operations.h"
#include "engine/branch/vector_collection_merge.h"
#include "engine/persistence/key_components.h"

namespace velmor::engine {
namespace {

using testing::EngineDatabase;
using testing::stored_record;

// Checks the collection step of a merge from `feature` into `default` by comparing the mutations
// and conflicts it returns. The fixture commits one configuration and one vector and then forks,
// so those rows form the common base; tests commit further changes on either branch and compute
// the outcome, mostly through run(). Vectors matter as much as configurations here, because those
// the target would keep decide whether a configuration may change or go. Expected configurations
// come from the same builder as the stored ones, so they compare as equal records.
storage::Bytes config(int dimension, std::string_view metric = "cosine", std::string_view model = "") {
  std::string json = "{\"collection\":\"docs\",\"dimension\":" + std::to_string(dimension) + ",\"metric\":\"" +
                     std::string(metric) + "\"";
  if (!model.empty()) json += ",\"embedding_model\":\"" + std::string(model) + "\"";
  return stored_record(json + "}");
}

// The payload is fixed apart from the key, so vectors made here differ only by key and the tests
// turn on a row's presence or absence, not on its embedding.
storage::Bytes vector_value(std::string_view key) {
  return stored_record("{\"collection\":\"docs\",\"key\":\"" + std::string(key) +
                       "\",\"vector_revision\":1,\"embedding\":[1.0],\"metadata\":null}");
}

class MergeVectorCollectionsTest : public ::testing::Test {
 protected:
  // The order fixes the merge base: configuration and vector are committed to `default` before the
  // fork, so both branches start with dimension 3 and `base_vector`. A commit made before the fork
  // would be shared by both sides and would not count as a change. Calling this again replaces the
  // database, which gives a table-driven test a new base for each case.
  void SetUp() override {
    fresh = std::make_unique<EngineDatabase>();
    ASSERT_TRUE(env().ok());
    set_config("default", config(3));
    put_vector("default", "base_vector");
    ASSERT_OK(fork_branch_current(env().storage(), env().plane(), "default", "feature"));
  }

  // An empty optional deletes the configuration row and leaves the collection's vector rows alone,
  // which is how the tests get a source with vectors but no configuration.
  void set_config(std::string_view branch, std::optional<storage::Bytes> value) {
    // The storage branch id is looked up from the branch's record, so the same logical key
    // addresses a separate row on each branch.
    StorageRowKey row{vector_collection_row_key("vs", "docs"), env().record(branch).storage_branch_id,
                      EngineStorageSpace::VectorCollectionRows};
    env().commit(branch, "vs", {value ? RowMutation::put(row, *value) : RowMutation::del(row)});
  }
  void put_vector(std::string_view branch, std::string_view key) {
    env().commit(branch, "vs",
               {RowMutation::put(StorageRowKey{vector_row_key("vs", "docs", key), env().record(branch).storage_branch_id,
                                               EngineStorageSpace::VectorRows},
                                 vector_value(key))});
  }
  // Deleting on `feature` a vector that came from the base is a source-side deletion: it takes
  // that vector out of the target's survivors, although `default` still holds its row before the
  // merge.
  void delete_vector(std::string_view branch, std::string_view key) {
    env().commit(branch, "vs",
               {RowMutation::del(StorageRowKey{vector_row_key("vs", "docs", key), env().record(branch).storage_branch_id,
                                               EngineStorageSpace::VectorRows})});
  }

  // Fixes the direction, `feature` as source and `default` as target, and limits the comparison to
  // the spaces `default` and `vs`. The default strategy is the strict one, so tests name a
  // strategy only where it matters.
  CollectionMergeOutcome run(MergeStrategy strategy = MergeStrategy::Strict,
                             std::vector<std::string> deleted_spaces = {}) {
    auto outcome = merge_vector_collections(env().storage(), env().record("feature"), env().record("default"),
                                            {"default", "vs"}, deleted_spaces, strategy);
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().display());
    // On an error the failure is already recorded above; the empty outcome only gives the caller
    // something to go on with.
    return outcome ? std::move(*outcome) : CollectionMergeOutcome{};
  }

  static void expect_single_conflict(const CollectionMergeOutcome& outcome, ConflictKind kind,
                                     StrategyResult result) {
    // The count is checked first because the lines below index the first conflict.
    ASSERT_EQ(outcome.conflicts.size(), 1u);
    EXPECT_EQ(outcome.conflicts[0].kind, kind);
    EXPECT_EQ(outcome.conflicts[0].strategy_result, result);
    EXPECT_EQ(outcome.conflicts[0].capability, BranchCapability::Vector);
    EXPECT_EQ(outcome.conflicts[0].space, "vs");
    EXPECT_EQ(storage::text_of(outcome.conflicts[0].identity), component_text());
  }
  // A conflict identifies the collection by its encoded key component, not by the plain text
  // `docs`, so the expected identity is built with the same encoder.
  static std::string component_text() {
    storage::Bytes out;
    append_text_component(out, "docs", "test");
    return std::string(storage::text_of(out));
  }

  EngineDatabase& env() { return *fresh; }
  std::unique_ptr<EngineDatabase> fresh;
};

// Comparison is by content, not by whether a branch has written: 3 to 4 on both sides is a change
// from the base, yet the sides agree, so there is nothing to write and nothing to report.
TEST_F(MergeVectorCollectionsTest, UnchangedOrEquallyChangedConfigurationsNeedNothing) {
  CollectionMergeOutcome unchanged = run();
  EXPECT_TRUE(unchanged.mutations.empty());
  EXPECT_TRUE(unchanged.conflicts.empty());
  set_config("feature", config(4));
  set_config("default", config(4));
  CollectionMergeOutcome same = run();
  EXPECT_TRUE(same.mutations.empty());
  EXPECT_TRUE(same.conflicts.empty());
}

TEST_F(MergeVectorCollectionsTest, SourceChangeIsPutUnlessSurvivingTargetVectorsCannotTakeIt) {
  struct Case {
    const char* name;
    storage::Bytes incoming;
    bool target_adds_vector;
    bool put;
  };
  // The base is dimension 3 with `cosine`, so each row changes one property. Dimension and metric
  // are refused over a surviving vector; adding a model is accepted. The first row repeats the
  // dimension change without a survivor and passes, which shows that the vectors cause the
  // refusal.
  const std::vector<Case> cases = {
      {"no surviving vectors: no check", config(4), false, true},
      {"dimension change over survivors", config(4), true, false},
      {"metric change over survivors", config(3, "dot_product"), true, false},
      {"adding a model over survivors", config(3, "cosine", "m1"), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a new database; otherwise configurations and vectors from the previous
    // case would change the base and the survivors.
    SetUp();
    set_config("feature", c.incoming);
    // The source drops the base vector so that only the target's own additions survive.
    delete_vector("feature", "base_vector");
    if (c.target_adds_vector) put_vector("default", "target_vector");
    // Uses the most permissive strategy these tests have, to show that a refused configuration
    // stays refused even when the source is meant to win.
    CollectionMergeOutcome outcome = run(MergeStrategy::SourceWins);
    if (c.put) {
      ASSERT_EQ(outcome.mutations.size(), 1u);
      EXPECT_EQ(outcome.mutations[0].kind, RowMutation::Kind::Put);
      EXPECT_EQ(outcome.mutations[0].value, c.incoming);
      EXPECT_TRUE(outcome.conflicts.empty());
    } else {
      EXPECT_TRUE(outcome.mutations.empty());
      expect_single_conflict(outcome, ConflictKind::IncompatibleCollection, StrategyResult::Refused);
    }
  }
}

// With base 3, source 4 and target 5, both sides have changed and disagree. Unlike a modify/delete
// conflict, this one is not settled by letting the source win.
TEST_F(MergeVectorCollectionsTest, DivergentConfigurationsAreIncompatibleUnderBothStrategies) {
  set_config("feature", config(4));
  set_config("default", config(5));
  for (MergeStrategy strategy : {MergeStrategy::Strict, MergeStrategy::SourceWins}) {
    CollectionMergeOutcome outcome = run(strategy);
    EXPECT_TRUE(outcome.mutations.empty());
    expect_single_conflict(outcome, ConflictKind::IncompatibleCollection, StrategyResult::Refused);
  }
  // The merge itself is refused whatever the strategy.
  EXPECT_ENGINE_ERROR(merge_branch(env().storage(), env().plane(), "feature", "default", MergeStrategy::SourceWins),
                      "conflict.engine.promotion", "promotion of `feature` into `default` refused: 1 conflict(s)");
}

// Walks one database through three states, so each step builds on the commits before it. Keeping
// the configuration because of surviving vectors is not a conflict: both lists stay empty.
TEST_F(MergeVectorCollectionsTest, SourceDeletionRemovesTheConfigurationUnlessTargetVectorsSurvive) {
  set_config("feature", std::nullopt);
  // The source still holds the base vector, so it survives in the target.
  CollectionMergeOutcome kept = run();
  EXPECT_TRUE(kept.mutations.empty());
  EXPECT_TRUE(kept.conflicts.empty());

  // With the base vector gone from the source as well, no vector would remain in the target, so
  // the configuration can be deleted.
  delete_vector("feature", "base_vector");
  CollectionMergeOutcome removed = run();
  ASSERT_EQ(removed.mutations.size(), 1u);
  EXPECT_EQ(removed.mutations[0].kind, RowMutation::Kind::Delete);

  // A vector added only on the target survives the merge, so its configuration has to stay and the
  // deletion from the previous step is no longer produced.
  put_vector("default", "added_later");
  CollectionMergeOutcome survives = run();
  EXPECT_TRUE(survives.mutations.empty());
  EXPECT_TRUE(survives.conflicts.empty());
}

TEST_F(MergeVectorCollectionsTest, DeleteAgainstChangeIsModifyDelete) {
  set_config("feature", std::nullopt);
  // Removes the last vector from the survivors; with it left in place, the configuration deletion
  // could be held back for the vector's sake.
  delete_vector("feature", "base_vector");
  set_config("default", config(4));
  CollectionMergeOutcome strict = run(MergeStrategy::Strict);
  EXPECT_TRUE(strict.mutations.empty());
  expect_single_conflict(strict, ConflictKind::ModifyDeleteDivergence, StrategyResult::Refused);
  EXPECT_FALSE(strict.conflicts[0].source_value.has_value());
  EXPECT_EQ(strict.conflicts[0].target_value, config(4));

  // The conflict is still reported when the source wins, now marked as resolved that way, and the
  // delete mutation comes with it. Callers therefore cannot take a non-empty conflict list to mean
  // that nothing will be written.
  CollectionMergeOutcome wins = run(MergeStrategy::SourceWins);
  expect_single_conflict(wins, ConflictKind::ModifyDeleteDivergence, StrategyResult::SourceWins);
  ASSERT_EQ(wins.mutations.size(), 1u);
  EXPECT_EQ(wins.mutations[0].kind, RowMutation::Kind::Delete);
}

TEST_F(MergeVectorCollectionsTest, TargetChangeConflictsOnlyWhenTheSourceChangedVectors) {
  set_config("default", config(4));
  EXPECT_TRUE(run().conflicts.empty());
  // The source configuration is still the base's dimension 3, but a vector written under it would
  // now land in a target set to 4. That makes an otherwise harmless target-side change a conflict.
  put_vector("feature", "source_vector");
  CollectionMergeOutcome outcome = run();
  EXPECT_TRUE(outcome.mutations.empty());
  expect_single_conflict(outcome, ConflictKind::IncompatibleCollection, StrategyResult::Refused);
  EXPECT_EQ(outcome.conflicts[0].source_value, config(3));
}

TEST_F(MergeVectorCollectionsTest, CollectionOnlyOnTheSourceIsPutAndDeletedSpacesLoseTheirCollections) {
  env().commit("feature", "fresh",
             {RowMutation::put(StorageRowKey{vector_collection_row_key("fresh", "docs"),
                                             env().record("feature").storage_branch_id,
                                             EngineStorageSpace::VectorCollectionRows},
                               config(2))});
  // Called directly because run() compares `vs`, while here `vs` is passed as a deleted space and
  // `fresh` is compared in its place.
  auto outcome = merge_vector_collections(env().storage(), env().record("feature"), env().record("default"),
                                          {"default", "fresh"}, {"vs"}, MergeStrategy::Strict);
  ASSERT_OK(outcome);
  ASSERT_EQ(outcome->mutations.size(), 2u);
  // The order is part of the expectation: the put for the compared space comes first, then the
  // delete for the dropped space. The `vs` configuration goes even though `default` still holds
  // `base_vector` there, so surviving vectors do not protect a deleted space.
  EXPECT_EQ(outcome->mutations[0].kind, RowMutation::Kind::Put);
  EXPECT_EQ(outcome->mutations[0].row.key, vector_collection_row_key("fresh", "docs"));
  EXPECT_EQ(outcome->mutations[1].kind, RowMutation::Kind::Delete);
  EXPECT_EQ(outcome->mutations[1].row.key, vector_collection_row_key("vs", "docs"));
  EXPECT_TRUE(outcome->conflicts.empty());
}

}  // namespace
}  // namespace velmor::engine
