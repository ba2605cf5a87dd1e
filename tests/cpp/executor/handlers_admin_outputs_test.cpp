// The administration payloads: key order, and which members are left out when
// absent rather than written as null.

#include <gtest/gtest.h>

#include <string>

#include "executor/output/admin_outputs.h"
#include "executor/output/output.h"
#include "executor/output/scalar_payloads.h"
#include "output_json.h"

namespace velmor::executor {
namespace {

TEST(AdminOutputs, DatabaseInfoCarriesUsableHostBytesOnlyForDerivedBudgets) {
  // An explicit budget leaves usable_host_bytes unset, and the key then disappears instead of
  // reading null or 0. The counts differ from each other, so swapped members would show in the
  // text.
  DatabaseInfo info{.version = "1.2.7",
                    .target = DatabaseTarget::Cache,
                    .created = true,
                    .durable = false,
                    .default_branch = "main",
                    .branch_count = 2,
                    .space_count = 1,
                    .memory_budget = {.total_bytes = 64, .source = MemoryBudgetSource::Explicit},
                    .open = true};
  EXPECT_EQ(json_of(info),
            R"({"version":"1.2.7","target":"cache","created":true,"durable":false,"default_branch":"main",)"
            R"("branch_count":2,"space_count":1,"memory_budget":{"total_bytes":64,"source":"explicit"},"open":true})");

  // A fixed default is written like an explicit budget apart from its source. Assigning a whole
  // new budget also resets any member that is not named here.
  info.memory_budget = {.total_bytes = 10, .source = MemoryBudgetSource::FixedDefault};
  EXPECT_EQ(json_of(info.memory_budget), R"({"total_bytes":10,"source":"fixed_default"})");
  // With the host figure set, the key comes last: a budget of 10 taken from 40 usable bytes.
  info.memory_budget = {.total_bytes = 10, .source = MemoryBudgetSource::DerivedFromHost, .usable_host_bytes = 40};
  EXPECT_EQ(json_of(info.memory_budget), R"({"total_bytes":10,"source":"derived_from_host","usable_host_bytes":40})");
}

TEST(AdminOutputs, HealthLeavesOutAnUncheckedSpaceCatalog) {
  // Four different component states are used, so a state written under the wrong key would be
  // noticed. Missing is a finding about the space catalog and is written like the other states.
  HealthReport report{.status = HealthStatus::Unhealthy,
                      .identity = ComponentState::Healthy,
                      .registry = ComponentState::Unavailable,
                      .branch_catalog = ComponentState::Corrupt,
                      .space_catalog = ComponentState::Missing,
                      .default_branch = "default",
                      .branch_count = 1};
  EXPECT_EQ(json_of(report),
            R"({"status":"unhealthy","identity":"healthy","registry":"unavailable","branch_catalog":"corrupt",)"
            R"("space_catalog":"missing","default_branch":"default","branch_count":1})");
  // Emptying the optional means that no state is known for the space catalog. The whole key goes,
  // which keeps this case apart from the "missing" above, and the members around it keep their
  // places.
  report.space_catalog.reset();
  report.status = HealthStatus::Degraded;
  EXPECT_EQ(json_of(report),
            R"({"status":"degraded","identity":"healthy","registry":"unavailable","branch_catalog":"corrupt",)"
            R"("default_branch":"default","branch_count":1})");
}

TEST(AdminOutputs, MetricsAndConfigKeepTheirOrder) {
  // Branch and space counts are 3 and 4 rather than equal, so the two cannot trade places unseen.
  // The control status uses the same words as the status of the health report.
  EXPECT_EQ(json_of(MetricsReport{.target = DatabaseTarget::DurableLocal,
                                  .durable = true,
                                  .open = true,
                                  .branch_count = 3,
                                  .space_count = 4,
                                  .control_status = HealthStatus::Degraded}),
            R"({"target":"durable_local","durable":true,"open":true,"branch_count":3,"space_count":4,)"
            R"("control_status":"degraded"})");
  // This same object appears as the config member of a database description, so a change in its
  // key order also breaks the description test further down.
  EXPECT_EQ(json_of(DatabaseConfig{.target = DatabaseTarget::Cache, .created = true, .durable = false,
                                   .default_branch = "d"}),
            R"({"target":"cache","created":true,"durable":false,"default_branch":"d"})");
}

TEST(AdminOutputs, StorageReportWithoutOptionalFiguresHasOnlyTheFixedKeys) {
  // The three named figures and the four reclaim totals are written even at zero. Figures left
  // unset, the two last passes and the pending task count vanish from the text, so a reader can
  // tell unknown from zero.
  StorageReport report{.audit = false, .live_table_objects = 0, .live_table_bytes = 0};
  EXPECT_EQ(json_of(report),
            R"({"audit":false,"live_table_objects":0,"live_table_bytes":0,"reclaim":{"total_passes":0,)"
            R"("total_bytes_reclaimed":0,"reclaimed_passes":0,"deferred_passes":0}})");
}

TEST(AdminOutputs, StorageReportWritesEveryFigureInItsPlace) {
  StorageReport report{.audit = true, .live_table_objects = 1, .live_table_bytes = 2};
  // Figures are numbered in the order in which they are written. The fixed members hold 1 and 2,
  // so the nineteen optional ones below receive 3 to 21, and a figure in the wrong place shows up
  // as a number out of sequence.
  std::uint64_t next = 3;
  // The list must follow the key order of the writer. A figure inserted in the middle shifts the
  // number of each later one in the expected text. The pointers also need one common type, since a
  // braced list in a range-for cannot mix types.
  for (auto* figure :
       {&report.wal_retained_bytes, &report.wal_active_bytes, &report.wal_retained_segments,
        &report.wal_retention_watermark, &report.unreferenced_objects, &report.unreferenced_bytes,
        &report.quarantined_objects, &report.quarantined_bytes, &report.snapshot_objects, &report.snapshot_bytes,
        &report.superseded_snapshots, &report.superseded_snapshot_bytes, &report.timeline_segment_objects,
        &report.timeline_segment_bytes, &report.superseded_timeline_segments,
        &report.superseded_timeline_segment_bytes, &report.wal_reclaimable_bytes, &report.wal_tail_bytes,
        &report.total_bytes}) {
    *figure = next++;
  }
  // A deferred pass carries its reason between the outcome and the byte count. Zero bytes
  // reclaimed is still written, as the pass did report a figure.
  report.reclaim.last_sweep = ReclaimPass{.outcome = MaintenanceOutcome::Deferred,
                                          .deferral = DeferralReason::InventoryAdvanced,
                                          .bytes_reclaimed = 0,
                                          .objects_affected = 5,
                                          .state_changes = 1};
  // No deferral is given, so that key is left out, and the two counts not named here are written
  // as their default 0.
  report.reclaim.last_wal_truncation = ReclaimPass{.outcome = MaintenanceOutcome::Reclaimed, .bytes_reclaimed = 9};
  // The totals are independent fields and are not worked out from the passes: one deferred and one
  // reclaimed pass are set above, yet reclaimed_passes and deferred_passes stay 0 in the text.
  report.reclaim.total_passes = 2;
  // A pending count of zero is a known value and is written. The previous test leaves it unset and
  // gets no key at all.
  report.reclaim.pending_reclaim_tasks = 0;
  EXPECT_EQ(json_of(report),
            R"({"audit":true,"live_table_objects":1,"live_table_bytes":2,"wal_retained_bytes":3,)"
            R"("wal_active_bytes":4,"wal_retained_segments":5,"wal_retention_watermark":6,)"
            R"("unreferenced_objects":7,"unreferenced_bytes":8,"quarantined_objects":9,"quarantined_bytes":10,)"
            R"("snapshot_objects":11,"snapshot_bytes":12,"superseded_snapshots":13,)"
            R"("superseded_snapshot_bytes":14,"timeline_segment_objects":15,"timeline_segment_bytes":16,)"
            R"("superseded_timeline_segments":17,"superseded_timeline_segment_bytes":18,)"
            R"("wal_reclaimable_bytes":19,"wal_tail_bytes":20,"total_bytes":21,"reclaim":{)"
            R"("last_sweep":{"outcome":"deferred","deferral":"inventory_advanced","bytes_reclaimed":0,)"
            R"("objects_affected":5,"state_changes":1},)"
            R"("last_wal_truncation":{"outcome":"reclaimed","bytes_reclaimed":9,"objects_affected":0,)"
            R"("state_changes":0},"total_passes":2,"total_bytes_reclaimed":0,"reclaimed_passes":0,)"
            R"("deferred_passes":0,"pending_reclaim_tasks":0}})");
}

TEST(AdminOutputs, DescriptionWritesEmptyListsAndEveryCapability) {
  // Empty spaces are written as [] and an empty primitive summary as zeros and empty lists, so the
  // shape of the answer does not depend on the content. The config names just its default branch,
  // and its target of cache in the text is the default of that field.
  DatabaseDescription description{.version = "1.2.7",
                                  .target = DatabaseTarget::Cache,
                                  .default_branch = "default",
                                  .branch = "feature",
                                  .branches = {"default", "feature"},
                                  .spaces = {},
                                  .primitives = {},
                                  .config = {.default_branch = "default"},
                                  .capabilities = {true, true, true, true, true, true, true, true}};
  EXPECT_EQ(json_of(description),
            R"({"version":"1.2.7","target":"cache","default_branch":"default","branch":"feature",)"
            R"("branches":["default","feature"],"spaces":[],"primitives":{"kv_count":0,"json_count":0,)"
            R"("event_count":0,"vector_collections":[],"graphs":[]},"config":{"target":"cache","created":false,)"
            R"("durable":false,"default_branch":"default"},"capabilities":{"kv":true,"json":true,"event":true,)"
            R"("vector":true,"vector_index":true,"graph_core":true,"arrow":true,"inference":true}})");

  // The inner lists are filled by position: collection v has dimension 3, its metric and a count
  // of 7, and graph g has 4 nodes and 5 edges. Different numbers make a swapped position visible.
  PrimitiveSummary primitives{.kv_count = 1,
                              .json_count = 2,
                              .event_count = 3,
                              .vector_collections = {{"v", 3, VectorMetric::DotProduct, 7}},
                              .graphs = {{"g", 4, 5}}};
  EXPECT_EQ(json_of(primitives),
            R"({"kv_count":1,"json_count":2,"event_count":3,"vector_collections":[{"name":"v","dimension":3,)"
            R"("metric":"dot_product","count":7}],"graphs":[{"name":"g","node_count":4,"edge_count":5}]})");
}

TEST(AdminOutputs, IpcStatusLeavesOutWhatItDoesNotKnow) {
  // Without a socket, an owner process or clients those keys are dropped. The client count remains
  // as 0, so a reader can rely on it being there.
  EXPECT_EQ(json_of(IpcStatus{.is_owner = true, .hosting = false}),
            R"({"is_owner":true,"hosting":false,"client_count":0})");
  // The first client gave no name, version or pid and is written with access and protocol alone.
  // The second uses 4294967295, the largest unsigned 32-bit value, which would turn negative if it
  // were written as a signed number.
  IpcStatus hosting{.is_owner = true,
                    .hosting = true,
                    .socket_path = "/run/v.sock",
                    .owner_pid = 12,
                    .client_count = 2,
                    .clients = {IpcClientInfo{.access = IpcAccess::Read, .protocol = 1},
                                IpcClientInfo{.name = "n", .version = "v", .pid = 3,
                                              .access = IpcAccess::ReadWrite, .protocol = 4294967295u}}};
  EXPECT_EQ(json_of(hosting),
            R"({"is_owner":true,"hosting":true,"socket_path":"/run/v.sock","owner_pid":12,"client_count":2,)"
            R"("clients":[{"access":"read","protocol":1},{"name":"n","version":"v","pid":3,)"
            R"("access":"read_write","protocol":4294967295}]})");
  // The default result says that nothing was stopped, which is also what ipc_stop answers in the
  // database state tests.
  EXPECT_EQ(json_of(IpcStopResult{}), R"({"stopped":false})");
}

TEST(AdminOutputs, RemoteOriginIsAlwaysWritten) {
  // Here an absent value is an explicit null, unlike the optional members above that disappear. A
  // caller finds the origin key in both cases and can tell "no origin" from an answer of another
  // shape.
  EXPECT_EQ(json_of(RemoteOriginResult{}), R"({"origin":null})");
  // The second frontier entry has no local version and loses that key, while the first keeps its
  // 4. The rule of leaving out therefore still holds inside an origin that is written.
  RemoteOriginResult result{RemoteOriginInfo{.remote_url = "https://hub",
                                             .dataset = "org/ds",
                                             .branch = "main",
                                             .manifest_hash = "blake3:00",
                                             .fetched_at_micros = 17,
                                             .base_frontier = {{"main", "b1", 4}, {"dev", "b2", std::nullopt}}}};
  EXPECT_EQ(json_of(result),
            R"({"origin":{"remote_url":"https://hub","dataset":"org/ds","branch":"main",)"
            R"("manifest_hash":"blake3:00","fetched_at_micros":17,"base_frontier":[{"branch":"main",)"
            R"("base":"b1","local_version":4},{"branch":"dev","base":"b2"}]}})");
}

TEST(AdminOutputs, EnvelopesOfTheScalarAndPongKinds) {
  // The output kind supplies the type tag and the payload supplies the data, so the tests below
  // check how the two are paired as well as the payload text.
  auto envelope = [](Output output) { return output.to_json_string().value(); };
  EXPECT_EQ(envelope(Output::make(OutputKind::Pong, Pong{"1.2.7"})), R"({"type":"pong","data":{"version":"1.2.7"}})");
  // An unset text payload gives null under data. The key itself stays, so the envelope has the
  // same two members with and without a value.
  EXPECT_EQ(envelope(Output::make(OutputKind::ConfigValue, OptionalTextPayload{})),
            R"({"type":"config_value","data":null})");
  // The text is a bare JSON string directly under data, with no object around it.
  EXPECT_EQ(envelope(Output::make(OutputKind::ConfigValue, OptionalTextPayload{"cache"})),
            R"({"type":"config_value","data":"cache"})");
}

}  // namespace
}  // namespace velmor::executor
