// Publication of compaction outputs on a durable backend: outputs are table
// objects read back byte for byte; a sweep race or a catalog conflict fails
// with the branch state and the live catalog unchanged; a retried rewrite
// takes over its identical objects; the staged manifest lists the outputs.

#include <gtest/gtest.h>

#include <algorithm>

#include "storage/backend/memory_backend.h"
#include "storage/branch/apply_rows.h"
#include "storage/compaction/compaction_execute.h"
#include "storage/names/object_layout.h"
#include "storage/flush/durable_flush.h"
#include "storage/manifest/table_manifest_catalog.h"
#include "storage/keys/physical_key.h"
#include "flush_test_support.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

BranchId branch_id() {
  BranchId::Bytes bytes{};
  bytes[0] = 0x43;
  bytes[15] = 2;
  return BranchId(bytes);
}

// Four level-0 table objects of overlapping keys, recorded in `catalog`.
BranchState flushed_state(const BackendHandle& backend, TableManifestCatalog& catalog) {
  BranchState state = new_branch_state(branch_id(), BranchRuntimeConfig{});
  std::uint64_t version = 1;
  for (int t = 0; t < 4; ++t) {
    for (int r = 0; r < 30; ++r, ++version) {
      StorageRow row;
      row.key = *new_physical_key(branch_id(), "default", 0x20, view_of("k" + std::to_string(version % 17)));
      row.commit_version = version;
      row.timestamp = version * 10;
      row.value = bytes_of("v" + std::to_string(version));
      EXPECT_TRUE(apply_committed_rows(state, {row}));
    }
    rotate_active_table(state);
  }
  while (!state.frozen.empty()) {
    if (!flush_test::flush_oldest_frozen(state, backend, &catalog)) break;
  }
  return state;
}

std::vector<std::string> identities(const BranchState& s) {
  std::vector<std::string> out;
  for (std::size_t l = 0; l < s.levels.size(); ++l) {
    for (const auto& t : s.levels[l]) out.push_back(std::to_string(l) + ":" + std::string(t.identity.begin(), t.identity.end()));
  }
  return out;
}

std::expected<PreparedCompactionOutputs, L> prepare(const BranchState& state, const BackendHandle& backend,
                                                    const StorageBudgetLedger* budget = nullptr,
                                                    std::uint64_t target_output_bytes = 600) {
  CompactionRequest request;
  request.branch_id = state.branch_id;
  request.target = CompactionTarget{CompactionTarget::Kind::CompactL0};
  request.table_identity = "cmp";
  request.options.target_output_bytes = target_output_bytes;  // 600: a few outputs, of one key each
  const RewriteTableSource source{backend, nullptr};
  return prepare_compaction_outputs(
      state, request,
      [&](const TableArtifact& artifact, BranchLevel level) {
        return publish_rewrite_artifact(state.branch_id, level, source, artifact, std::nullopt, budget);
      },
      1);
}

TEST(CompactionPublication, SweepRaceAndCatalogConflictLeaveStateAndCatalogUnchanged) {
  auto backend = new_appending_memory_backend();
  TableManifestCatalog catalog;
  BranchState state = flushed_state(backend, catalog);
  const auto before = identities(state);
  const std::size_t known = catalog.identities.size();

  // An output swept between its build and the publication.
  auto prepared = prepare(state, backend);
  ASSERT_TRUE(prepared && prepared->outputs) << (prepared ? "" : prepared.error().message());
  ASSERT_GE(prepared->outputs->size(), 2u);
  const std::string swept = prepared->outputs->back().published.object_name;
  ASSERT_TRUE(backend->delete_object(ObjectName::from_trusted(swept)));
  auto raced = publish_compaction_outputs(state, catalog, std::move(*prepared), *backend);
  ASSERT_FALSE(raced);
  ASSERT_TRUE(raced.error().is<L::RewriteOutputRacedSweep>()) << raced.error().message();
  EXPECT_EQ(raced.error().get_if<L::RewriteOutputRacedSweep>()->object.text(), swept);
  EXPECT_EQ(identities(state), before);
  EXPECT_EQ(catalog.identities.size(), known);

  // The retry writes under new names: what the first attempt left is the
  // sweep's, and taking it over could install an object the sweep is moving.
  prepared = prepare(state, backend);
  ASSERT_TRUE(prepared && prepared->outputs) << (prepared ? "" : prepared.error().message());
  std::vector<std::string> names;
  for (const auto& o : *prepared->outputs) {
    names.push_back(o.published.object_name);
    EXPECT_FALSE(o.reused) << o.published.object_name;
  }
  EXPECT_EQ(std::find(names.begin(), names.end(), swept), names.end());

  // A catalog that binds the first output's identity to other facts.
  TableManifestCatalog conflicting = catalog;
  const auto& first = prepared->outputs->front();
  ASSERT_TRUE(record_durable_table_identity(conflicting, std::string(first.table.identity.begin(), first.table.identity.end()),
                                            first.published.object_name,
                                            DurableTableFacts{1, 1, 1, 1, 1}, {}));
  const std::size_t conflicting_known = conflicting.identities.size();
  auto orphaned = publish_compaction_outputs(state, conflicting, std::move(*prepared), *backend);
  ASSERT_FALSE(orphaned);
  const auto* o = orphaned.error().get_if<L::RewritePublicationOrphaned>();
  ASSERT_NE(o, nullptr) << orphaned.error().message();
  EXPECT_EQ(o->objects.size(), names.size());
  EXPECT_EQ(o->reason.view(), "table rewrite published output before catalog update failed");
  EXPECT_EQ(conflicting.identities.size(), conflicting_known);
  EXPECT_EQ(identities(state), before);
}

// An output whose reader the open would refuse is refused before it is
// stored: the inputs stay and no object is left behind.
// An output's object is registered against sweeps before it is stored; an
// identity no object name can carry is refused then, not stored unguarded.
TEST(CompactionPublication, AnOutputNameIsRegisteredBeforeItIsStored) {
  auto registry = new_inflight_table_objects();
  InflightGuard writer(registry);
  InflightGuard sweep(registry, InflightGuard::Role::Sweep);
  const std::string swept = std::string(table_data_object_name(branch_id().to_string(), 1, "swept")->text());
  ASSERT_TRUE(retain_inflight_table_object(sweep, swept));
  struct Case {
    std::string name;
    std::string identity;
    std::string refusal;  // empty: registered
  };
  const std::vector<Case> cases = {
      {"a plain identity", "out-1", ""},
      {"two name components", "out/1", "rewrite output object name derivation failed"},
      {"an empty identity", "", "rewrite output object name derivation failed"},
      {"a name a sweep is moving", "swept", "swept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto retained = retain_rewrite_output_name(writer, branch_id(), 1, c.identity);
    if (c.refusal.empty()) {
      ASSERT_TRUE(retained) << retained.error().message();
      const std::string name = std::string(table_data_object_name(branch_id().to_string(), 1, c.identity)->text());
      const auto names = writer.names();
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
      continue;
    }
    ASSERT_FALSE(retained);
    EXPECT_NE(retained.error().message().find(c.refusal), std::string::npos) << retained.error().message();
    if (c.identity == "swept") {
      EXPECT_TRUE(retained.error().is<L::RewriteOutputRacedSweep>());
    } else {
      EXPECT_TRUE(retained.error().is<L::RewritePublicationFailed>());
    }
  }
  EXPECT_EQ(writer.names().size(), 1u);
}

TEST(CompactionPublication, AReaderOverTheReaderPoolIsRefusedBeforeItIsStored) {
  auto backend = new_appending_memory_backend();
  TableManifestCatalog catalog;
  BranchState state = flushed_state(backend, catalog);
  const auto before = identities(state);
  auto listed = backend->list_prefix(ObjectPrefix::from_trusted("tables/"));
  ASSERT_TRUE(listed.has_value());
  const std::size_t objects = listed->size();

  StorageBudget budget = default_storage_budget();
  budget.table_reader_bytes = 1024;  // below any reader's fixed share
  auto ledger = new_storage_budget_ledger(budget);
  ASSERT_TRUE(ledger.has_value());
  // One output of every key: a table of one key's versions is admitted
  // whatever its size, as the open admits it.
  auto refused = prepare(state, backend, ledger->get(), 1 << 20);
  ASSERT_FALSE(refused.has_value());
  const auto* exceeded = refused.error().get_if<L::StorageBudgetExceeded>();
  ASSERT_NE(exceeded, nullptr) << refused.error().message();
  EXPECT_EQ(exceeded->reason.view(), "table rewrite reader exceeds storage budget");
  EXPECT_EQ(exceeded->pool, BudgetPool::TableReader);
  EXPECT_EQ(exceeded->requested_count, 1u);
  listed = backend->list_prefix(ObjectPrefix::from_trusted("tables/"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), objects);
  EXPECT_EQ(identities(state), before);

  // The default pool admits the same outputs.
  auto roomy = new_storage_budget_ledger(default_storage_budget());
  ASSERT_TRUE(roomy.has_value());
  auto admitted = prepare(state, backend, roomy->get(), 1 << 20);
  ASSERT_TRUE(admitted && admitted->outputs) << (admitted ? "" : admitted.error().message());
}

// A backend without durable publication refuses every output before it is
// written, with the rewrite's own text.
TEST(CompactionPublication, ABackendWithoutDurablePublicationRefusesWithTheRewriteText) {
  auto backend = new_appending_memory_backend();
  TableManifestCatalog catalog;
  BranchState state = flushed_state(backend, catalog);
  auto refused = prepare(state, new_memory_backend());
  ASSERT_FALSE(refused.has_value());
  const auto* failed = refused.error().get_if<L::RewritePublicationFailed>();
  ASSERT_NE(failed, nullptr) << refused.error().message();
  EXPECT_EQ(failed->reason.view(), "table rewrite output publish unsupported");
}

// A plan without a candidate publishes nothing and answers status 4 with no
// object names; the catalog and the state stay as they were.
TEST(CompactionPublication, APlanWithoutACandidateAnswersStatusFour) {
  auto backend = new_appending_memory_backend();
  TableManifestCatalog catalog;
  BranchState state = flushed_state(backend, catalog);
  const auto before = identities(state);
  const std::size_t known = catalog.identities.size();
  PreparedCompactionOutputs nothing;
  nothing.request.branch_id = state.branch_id;
  auto published = publish_compaction_outputs(state, catalog, std::move(nothing), *backend);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(static_cast<int>(published->status), 4);
  EXPECT_FALSE(published->publish);
  EXPECT_TRUE(published->output_objects.empty());
  EXPECT_EQ(identities(state), before);
  EXPECT_EQ(catalog.identities.size(), known);
}

// A result whose manifest staging failed is marked status 3 with the publish
// flag; marking it again replaces its error and its one fault rather than
// adding to them, and only a marked result changes the report it completes.
TEST(CompactionPublication, AManifestFailureMarksTheResultAndItsReportOnce) {
  TableRewriteResult installed;
  installed.status = RewriteStatus::Installed;
  installed.output_objects = {"tables/x/l0000/out"};
  MaintenancePassReport base = pass_report(MaintenanceOutcome::Reclaimed);
  base.objects = installed.output_objects;
  base.state_changes = 1;
  const MaintenancePassReport unmarked = rewrite_recovery_report(base, installed);
  EXPECT_FALSE(unmarked.error.has_value());
  EXPECT_FALSE(unmarked.observed_health.has_value());
  EXPECT_FALSE(pass_note(unmarked).has_value());

  const LifecycleError first{LifecycleError::MaintenanceTaskFailed{"first staging failed"}};
  const LifecycleError second{LifecycleError::MaintenanceTaskFailed{"second staging failed"}};
  TableRewriteResult marked = rewrite_publication_needs_recovery(rewrite_publication_needs_recovery(installed, first), second);
  EXPECT_EQ(static_cast<int>(marked.status), 3);
  EXPECT_TRUE(marked.publish);
  EXPECT_EQ(marked.output_objects, installed.output_objects);
  ASSERT_TRUE(marked.error.has_value());
  EXPECT_EQ(marked.error->message(), second.message());
  ASSERT_TRUE(marked.observed_health.has_value());
  EXPECT_EQ(marked.observed_health->kind, RecoveryHealth::Kind::Degraded);
  EXPECT_EQ(marked.observed_health->level, 2);
  ASSERT_EQ(marked.observed_health->faults.size(), 1u);
  EXPECT_EQ(marked.observed_health->faults[0].message.view(), "table rewrite publication needs recovery");

  const MaintenancePassReport report = rewrite_recovery_report(base, marked);
  EXPECT_EQ(pass_status(report), MaintenancePassStatus::Completed);
  EXPECT_EQ(pass_note(report), std::optional<std::string_view>("table rewrite manifest publication needs recovery"));
  EXPECT_EQ(report.objects, base.objects);
  EXPECT_EQ(report.state_changes, 1u);
  ASSERT_TRUE(report.error.has_value());
  EXPECT_EQ(report.error->message(), second.message());
  EXPECT_EQ(report.observed_health, marked.observed_health);
}

TEST(CompactionPublication, InstalledOutputsAreListedByTheStagedManifest) {
  auto backend = new_appending_memory_backend();
  TableManifestCatalog catalog;
  BranchState state = flushed_state(backend, catalog);
  auto first = stage_table_manifest(state, *backend, catalog, nullptr);
  ASSERT_TRUE(first) << first.error().message();
  std::uint64_t rows = 0;
  for (const auto& t : state.levels[0]) rows += t.row_count;

  auto prepared = prepare(state, backend);
  ASSERT_TRUE(prepared && prepared->outputs);
  auto published = publish_compaction_outputs(state, catalog, std::move(*prepared), *backend);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(static_cast<int>(published->status), 2);
  EXPECT_FALSE(published->publish);
  EXPECT_EQ(published->input_identities.size(), 4u);
  ASSERT_GE(state.levels.size(), 2u);
  EXPECT_TRUE(state.levels[0].empty());
  std::uint64_t out_rows = 0;
  for (const auto& t : state.levels[1]) out_rows += t.row_count;
  EXPECT_EQ(out_rows, rows);

  auto staged = stage_table_manifest(state, *backend, catalog, nullptr);
  ASSERT_TRUE(staged) << staged.error().message();
  for (const std::string& name : published->output_objects) {
    EXPECT_TRUE(table_object_of_known_branch(catalog, state.branch_id, name)) << name;
  }
  // Replaced objects are left for the reclaim sweep: still there, no longer listed.
  for (const auto& [identity, object] : catalog.identities) {
    if (identity.starts_with("cmp")) continue;
    EXPECT_FALSE(table_object_of_known_branch(catalog, state.branch_id, object.table_object));
    EXPECT_TRUE(backend->object_metadata(ObjectName::from_trusted(object.table_object)).has_value());
  }
}

}  // namespace
}  // namespace velmor::storage
