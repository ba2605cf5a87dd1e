// The conversions from engine results into output payloads: identifiers as
// text, numbered states into their names, and nothing dropped or reordered.

#include <gtest/gtest.h>

#include <string>

#include "core/panic.h"
#include "executor/output/admin_results.h"
#include "executor/output/merge_results.h"
#include "executor/output/result_builders.h"
#include "output_json.h"

namespace velmor::executor {
namespace {

// Fills the identifier with one byte and sets the last to 01, so id_of(0xab) reads
// abababab-abab-abab-abab-ababababab01. A different fill for each identifier exposes a swap, and
// the odd last byte exposes a reversed byte order.
BranchId id_of(std::uint8_t byte) {
  BranchId::Bytes bytes{};
  bytes.fill(byte);
  bytes[15] = 0x01;
  return BranchId(bytes);
}

TEST(ResultBuilders, BranchIdentifiersOfTheBranchAndItsParentsBecomeText) {
  engine::BranchInfo info;
  info.name = "child";
  info.branch_id = id_of(0xab);
  info.generation = 3;
  info.status = engine::BranchStatus::Deleted;
  // The values after the identifier are the generation, fork version and fork timestamp; 2, 40 and
  // 41 differ so that an exchange would show.
  info.parent = engine::BranchParent{"parent", id_of(0x0c), 2, 40, 41};
  // The missing fifth value must appear as "merged_timestamp":null, not vanish. The final 44 has
  // no counterpart in the expected payload.
  info.merge_parent = engine::MergeParent{"src", id_of(0x7f), 5, 50, std::nullopt, 44};
  info.created_at = 10;
  info.deleted_at = 60;
  info.state_revision = 9;
  EXPECT_EQ(json_of(branch_info_from_record(info)),
            R"({"name":"child","branch_id":"abababab-abab-abab-abab-ababababab01","generation":3,)"
            R"("status":"deleted","parent":{"name":"parent","branch_id":"0c0c0c0c-0c0c-0c0c-0c0c-0c0c0c0c0c01",)"
            R"("generation":2,"fork_version":40,"fork_timestamp":41},"merge_parent":{"source_name":"src",)"
            R"("source_branch_id":"7f7f7f7f-7f7f-7f7f-7f7f-7f7f7f7f7f01","source_generation":5,"merged_at":50,)"
            R"("merged_timestamp":null},"created_at":10,"deleted_at":60,"state_revision":9})");

  // A catalog record converts the same way; its storage identity is not shown.
  engine::BranchRecord record;
  record.name = "plain";
  record.branch_id = id_of(0x11);
  // Differs from branch_id on purpose: if the conversion took the wrong identifier, the text would
  // show 22s instead of 11s.
  record.storage_branch_id = id_of(0x22);
  record.generation = 1;
  // The two absent parents are treated differently: parent is printed as null, while merge_parent
  // is left out. The active status and revision 0 come from the record's defaults.
  EXPECT_EQ(json_of(executor::branch_info_from_record(record)),
            R"({"name":"plain","branch_id":"11111111-1111-1111-1111-111111111101","generation":1,)"
            R"("status":"active","parent":null,"created_at":null,"deleted_at":null,"state_revision":0})");
}

TEST(ResultBuilders, CommitPointDurability) {
  engine::CommitPoint point;
  point.version = 4;
  point.timestamp = 5;
  point.committed_at = 6;
  point.durability = engine::Durability::Standard;
  // The put and delete counts are passed beside the commit point, here 2 and 3, whereas the
  // receipt below carries its own.
  EXPECT_EQ(json_of(commit_info_from_point(point, 2, 3)),
            R"({"version":4,"timestamp":5,"committed_at":6,"durability":"standard","put_count":2,)"
            R"("delete_count":3})");
  // The commit time is absent and must come out as null, with the field kept. The last two values
  // are the put and delete counts.
  engine::CommitReceipt receipt{9, 10, std::nullopt, engine::Durability::Uncertain, 1, 0};
  EXPECT_EQ(json_of(commit_info_from_receipt(receipt)),
            R"({"version":9,"timestamp":10,"committed_at":null,"durability":"uncertain","put_count":1,)"
            R"("delete_count":0})");
}

TEST(ResultBuilders, MergeReportKeepsEveryListInOrder) {
  engine::MergeReport merge;
  merge.source = "s";
  merge.target = "t";
  merge.branch_point = 3;
  merge.strategy = engine::MergeStrategy::SourceWins;
  merge.target_version = 8;
  // The engine rows name the capability last, the payload names it first. Identities and values
  // are raw bytes that leave as base64: 'a' becomes YQ== and '1' becomes MQ==.
  merge.applied = {{"sp", {'a'}, storage::Bytes{'1'}, engine::BranchCapability::GraphEdge},
                   {"sp", {'b'}, storage::Bytes{'2'}, engine::BranchCapability::Event}};
  merge.deleted = {{"sp", {'c'}, std::nullopt, engine::BranchCapability::VectorCollection}};
  // Only the source side has a value, so the payload carries source_value "eA==" and no
  // target_value key. The preview below covers the opposite side.
  merge.conflicts = {{"sp", {'d'}, storage::Bytes{'x'}, std::nullopt, engine::StrategyResult::SourceWins,
                      engine::ConflictKind::ModifyDeleteDivergence, engine::BranchCapability::GraphOntology}};
  merge.spaces_covered = {"default", "sp"};
  merge.capabilities_covered = {engine::BranchCapability::Kv, engine::BranchCapability::GraphMetadata};
  merge.capabilities_unsupported = {engine::BranchCapability::GraphNode};
  // Here the disposition comes before the capability, the reverse of the payload's order. Two
  // different dispositions check that each stays with its own capability.
  merge.derived_state = {{engine::DerivedDisposition::RebuildRequired, engine::BranchCapability::Vector},
                         {engine::DerivedDisposition::Current, engine::BranchCapability::Json}};
  EXPECT_EQ(json_of(merge_report_from_merge(merge)),
            R"({"source":"s","target":"t","branch_point":3,"strategy":"source_wins","target_version":8,)"
            R"("applied":[{"capability":"graph_edge","space":"sp","identity":"YQ==","value":"MQ=="},)"
            R"({"capability":"event","space":"sp","identity":"Yg==","value":"Mg=="}],)"
            R"("deleted":[{"capability":"vector_collection","space":"sp","identity":"Yw=="}],)"
            R"("conflicts":[{"capability":"graph_ontology","space":"sp","identity":"ZA==","source_value":"eA==",)"
            R"("kind":"modify_delete_divergence","strategy_result":"source_wins"}],"spaces_covered":["default","sp"],)"
            R"("capabilities_covered":["kv","graph_metadata"],"capabilities_unsupported":["graph_node"],)"
            R"("derived_state":[{"capability":"vector","disposition":"rebuild_required"},)"
            R"({"capability":"json","disposition":"current"}]})");

  // Strategy and branch point are left at their defaults and must read "strict" and 0. The lists
  // that were never filled still appear as [], so a reader of the payload can rely on the keys
  // being there.
  engine::MergePreview plan;
  plan.source = "s";
  plan.target = "t";
  plan.conflicts = {{"sp", {'e'}, std::nullopt, storage::Bytes{'y'}, engine::StrategyResult::Refused,
                     engine::ConflictKind::IncompatibleCollection, engine::BranchCapability::VectorCollection}};
  EXPECT_EQ(json_of(merge_preview_from_plan(plan)),
            R"({"source":"s","target":"t","branch_point":0,"strategy":"strict","conflicts":[{"capability":)"
            R"("vector_collection","space":"sp","identity":"ZQ==","target_value":"eQ==","kind":)"
            R"("incompatible_collection","strategy_result":"refused"}],"spaces_covered":[],)"
            R"("capabilities_covered":[],"capabilities_unsupported":[],"derived_state":[]})");
}

TEST(ResultBuilders, DiffKeepsTheEngineOrderAndEmptyLists) {
  engine::BranchDiffReport diff;
  diff.branch_a = "a";
  diff.branch_b = "b";
  engine::SpaceDiff kv;
  kv.space = "default";
  kv.capability = engine::BranchCapability::Kv;
  // Two-byte identities are encoded as a whole: k1 becomes azE=. The versions 4, 5 and 6 tie each
  // row to its place in the output.
  kv.added = {{{'k', '1'}, 4}};
  kv.modified = {{{'k', '2'}, 5}, {{'k', '3'}, 6}};
  // A space entry without any rows is not dropped: it keeps its position after the kv entry and
  // prints three empty lists.
  engine::SpaceDiff graph;
  graph.space = "default";
  graph.capability = engine::BranchCapability::GraphNode;
  diff.spaces = {kv, graph};
  EXPECT_EQ(json_of(branch_comparison_from_diff(diff)),
            R"({"branch_a":"a","branch_b":"b","spaces":[{"space":"default","capability":"kv","added":[)"
            R"({"identity":"azE=","version":4}],"removed":[],"modified":[{"identity":"azI=","version":5},)"
            R"({"identity":"azM=","version":6}]},{"space":"default","capability":"graph_node","added":[],)"
            R"("removed":[],"modified":[]}]})");
}

TEST(ResultBuilders, AdminViewsBecomeTheirPayloads) {
  // The host size 999 is set only to show that it is withheld: usable_host_bytes appears when the
  // budget was derived from the host, as in the next report, not when it was explicit.
  engine::MemoryBudgetReport explicit_budget{100, engine::MemoryBudgetSource::Explicit, 999};
  EXPECT_EQ(json_of(memory_budget_from_view(explicit_budget)), R"({"total_bytes":100,"source":"explicit"})");
  engine::MemoryBudgetReport derived{100, engine::MemoryBudgetSource::DerivedFromHost, 400};
  EXPECT_EQ(json_of(memory_budget_from_view(derived)),
            R"({"total_bytes":100,"source":"derived_from_host","usable_host_bytes":400})");

  engine::StorageReport report;
  report.audit = true;
  report.live_table_objects = 1;
  report.live_table_bytes = 2;
  report.snapshot_bytes = 3;
  // After the outcome and the deferral come bytes, objects and state changes; 7, 8 and 9 differ so
  // that a mix-up would show. The mark pass below has no deferral, so its payload omits that key,
  // and the sweep pass, still unset, is missing entirely.
  report.reclaim.last_purge = engine::ReclaimPassReport{storage::MaintenanceOutcome::Canceled,
                                                        storage::DeferralReason::UnsupportedScope, 7, 8, 9};
  report.reclaim.last_mark = engine::ReclaimPassReport{storage::MaintenanceOutcome::Reclaimed, std::nullopt, 1, 1, 1};
  report.reclaim.pending_reclaim_tasks = 2;
  EXPECT_EQ(json_of(storage_report_from_view(report)),
            R"({"audit":true,"live_table_objects":1,"live_table_bytes":2,"snapshot_bytes":3,"reclaim":{)"
            R"("last_mark":{"outcome":"reclaimed","bytes_reclaimed":1,"objects_affected":1,"state_changes":1},)"
            R"("last_purge":{"outcome":"canceled","deferral":"unsupported_scope","bytes_reclaimed":7,)"
            R"("objects_affected":8,"state_changes":9},"total_passes":0,"total_bytes_reclaimed":0,)"
            R"("reclaimed_passes":0,"deferred_passes":0,"pending_reclaim_tasks":2}})");

  // An outcome past the last named one is a storage defect.
  report.reclaim.last_sweep =
      engine::ReclaimPassReport{static_cast<storage::MaintenanceOutcome>(5), std::nullopt, 0, 0, 0};
  // The same report converted without trouble above, so the sweep outcome added since is what
  // raises the panic. The defect surfaces as an exception, not as a made-up name in the payload.
  EXPECT_THROW((void)storage_report_from_view(report), PanicError);

  engine::DatabaseDescription description;
  description.version = "1.2.7";
  description.target = engine::DatabaseTarget::DurableLocal;
  description.vector_collections = {{"v", 3, engine::VectorMetricKind::Euclidean, 2}};
  description.graphs = {{"g", 1, 0}};
  // The description has many fields left at their defaults, so only chosen fragments are searched
  // for instead of comparing the whole text.
  const std::string described = json_of(database_description_from_view(description));
  EXPECT_NE(described.find(R"("target":"durable_local")"), std::string::npos) << described;
  EXPECT_NE(described.find(R"("vector_collections":[{"name":"v","dimension":3,"metric":"euclidean","count":2}])"),
            std::string::npos)
      << described;
  // Nothing in this test sets these two flags; the conversion has to yield true for both without
  // help from the caller.
  EXPECT_NE(described.find(R"("arrow":true,"inference":true})"), std::string::npos) << described;

  // Only the space catalog is marked corrupt. The other components must keep their default of
  // healthy, which shows that one component's state does not spill into its neighbours.
  engine::HealthReport health;
  health.status = engine::HealthStatus::Unhealthy;
  health.space_catalog = engine::ComponentStatus::Corrupt;
  health.default_branch = "d";
  EXPECT_EQ(json_of(health_report_from_view(health)),
            R"({"status":"unhealthy","identity":"healthy","registry":"healthy","branch_catalog":"healthy",)"
            R"("space_catalog":"corrupt","default_branch":"d","branch_count":0})");
}

}  // namespace
}  // namespace velmor::executor
