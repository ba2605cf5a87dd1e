// The branch and space payloads: key order, null against left-out members, and
// byte strings as base64.

#include <gtest/gtest.h>

#include <string>

#include "executor/command/records/enums.h"
#include "executor/output/branch_outputs.h"
#include "output_json.h"

namespace velmor::executor {
namespace {

// This id is unlike the one in plain_branch, so a parent id written in place of the branch's own
// would be caught.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// A branch with the required members alone: no parent, no merge parent and no times. Tests take a
// fresh copy and add what they need.
BranchInfo plain_branch() {
  return BranchInfo{.name = "main", .branch_id = "00000000-0000-0000-0000-000000000001", .generation = 1,
                    .status = BranchStatus::Active, .state_revision = 2};
}

TEST(BranchOutputs, UnforkedBranchWritesNullParentAndNoMergeParent) {
  // Two rules for absence meet in one object: parent and the two times are written as null, while
  // merge_parent is left out altogether.
  EXPECT_EQ(json_of(plain_branch()),
            R"({"name":"main","branch_id":"00000000-0000-0000-0000-000000000001","generation":1,)"
            R"("status":"active","parent":null,"created_at":null,"deleted_at":null,"state_revision":2})");
}

TEST(BranchOutputs, ForkedAndMergedBranchWritesBothParents) {
  BranchInfo info = plain_branch();
  info.status = BranchStatus::Deleted;
  // The parent has no fork timestamp, which is written as null inside it, so the null rule also
  // applies one level down.
  info.parent = BranchForkParent{.name = "src", .branch_id = kId, .generation = 3, .fork_version = 9};
  info.merge_parent = BranchMergeParent{.source_name = "m", .source_branch_id = kId, .source_generation = 4,
                                        .merged_at = 11, .merged_timestamp = 12};
  info.created_at = 5;
  info.deleted_at = 6;
  // The first piece is made a std::string because kId is a plain pointer: each + that follows then
  // joins text. All numbers differ, so generation, version and time cannot be confused with one
  // another.
  EXPECT_EQ(json_of(info),
            std::string(R"({"name":"main","branch_id":"00000000-0000-0000-0000-000000000001","generation":1,)") +
                R"("status":"deleted","parent":{"name":"src","branch_id":")" + kId +
                R"(","generation":3,"fork_version":9,"fork_timestamp":null},"merge_parent":{"source_name":"m",)" +
                R"("source_branch_id":")" + kId +
                R"(","source_generation":4,"merged_at":11,"merged_timestamp":12},"created_at":5,"deleted_at":6,)" +
                R"("state_revision":2})");
}

TEST(BranchOutputs, BranchPageEndsWithoutCursor) {
  // A last page reports has_more as false and a null cursor even when it holds no items, so a
  // reader has a fixed end mark to test for.
  EXPECT_EQ(json_of(BranchPage::last({})), R"({"items":[],"has_more":false,"cursor":null})");
}

TEST(BranchOutputs, DeleteResultWritesNullCleanupAndGenerations) {
  // The effect is filled by position as applied, kind, matched and affected count. The generations
  // and the cleanup stay unset for the first comparison, which expects null for all three.
  BranchDeleteResult result{.deleted = true,
                            .effect = {true, WriteEffectKind::Deleted, true, 1},
                            .branch = plain_branch()};
  // The branch part is taken from its own writer, so this test stays valid when the branch layout
  // changes and checks just the members around it.
  const std::string branch = json_of(plain_branch());
  EXPECT_EQ(json_of(result),
            R"({"deleted":true,"effect":{"applied":true,"kind":"deleted","matched":true,"affected_count":1},)"
            R"("branch":)" + branch + R"(,"generation_before":null,"generation_after":null,"cleanup":null})");
  result.generation_before = 1;
  result.generation_after = 2;
  // Filled by position: 3 removed refs, 4 releasable tables and 5 protected tables.
  result.cleanup = BranchCleanup{3, 4, 5};
  EXPECT_EQ(json_of(result),
            R"({"deleted":true,"effect":{"applied":true,"kind":"deleted","matched":true,"affected_count":1},)"
            R"("branch":)" + branch + R"(,"generation_before":1,"generation_after":2,"cleanup":{"removed_refs":3,)"
            R"("releasable_tables":4,"protected_tables":5}})");
}

TEST(BranchOutputs, ComparisonKeepsEmptyListsOfAnEntry) {
  // The first entry sets none of its three lists and the second sets two of them. In both, an
  // unset list must appear as [] rather than go missing.
  BranchComparison comparison{
      .branch_a = "a",
      .branch_b = "b",
      .spaces = {SpaceDiff{.space = "default", .capability = PrimitiveCapability::GraphOntology},
                 SpaceDiff{.space = "s",
                           .capability = PrimitiveCapability::VectorCollection,
                           .added = {{Bytes{0xff, 0x00}, 3}},
                           .modified = {{Bytes{}, 4}}}}};
  // Identities are raw bytes written as base64. FF 00 splits into the six-bit groups 63, 48 and 0,
  // giving /wA and one = of padding. An identity of no bytes becomes an empty string and its entry
  // is kept.
  EXPECT_EQ(json_of(comparison),
            R"({"branch_a":"a","branch_b":"b","spaces":[{"space":"default","capability":"graph_ontology",)"
            R"("added":[],"removed":[],"modified":[]},{"space":"s","capability":"vector_collection",)"
            R"("added":[{"identity":"/wA=","version":3}],"removed":[],"modified":[{"identity":"","version":4}]}]})");
  EXPECT_EQ(json_of(BranchComparison{"a", "b", {}}), R"({"branch_a":"a","branch_b":"b","spaces":[]})");
}

TEST(BranchOutputs, MergeReportLeavesOutTheCommitItDidNotMake) {
  // With no target version or timestamp set, both keys are left out, which is how a reader sees
  // that no commit was made. The lists remain as [].
  MergeReport report{.source = "s", .target = "t", .branch_point = 7, .strategy = MergeStrategy::SourceWins};
  EXPECT_EQ(json_of(report),
            R"({"source":"s","target":"t","branch_point":7,"strategy":"source_wins","applied":[],"deleted":[],)"
            R"("conflicts":[],"spaces_covered":[],"capabilities_covered":[],"capabilities_unsupported":[],)"
            R"("derived_state":[]})");

  report.target_version = 8;
  // The one-byte key k (0x6B) has the six-bit groups 26 and 48, which give aw and two = of
  // padding.
  report.applied = {MergeChange{PrimitiveCapability::Kv, "default", Bytes{'k'}, Bytes{'v'}}};
  // A deleted entry has no value, so its value key is dropped instead of being written as null or
  // an empty string.
  report.deleted = {MergeChange{PrimitiveCapability::Json, "default", Bytes{'d'}, std::nullopt}};
  // The fields run identity, source value, target value, kind and resolution. The target value is
  // absent in this conflict, so only source_value is written.
  report.conflicts = {MergeConflict{PrimitiveCapability::Kv, "default", Bytes{'c'}, Bytes{'s'}, std::nullopt,
                                    ConflictKind::ModifyDeleteDivergence, ConflictResolution::SourceWins}};
  report.spaces_covered = {"default"};
  report.capabilities_covered = {PrimitiveCapability::Kv, PrimitiveCapability::Json};
  report.capabilities_unsupported = {PrimitiveCapability::GraphEdge};
  report.derived_state = {{PrimitiveCapability::Vector, DerivedStateDisposition::RebuildRequired}};
  EXPECT_EQ(json_of(report),
            R"({"source":"s","target":"t","branch_point":7,"strategy":"source_wins","target_version":8,)"
            R"("applied":[{"capability":"kv","space":"default","identity":"aw==","value":"dg=="}],)"
            R"("deleted":[{"capability":"json","space":"default","identity":"ZA=="}],)"
            R"("conflicts":[{"capability":"kv","space":"default","identity":"Yw==","source_value":"cw==",)"
            R"("kind":"modify_delete_divergence","strategy_result":"source_wins"}],"spaces_covered":["default"],)"
            R"("capabilities_covered":["kv","json"],"capabilities_unsupported":["graph_edge"],)"
            R"("derived_state":[{"capability":"vector","disposition":"rebuild_required"}]})");

  // Set after the full comparison, so one short search is enough to show that the timestamp sits
  // between the version and the applied list.
  report.target_timestamp = 9;
  const std::string with_timestamp = json_of(report);
  EXPECT_NE(with_timestamp.find(R"("strategy":"source_wins","target_version":8,"target_timestamp":9,"applied")"),
            std::string::npos);
}

TEST(BranchOutputs, PreviewWritesConflictsWithoutValues) {
  // The strategy is not set and reads "strict" in the text, the default of that field. A branch
  // point of 0 is written as a number, not treated as absent.
  MergePreview preview{.source = "s",
                       .target = "t",
                       .branch_point = 0,
                       .conflicts = {MergeConflict{PrimitiveCapability::Vector, "x", Bytes{1}, std::nullopt, Bytes{2},
                                                   ConflictKind::IncompatibleCollection, ConflictResolution::Refused}},
                       .capabilities_covered = {PrimitiveCapability::Event}};
  // A preview has no applied or deleted lists and no target version. This conflict mirrors the one
  // in the report test: the source value is missing and the target byte 02 is written as Ag==.
  EXPECT_EQ(json_of(preview),
            R"({"source":"s","target":"t","branch_point":0,"strategy":"strict","conflicts":[{"capability":"vector",)"
            R"("space":"x","identity":"AQ==","target_value":"Ag==","kind":"incompatible_collection",)"
            R"("strategy_result":"refused"}],"spaces_covered":[],"capabilities_covered":["event"],)"
            R"("capabilities_unsupported":[],"derived_state":[]})");
}

TEST(BranchOutputs, SpaceResultsLeaveOutAMissingCommit) {
  // An unchanged space has no commit, and the commit key goes with it. The effect still says
  // matched, so the caller learns that the space was already there.
  EXPECT_EQ(json_of(SpaceCreateResult{"s", {false, WriteEffectKind::Unchanged, true, 0}, std::nullopt}),
            R"({"space":"s","effect":{"applied":false,"kind":"unchanged","matched":true,"affected_count":0}})");
  // The commit has no committed_at and no delete count set. The first is written as null and the
  // second as 0, although the commit as a whole would be left out if absent.
  CommitInfo commit{.version = 3, .timestamp = 4, .durability = engine::Durability::NotDurable, .put_count = 1};
  EXPECT_EQ(json_of(SpaceCreateResult{"s", {true, WriteEffectKind::Created, false, 1}, commit}),
            R"({"space":"s","effect":{"applied":true,"kind":"created","matched":false,"affected_count":1},)"
            R"("commit":{"version":3,"timestamp":4,"committed_at":null,"durability":"not_durable","put_count":1,)"
            R"("delete_count":0}})");
  // Zero deleted rows and the force flag are written even when nothing was found, so only the
  // commit key depends on the outcome.
  EXPECT_EQ(json_of(SpaceDeleteResult{"s", true, 0, {false, WriteEffectKind::NotFound, false, 0}, std::nullopt}),
            R"({"space":"s","force":true,"deleted_rows":0,"effect":{"applied":false,"kind":"not_found",)"
            R"("matched":false,"affected_count":0}})");
  EXPECT_EQ(json_of(SpaceDeleteResult{"s", false, 2, {true, WriteEffectKind::Deleted, true, 1}, commit}),
            R"({"space":"s","force":false,"deleted_rows":2,"effect":{"applied":true,"kind":"deleted",)"
            R"("matched":true,"affected_count":1},"commit":{"version":3,"timestamp":4,"committed_at":null,)"
            R"("durability":"not_durable","put_count":1,"delete_count":0}})");
}

}  // namespace
}  // namespace velmor::executor
