// The flush machinery below the runtime: output naming, the durable flush of
// a frozen table over an appending memory backend, table manifest building
// and staging with their refusals, the flush drain's accounting, and the
// recovery of a branch's tables from its manifest.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "storage/backend/memory_backend.h"
#include "storage/names/object_layout.h"
#include "storage/branch/apply_rows.h"
#include "storage/flush/durable_flush.h"
#include "storage/flush/flush_drain.h"
#include "storage/manifest/table_manifest_catalog.h"
#include "storage/flush/table_manifest_recovery.h"
#include "storage/keys/physical_key.h"
#include "storage/manifest/table_manifest_objects.h"
#include "storage/branch/branch_facts.h"
#include "storage/read/point_read.h"
#include "flush_test_support.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

// Only the last byte varies, so flush_branch(5) and flush_branch(9) are different branches that
// share the other fifteen bytes.
BranchId flush_branch(std::uint8_t n = 5) {
  BranchId::Bytes bytes{};
  bytes[0] = 0x42;
  bytes[15] = n;
  return BranchId(bytes);
}

StorageRow row_of(const BranchId& branch, const std::string& key, std::uint64_t version, const std::string& value) {
  StorageRow r;
  // The key is dereferenced without a check, so callers must pass a key that new_physical_key
  // accepts.
  r.key = *new_physical_key(branch, "default", 0x20, view_of(key));
  r.commit_version = version;
  // Derived from the version, so that rows built from the same arguments are equal down to the
  // timestamp.
  r.timestamp = version * 10;
  r.value = bytes_of(value);
  return r;
}

// A state holding `tables` frozen tables of `rows_per_table` commits each
// (one row per commit), oldest last.
BranchState state_with_frozen(const BranchId& branch, int tables, int rows_per_table = 3) {
  BranchState state = new_branch_state(branch, BranchRuntimeConfig{});
  // The version runs on across the tables. With two tables of three rows the first holds commits 1
  // to 3 (keys k1, k2, k3) and the second 4 to 6 (k4, k0, k1), so k1 exists at version 1 and at
  // version 6 in different tables.
  std::uint64_t version = 1;
  for (int t = 0; t < tables; ++t) {
    for (int r = 0; r < rows_per_table; ++r, ++version) {
      auto applied = apply_committed_rows(
          state, {row_of(branch, "k" + std::to_string(version % 5), version, "v" + std::to_string(version))});
      EXPECT_TRUE(applied.has_value());
    }
    // Freezes what the inner loop wrote. The newest frozen table sits at the front and the oldest
    // at the back, which is the one a flush without an index takes.
    rotate_active_table(state);
  }
  return state;
}

std::string message(const L& e) { return e.message(); }

// Null when the error is of another kind. Tests that dereference the result at once rely on the
// kind being the expected one.
template <class V>
const V* as(const L& e) {
  return e.template get_if<V>();
}

// Flushes and installs the oldest frozen table; the identity is recorded.
void flush_oldest(BranchState& state, const BackendHandle& backend, TableManifestCatalog& catalog,
                  const std::string& seed = "seed") {
  (void)flush_test::flush_oldest_frozen(state, backend, &catalog, seed);
}

TEST(FlushNaming, OutputIdentityHashAndDrainNames) {
  // FNV-1a 64 of the single separator byte, as for a table without keys.
  EXPECT_EQ(flush_key_hash(std::nullopt, std::nullopt), 0xaf63d24c8601db8eull);
  // An absent key and an empty key hash alike, so the hash cannot tell a table without keys from
  // one whose bounds are both empty.
  EXPECT_EQ(flush_key_hash(Bytes{}, Bytes{}), 0xaf63d24c8601db8eull);
  // The separator keeps the two bounds apart: "a" as the first key and "a" as the last key give
  // different hashes.
  EXPECT_NE(flush_key_hash(Bytes{'a'}, std::nullopt), flush_key_hash(std::nullopt, Bytes{'a'}));

  const BranchId branch = flush_branch();
  // The numbers go into the name in the order given, 7-2-9, followed by the key hash in
  // hexadecimal without a prefix.
  const std::string id = flush_output_identity("s", branch, 7, 2, 9, std::nullopt, std::nullopt);
  EXPECT_EQ(id, "s-" + branch.to_string() + "-frozen-7-2-9-af63d24c8601db8e");

  auto drain = flush_table_identity(branch);
  ASSERT_TRUE(drain.has_value());
  EXPECT_EQ(drain->seed_prefix, "flush-seed-" + branch.to_string());
  EXPECT_EQ(drain->object_prefix, "flush-object-" + branch.to_string());
  // The allowance above the frozen count that bounds a drain: with one frozen table it may run 1 +
  // 4 = 5 iterations, as the drain test at the end of the file counts.
  EXPECT_EQ(drain->extra_tables, 4u);
  // Iterations count from zero, so the third one carries the suffix 2. Seed and object id get the
  // same suffix.
  const FlushTableRequest third = drain_table_identity(*drain, 2);
  EXPECT_EQ(third.identity_seed, drain->seed_prefix + "-drain-2");
  EXPECT_EQ(third.object_id, drain->object_prefix + "-drain-2");
  // No index is set, so the iteration takes whatever table is oldest at that moment. A fixed index
  // would point at another table after an install had shortened the list.
  EXPECT_FALSE(third.frozen_index.has_value());

  struct Case {
    std::string component;
    const char* reason;
  };
  // The last case passes its length because the constructor would otherwise stop at the zero byte
  // and yield "a", a valid component.
  for (const Case& c : {Case{"", "flush component must not be empty"},
                        Case{"a/b", "flush component must be a single object component"},
                        Case{std::string("a\0b", 3), "flush component must be a single object component"}}) {
    auto refused = validate_flush_component("table object id", c.component);
    ASSERT_FALSE(refused.has_value());
    const auto* config = as<L::InvalidConfig>(refused.error());
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->reason.view(), c.reason);
  }
}

TEST(DurableFlush, PublishesReadsBackAndReplacesTheOldestFrozenTable) {
  const BranchId branch = flush_branch();
  // The back table holds commits 1 to 3 and the front one commits 4 to 6. The flush below takes
  // the back one.
  BranchState state = state_with_frozen(branch, 2);
  auto backend = new_appending_memory_backend();
  const std::uint64_t newest_frozen_rows = state.frozen.front().facts.row_count;

  TableManifestCatalog catalog;
  flush_oldest(state, backend, catalog);
  ASSERT_EQ(state.frozen.size(), 1u);
  EXPECT_EQ(state.frozen.front().facts.row_count, newest_frozen_rows);
  ASSERT_EQ(state.levels[0].size(), 1u);
  const TableDescriptor& table = state.levels[0][0];
  // Commits 1 to 3 show that it was the oldest table that moved to level 0.
  EXPECT_EQ(table.commit_min, 1u);
  EXPECT_EQ(table.commit_max, 3u);
  // One flush has been recorded, so the first identity is the one of the table just installed.
  const std::string object = catalog.identities.begin()->second.table_object;
  EXPECT_TRUE(object.starts_with("tables/" + branch.to_string() + "/l0000/obj-seed-"));
  // The recorded name is looked up in the backend as well, so the catalog does not point at an
  // object that was never written.
  EXPECT_TRUE(backend->object_metadata(ObjectName::from_trusted(object)).has_value());

  // The same table flushed again under the same request takes its own
  // object over instead of failing.
  BranchState again = state_with_frozen(branch, 2);
  FlushTableRequest request{std::nullopt, "seed", "obj", branch, 0};
  // The rebuilt state has the same oldest table, and the request repeats the seed and object id of
  // the first flush, so the output gets the same name. The flag reused says that the object
  // already there was taken over.
  auto second = flush_frozen_table(again, DurableFlushSettings{backend, nullptr, nullptr, std::nullopt, false}, request);
  ASSERT_TRUE(second.has_value()) << message(second.error());
  ASSERT_TRUE((*second)->outputs.size() == 1 && (*second)->outputs[0].published.reused);

  // Refusals before anything is written.
  FlushTableRequest other = request;
  // The request names branch 9 while the state belongs to branch 5. Writing it would put one
  // branch's rows under the other's object names.
  other.branch_id = flush_branch(9);
  auto wrong = flush_frozen_table(state, DurableFlushSettings{backend, nullptr, nullptr, std::nullopt, false}, other);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(as<L::MaintenanceTaskFailed>(wrong.error())->reason.view(), "flush branch id must match branch state");
  FlushTableRequest index = request;
  // One frozen table is left, at index 0, so index 5 points past the end.
  index.frozen_index = 5;
  auto missing = flush_frozen_table(state, DurableFlushSettings{backend, nullptr, nullptr, std::nullopt, false}, index);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(as<L::MaintenanceTaskFailed>(missing.error())->reason.view(), "flush frozen index must exist");
  // An explicit zero is refused, whereas an empty optional, as in the other calls, leaves the
  // block size to the default.
  auto zero_block =
      flush_frozen_table(state, DurableFlushSettings{backend, nullptr, nullptr, std::uint32_t{0}, false}, request);
  ASSERT_FALSE(zero_block.has_value());
  EXPECT_EQ(as<L::InvalidConfig>(zero_block.error())->field.view(), "data_block_bytes");

  // A backend without durable publication writes nothing.
  auto plain = new_memory_backend();
  // The state still holds its second frozen table, so there is something to publish and the flush
  // gets as far as the backend.
  auto unsupported = flush_frozen_table(state, DurableFlushSettings{plain, nullptr, nullptr, std::nullopt, false}, request);
  ASSERT_FALSE(unsupported.has_value());
  const auto* lower = as<L::LowerLayer>(unsupported.error());
  ASSERT_NE(lower, nullptr);
  EXPECT_EQ(lower->reason.view(), "table object publish unsupported");
  // Even an unsupported publication counts as unresolved by this predicate, so code that branches
  // on it must not read true as proof that an object exists.
  EXPECT_TRUE(error_leaves_publication_unresolved(unsupported.error()));
}

// The open admits every stored table's reader into the table_reader pool;
// a flush refuses, before writing anything, an output the open would refuse,
// by the same charge (the pool set to exactly that charge admits it).
TEST(DurableFlush, AReaderTheOpenWouldRefuseIsNeverWritten) {
  const BranchId branch = flush_branch();
  const FlushTableRequest request{std::nullopt, "seed", "obj", branch, 0};
  auto measured_backend = new_appending_memory_backend();
  // Forty commits spread over the five keys k0 to k4, so this table could be cut between keys,
  // unlike the one at the end of the test.
  BranchState measured = state_with_frozen(branch, 1, 40);
  // No ledger is passed here, so nothing limits the reader and the run yields the charge that the
  // budgeted runs are set against.
  auto unbudgeted =
      flush_frozen_table(measured, DurableFlushSettings{measured_backend, nullptr, nullptr, std::nullopt, false}, request);
  // Two levels: the outer value says that the flush did not fail, the inner one that there was a
  // table to flush.
  ASSERT_TRUE(unbudgeted.has_value() && unbudgeted->has_value());
  const std::uint64_t charge = (*unbudgeted)->outputs.at(0).reader_charge_bytes;
  // Also keeps charge - 1 below meaningful: from a charge of 0 it would wrap to the largest 64-bit
  // number and admit everything.
  ASSERT_GT(charge, 1024u);

  auto tables_of = [&](const BackendHandle& backend) {
    auto listed = backend->list_prefix(ObjectPrefix::from_trusted("tables/"));
    EXPECT_TRUE(listed.has_value());
    return listed ? listed->size() : std::size_t{0};
  };
  // The two sides of the limit. If the charge were 5000, a pool of 4999 must refuse and a pool of
  // 5000 must admit.
  for (const std::uint64_t pool : {charge - 1, charge}) {
    StorageBudget budget = default_storage_budget();
    budget.table_reader_bytes = pool;
    auto ledger = new_storage_budget_ledger(budget);
    ASSERT_TRUE(ledger.has_value());
    // A new backend for each pool size, so that the listing shows what this flush wrote and no
    // earlier object can be taken over.
    auto backend = new_appending_memory_backend();
    // Built exactly like the measured state, so its reader costs the same charge.
    BranchState state = state_with_frozen(branch, 1, 40);
    auto flushed = flush_frozen_table(state, DurableFlushSettings{backend, nullptr, ledger->get(), std::nullopt, false},
                                      request);
    if (pool == charge) {
      ASSERT_TRUE(flushed.has_value() && flushed->has_value()) << (flushed ? "" : message(flushed.error()));
      EXPECT_EQ((*flushed)->outputs.at(0).reader_charge_bytes, charge);
      continue;
    }
    ASSERT_FALSE(flushed.has_value());
    const auto* refused = as<L::StorageBudgetExceeded>(flushed.error());
    ASSERT_NE(refused, nullptr) << message(flushed.error());
    EXPECT_EQ(refused->reason.view(), "flush table reader exceeds storage budget");
    EXPECT_EQ(refused->pool, BudgetPool::TableReader);
    // The refusal reports what the reader would have needed, not by how much the pool falls short.
    EXPECT_EQ(refused->requested_bytes, charge);
    EXPECT_EQ(refused->requested_count, 1u);
    // The check runs before the publication, so the backend holds no object that would have to be
    // swept.
    EXPECT_EQ(tables_of(backend), 0u);
    // The frozen table stays in the state, so its rows remain readable and can be flushed later.
    EXPECT_EQ(state.frozen.size(), 1u);
  }

  // A table of one key's versions cannot be cut smaller: admitted whatever
  // its reader takes, as the open admits it.
  StorageBudget tight = default_storage_budget();
  // One byte is less than a reader takes, so an admission here cannot come from the table
  // happening to fit.
  tight.table_reader_bytes = 1;
  auto ledger = new_storage_budget_ledger(tight);
  ASSERT_TRUE(ledger.has_value());
  BranchState one_key = new_branch_state(branch, BranchRuntimeConfig{});
  // Forty versions of the single key "k". There is no boundary between keys at which the output
  // could be split.
  for (std::uint64_t v = 1; v <= 40; ++v) ASSERT_TRUE(apply_committed_rows(one_key, {row_of(branch, "k", v, "v")}));
  rotate_active_table(one_key);
  auto backend = new_appending_memory_backend();
  auto flushed =
      flush_frozen_table(one_key, DurableFlushSettings{backend, nullptr, ledger->get(), std::nullopt, false}, request);
  ASSERT_TRUE(flushed.has_value() && flushed->has_value()) << (flushed ? "" : message(flushed.error()));
}

// An object already under an output's name is taken over only when it holds
// the bytes just built: one of other rows with the same keys, versions and
// sizes (so the same identity and facts) is refused, and the frozen table
// stays; one with the same bytes is taken over.
TEST(DurableFlush, AnExistingObjectOfOtherRowsIsNotTakenOver) {
  const BranchId branch = flush_branch();
  // Keys, versions and value lengths are the same for every letter; just the bytes of the values
  // differ. A state made with 'a' and one made with 'b' therefore agree in name and facts.
  auto frozen_with = [&](char letter) {
    BranchState state = new_branch_state(branch, BranchRuntimeConfig{});
    for (std::uint64_t v = 1; v <= 12; ++v) {
      // EXPECT instead of ASSERT, because ASSERT returns without a value and this lambda returns a
      // state.
      EXPECT_TRUE(apply_committed_rows(state, {row_of(branch, "k" + std::to_string(v % 5), v, std::string(8, letter))}));
    }
    rotate_active_table(state);
    return state;
  };
  auto backend = new_appending_memory_backend();
  const FlushTableRequest request{std::nullopt, "seed", "obj", branch, 0};
  // The settings and the request are shared by all three flushes, so they aim at the same object
  // name.
  const DurableFlushSettings settings{backend, nullptr, nullptr, std::nullopt, false};
  BranchState first = frozen_with('a');
  auto stored = flush_frozen_table(first, settings, request);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // The name was free, so this object was written and not taken over.
  ASSERT_FALSE((*stored)->outputs.at(0).published.reused);

  BranchState other = frozen_with('b');
  auto refused = flush_frozen_table(other, settings, request);
  // The mismatch does not make the call itself fail. It comes back inside the result as a failure,
  // which the caller has to look at before it counts the outputs as published.
  ASSERT_TRUE(refused.has_value() && refused->has_value()) << (refused ? "" : message(refused.error()));
  ASSERT_TRUE((*refused)->failure.has_value());
  ASSERT_TRUE((*refused)->failure->error.has_value());
  const auto* orphaned = as<L::FlushPublicationOrphaned>(*(*refused)->failure->error);
  ASSERT_NE(orphaned, nullptr) << message(*(*refused)->failure->error);
  // The outer error says that the publication was orphaned; the reason lies one level down, in its
  // source.
  ASSERT_NE(orphaned->source, nullptr);
  EXPECT_NE(orphaned->source->message().find("flush artifact rows do not match the frozen table"), std::string::npos)
      << orphaned->source->message();
  // A result that carries a failure may be handed to the install step, which then installs nothing
  // and keeps the frozen table.
  const FlushInstallReport report = install_flush_result(other, std::move(**refused));
  EXPECT_FALSE(report.installed);
  EXPECT_EQ(other.frozen.size(), 1u);

  BranchState same = frozen_with('a');
  auto taken = flush_frozen_table(same, settings, request);
  // Taking the object over also shows that the refused flush left the bytes of the first one in
  // place.
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  ASSERT_FALSE((*taken)->failure.has_value());
  EXPECT_TRUE((*taken)->outputs.at(0).published.reused);
}

TEST(TableManifestStaging, StagesRecoversAndContinuesTheSequence) {
  const BranchId branch = flush_branch();
  BranchState state = state_with_frozen(branch, 2);
  auto backend = new_appending_memory_backend();
  TableManifestCatalog catalog;
  // Starting at 7 instead of the default shows that the staging uses the catalog's counter and
  // does not begin a count of its own.
  catalog.next_manifest_sequence = 7;
  // Two flushes empty the frozen list, so the manifest has two tables on one level to describe.
  flush_oldest(state, backend, catalog);
  flush_oldest(state, backend, catalog);

  auto staged = stage_table_manifest(state, *backend, catalog, nullptr);
  ASSERT_TRUE(staged.has_value()) << message(staged.error());
  EXPECT_EQ(staged->manifest.manifest_sequence, 7u);
  // The manifest took 7, and the counter now holds the next free number.
  EXPECT_EQ(catalog.next_manifest_sequence, 8u);
  ASSERT_EQ(staged->manifest.levels.size(), 1u);
  EXPECT_EQ(staged->manifest.levels[0].tables.size(), 2u);
  // The manifest now covers what the flushes recorded, so the flag is down again.
  EXPECT_FALSE(catalog.catalog_changed);
  for (const auto& [identity, object] : catalog.identities) {
    // An object counts as known for its own branch alone; asking for branch 9 about the same
    // object says no.
    EXPECT_TRUE(table_object_of_known_branch(catalog, branch, object.table_object));
    EXPECT_FALSE(table_object_of_known_branch(catalog, flush_branch(9), object.table_object));
  }

  // A second branch staged next gets the next sequence.
  BranchState other = new_branch_state(flush_branch(6), BranchRuntimeConfig{});
  // A branch without tables still gets a manifest and uses up a number. The counter belongs to the
  // catalog and not to the branch, hence 8 after the other branch's 7.
  auto empty = stage_table_manifest(other, *backend, catalog, nullptr);
  ASSERT_TRUE(empty.has_value()) << message(empty.error());
  EXPECT_EQ(empty->manifest.manifest_sequence, 8u);
  EXPECT_TRUE(empty->manifest.levels.empty() && empty->manifest.extensions.empty());
  EXPECT_EQ(catalog.next_manifest_sequence, 9u);

  // Recovery into an empty state gives back the tables and their rows, and
  // a fresh catalog continues above the manifest's sequence.
  auto stored = read_branch_table_manifest(*backend, branch);
  // The outer value says that the read worked, the inner one that a manifest exists for the
  // branch.
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  BranchState fresh = new_branch_state(branch, BranchRuntimeConfig{});
  TableManifestCatalog recovered;
  // Set below the stored sequence on purpose: recovery has to raise it, or the next manifest would
  // carry a lower number than the one in the backend.
  recovered.next_manifest_sequence = 3;
  auto restored = restore_branch_tables_from_manifest(fresh, **stored, TableReaderServices{backend, nullptr, nullptr},
                                                      recovered);
  ASSERT_TRUE(restored.has_value()) << message(restored.error());
  EXPECT_EQ(restored->total_table_count, 2u);
  // Two tables of three commits each end at version 6.
  EXPECT_EQ(restored->summary.max_commit_version, std::optional<std::uint64_t>(6));
  // One above this manifest's 7. It is not 9, because the 8 given to the other branch is not
  // visible from this branch's manifest.
  EXPECT_EQ(recovered.next_manifest_sequence, 8u);
  EXPECT_EQ(recovered.identities.size(), 2u);
  auto view = capture_branch_view(fresh);
  ASSERT_TRUE(view.has_value());
  // k1 was written at versions 1 and 6 (6 % 5 = 1), which lie in different tables. Reading "v6"
  // shows that both were restored and that the newer version wins.
  const PhysicalKey key = *new_physical_key(branch, "default", 0x20, view_of(std::string("k1")));
  auto found = read_view_get(*view, logical_key_of(key), ReadTarget::latest());
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(std::string((*found)->row.value.begin(), (*found)->row.value.end()), "v6");

  // A state that already holds rows is not a recovery target.
  BranchState busy = state_with_frozen(branch, 1);
  // A separate catalog, so that the refused attempt cannot touch the one recovered above.
  TableManifestCatalog scratch;
  auto refused = restore_branch_tables_from_manifest(busy, **stored, TableReaderServices{backend, nullptr, nullptr},
                                                     scratch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(as<L::TableManifestBranchInstallFailed>(refused.error()), nullptr);
}

TEST(TableManifestStaging, RefusalsLeaveTheCatalogAsItWas) {
  const BranchId branch = flush_branch();
  // Shared by the first block and the overflow block at the end. The first must leave no manifest
  // behind, or the last check of the test would prove nothing.
  auto backend = new_appending_memory_backend();

  // A table the catalog does not know.
  {
    BranchState state = state_with_frozen(branch, 1);
    TableManifestCatalog catalog;
    flush_oldest(state, backend, catalog);
    // The state has the flushed table on its level, but this catalog never recorded it, so staging
    // has no object name to list.
    TableManifestCatalog unknown;
    unknown.next_manifest_sequence = 4;
    auto refused = stage_table_manifest(state, *backend, unknown, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(as<L::TableManifestPublicationFailed>(refused.error())->reason.view(),
              "branch table state contains volatile rewrite output without durable catalog entry");
    // The refused staging consumed no number, and the backend has no manifest for the branch.
    EXPECT_EQ(unknown.next_manifest_sequence, 4u);
    EXPECT_FALSE(read_branch_table_manifest(*backend, branch)->has_value());

    // Facts that differ from the branch's table.
    catalog.identities.begin()->second.row_count += 1;
    // This catalog knows the table, but its row count is now one too high. The staging compares
    // the record with the table and does not copy it into the manifest unchecked.
    auto mismatched = stage_table_manifest(state, *backend, catalog, nullptr);
    ASSERT_FALSE(mismatched.has_value());
    EXPECT_EQ(as<L::TableManifestPublicationFailed>(mismatched.error())->reason.view(),
              "catalog table object facts do not match reachable table");
    EXPECT_FALSE(read_branch_table_manifest(*backend, branch)->has_value());
  }

  // A catalog record naming another branch's object: the listing builds,
  // and its structure check refuses it, whether the staging writes under
  // the lock or with it released. Nothing is written, and the released one
  // leaves no listing behind to shield objects from a sweep.
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "released" : "under the lock");
    // A backend of its own for each round, so that neither round sees anything the other wrote.
    auto fresh = new_appending_memory_backend();
    BranchState state = state_with_frozen(branch, 1);
    TableManifestCatalog catalog;
    flush_oldest(state, fresh, catalog);
    DurableTableObject& record = catalog.identities.begin()->second;
    // The identity and the facts still match the table, so the earlier checks pass and just the
    // object's branch is wrong.
    record.table_object = "tables/" + flush_branch(9).to_string() + "/l0000/x";
    std::optional<LifecycleError> error;
    bool release_entered = false;
    if (released) {
      // Stands in for letting go of the runtime lock: the staging passes its work in, and the
      // callback must run it before it returns, as here.
      const std::function<void(const std::function<void()>&)> release = [&](const std::function<void()>& work) {
        release_entered = true;
        work();
      };
      auto refused = stage_table_manifest_released(state, *fresh, catalog, nullptr, release);
      ASSERT_FALSE(refused.has_value());
      error = refused.error();
      // The refusal comes after the staging has reached its released part, so the cleanup checked
      // next is really exercised.
      EXPECT_TRUE(release_entered);
      EXPECT_FALSE(catalog.writing_reachable_sets.contains(branch));
    } else {
      auto refused = stage_table_manifest(state, *fresh, catalog, nullptr);
      ASSERT_FALSE(refused.has_value());
      error = refused.error();
    }
    EXPECT_NE(message(*error).find("table manifest format failed"), std::string::npos) << message(*error);
    EXPECT_FALSE(read_branch_table_manifest(*fresh, branch)->has_value());
    // A recorded sequence or reachable set would claim a manifest that the backend does not have.
    EXPECT_FALSE(catalog.published_sequences.contains(branch));
    EXPECT_FALSE(catalog.published_reachable_sets.contains(branch));
  }

  // Conflicting identities.
  {
    TableManifestCatalog catalog;
    const DurableTableFacts facts{100, 3, 1, 3, 1};
    const std::string object = "tables/" + branch.to_string() + "/l0000/a";
    ASSERT_TRUE(record_durable_table_identity(catalog, "t1", object, facts, {}).has_value());
    // Lowered by hand, so that the next call shows whether recording the same facts raises it
    // again.
    catalog.catalog_changed = false;
    ASSERT_TRUE(record_durable_table_identity(catalog, "t1", object, facts, {}).has_value());
    EXPECT_FALSE(catalog.catalog_changed) << "an equal record changes nothing";
    DurableTableFacts bigger = facts;
    bigger.byte_count = 101;
    // The same identity and object with a byte count of 101 instead of 100. The record already
    // there is not overwritten.
    auto conflict = record_durable_table_identity(catalog, "t1", object, bigger, {});
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(as<L::TableManifestPublicationFailed>(conflict.error())->reason.view(),
              "table identity has conflicting durable object facts");
    // The other direction: a second identity may not claim an object that t1 owns, even with equal
    // facts.
    auto taken = record_durable_table_identity(catalog, "t2", object, facts, {});
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(as<L::TableManifestPublicationFailed>(taken.error())->reason.view(),
              "table object has conflicting durable table identity");
    // Both refused calls left t1 as the single record.
    EXPECT_EQ(catalog.identities.size(), 1u);
  }

  // Sequence overflow: the manifest is published, the catalog keeps its
  // sequence and gains only the identities.
  {
    BranchState state = state_with_frozen(branch, 1);
    TableManifestCatalog catalog;
    flush_oldest(state, backend, catalog, "overflow");
    // The largest 64-bit number is still usable for this manifest, but the number after it would
    // wrap to 0 and order later manifests below this one.
    catalog.next_manifest_sequence = std::numeric_limits<std::uint64_t>::max();
    auto overflow = stage_table_manifest(state, *backend, catalog, nullptr);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(as<L::TableManifestPublicationFailed>(overflow.error())->reason.view(), "table manifest sequence overflow");
    EXPECT_EQ(catalog.next_manifest_sequence, std::numeric_limits<std::uint64_t>::max());
    // The backend has the new manifest while the catalog does not record its reachable set, so a
    // caller must not take this error to mean that nothing was written.
    EXPECT_FALSE(catalog.published_reachable_sets.contains(branch));
    EXPECT_TRUE(read_branch_table_manifest(*backend, branch)->has_value());
  }
}

// A manifest written with the runtime lock released holds the branch's
// publish slot: another staging of the branch meanwhile is refused as busy
// and writes nothing; tried again once the slot is free (the staging step's
// retry), it writes the manifest listing both tables, and the catalog
// records the same one. A retired branch gets nothing written; a failed
// write records nothing but keeps the identities.
TEST(TableManifestStaging, WriteWithTheLockReleasedStaysOrderedPerBranch) {
  const BranchId branch = flush_branch();
  // What happens in the window in which the released staging holds the slot but not the lock.
  enum class Meanwhile { Nothing, LaterStagingFirst, LaterStagingAfter, Retired, WriteFails };
  struct Case {
    const char* name;
    Meanwhile meanwhile;
    bool wrote;                                    // what the released staging answers
    std::optional<std::uint64_t> stored_sequence;  // the branch's manifest in the backend
    std::size_t stored_tables;
  };
  // The stored columns describe the backend at the end. In the two later-staging cases the
  // released staging writes 7, and the retry after it writes 8 with both tables.
  const Case cases[] = {
      {"alone", Meanwhile::Nothing, true, 7, 1},
      {"a later staging tries before this one writes", Meanwhile::LaterStagingFirst, true, 8, 2},
      {"a later staging tries right after this one writes", Meanwhile::LaterStagingAfter, true, 8, 2},
      {"the branch is retired while this one waits", Meanwhile::Retired, false, std::nullopt, 0},
      {"the write fails", Meanwhile::WriteFails, false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tables are flushed to the appending backend in every case. The manifest goes to backend,
    // which WriteFails swaps for a plain memory backend without durable publication, so the
    // flushes work and just the manifest write fails.
    auto appending = new_appending_memory_backend();
    BackendHandle backend = appending;
    if (c.meanwhile == Meanwhile::WriteFails) backend = new_memory_backend();
    BranchState state = state_with_frozen(branch, 2);
    TableManifestCatalog catalog;
    catalog.next_manifest_sequence = 7;
    // Flushes one of the two frozen tables. The other is kept for later_staging, whose manifest
    // would then list two.
    flush_oldest(state, appending, catalog, "first");
    const std::size_t identities = catalog.identities.size();

    auto later_staging = [&] {
      flush_oldest(state, appending, catalog, "second");
      // Already 8 at this point, since the released staging took 7 before letting go of the lock.
      // The refused attempt must not move it.
      const std::uint64_t next = catalog.next_manifest_sequence;
      auto staged = stage_table_manifest(state, *backend, catalog, nullptr);
      // An ASSERT leaves this lambda alone and not the test, so the checks after the staging still
      // run.
      ASSERT_FALSE(staged.has_value()) << "the slot is held by the released staging";
      EXPECT_TRUE(is_publish_slot_busy(staged.error())) << message(staged.error());
      EXPECT_EQ(catalog.next_manifest_sequence, next);
    };
    // The staging hands over its write, and the slot is held until this callback returns. A
    // staging tried after write() is therefore refused just like one tried before it.
    const std::function<void(const std::function<void()>&)> release = [&](const std::function<void()>& write) {
      if (c.meanwhile == Meanwhile::LaterStagingFirst) later_staging();
      // The branch goes away between the listing and its write, so the write has to look again
      // before it publishes.
      if (c.meanwhile == Meanwhile::Retired) retire_table_manifest_stager(catalog, branch);
      write();
      if (c.meanwhile == Meanwhile::LaterStagingAfter) later_staging();
    };
    auto staged = stage_table_manifest_released(state, *backend, catalog, nullptr, release);
    if (c.meanwhile == Meanwhile::WriteFails) {
      ASSERT_FALSE(staged.has_value());
      EXPECT_EQ(catalog.identities.size(), identities) << "the identities stay recorded";
    } else {
      ASSERT_TRUE(staged.has_value()) << message(staged.error());
      // A retired branch is no error: the staging succeeds and answers false, meaning that nothing
      // was written.
      EXPECT_EQ(*staged, c.wrote);
    }
    if (c.meanwhile == Meanwhile::LaterStagingFirst || c.meanwhile == Meanwhile::LaterStagingAfter) {
      // The released staging has recorded its own 7, and the refused one left no trace.
      EXPECT_EQ(catalog.published_sequences.at(branch), 7u);
      // The slot is free again, so the same call now succeeds and lists the table that
      // later_staging flushed.
      auto retried = stage_table_manifest(state, *backend, catalog, nullptr);
      ASSERT_TRUE(retried.has_value()) << message(retried.error());
    }
    // The released staging uses up 7 even when nothing gets written, so sequences may have gaps: 8
    // comes next after a retirement or a failed write. A successful retry takes 8 and leaves 9.
    EXPECT_EQ(catalog.next_manifest_sequence, c.meanwhile == Meanwhile::Nothing || c.meanwhile == Meanwhile::Retired ||
                                                      c.meanwhile == Meanwhile::WriteFails
                                                  ? 8u
                                                  : 9u);

    auto stored = read_branch_table_manifest(*backend, branch);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->has_value(), c.stored_sequence.has_value());
    if (!c.stored_sequence) {
      // No manifest in the backend means no entry in the catalog either.
      EXPECT_FALSE(catalog.published_sequences.contains(branch));
      EXPECT_FALSE(catalog.published_reachable_sets.contains(branch));
      continue;
    }
    EXPECT_EQ((*stored)->manifest_sequence, *c.stored_sequence);
    ASSERT_EQ((*stored)->levels.size(), 1u);
    EXPECT_EQ((*stored)->levels[0].tables.size(), c.stored_tables);
    // The catalog says what the backend holds: that sequence, and every
    // table of it known to the branch.
    EXPECT_EQ(catalog.published_sequences.at(branch), *c.stored_sequence);
    for (const TableManifestEntry& e : (*stored)->levels[0].tables) {
      EXPECT_TRUE(table_object_of_known_branch(catalog, branch, e.table_object)) << e.table_object;
    }
    // The reachable set has as many objects as the stored manifest lists, so a set left over from
    // the one-table manifest would show here.
    EXPECT_EQ(catalog.published_reachable_sets.at(branch)->size(), c.stored_tables);
  }
}

TEST(TableManifestStaging, ServiceErrorsMapByKindAndRole) {
  using E = ManifestServiceError;
  const ObjectName object = ObjectName::from_trusted("tables/x/manifest");
  // The backend error is the same each time, so the role and the kind alone decide the mapping.
  auto publish = [&](ManifestRole role, PublishErrorKind kind) {
    return lifecycle_error_from_table_manifest_error(
        E{E::Publish{role, PublishError(object, kind, BackendError(BackendErrorKind::Unavailable, "x"))}});
  };
  // The backend cannot publish at all, so the result is a definite failure and not an uncertain
  // one.
  L unsupported = publish(ManifestRole::Table, PublishErrorKind::Unsupported);
  EXPECT_EQ(as<L::TableManifestPublicationFailed>(unsupported)->reason.view(), "table manifest publish unsupported");
  // The object is visible but may not survive a crash. That is uncertain and not failed, since the
  // manifest may turn out to be in force.
  L unconfirmed = publish(ManifestRole::Table, PublishErrorKind::VisibleDurabilityUnconfirmed);
  EXPECT_EQ(as<L::TableManifestPublicationUncertain>(unconfirmed)->reason.view(),
            "table manifest publish durability unconfirmed");
  L unknown = publish(ManifestRole::Table, PublishErrorKind::VisibilityUnknown);
  EXPECT_EQ(as<L::TableManifestPublicationUncertain>(unknown)->reason.view(), "table manifest publish visibility unknown");
  // The role is checked before the kind: an unknown visibility would be uncertain for a table
  // manifest, but for the database manifest the answer is a plain failure.
  L other_role = publish(ManifestRole::Database, PublishErrorKind::VisibilityUnknown);
  EXPECT_EQ(as<L::TableManifestPublicationFailed>(other_role)->reason.view(), "manifest service role mismatch");
  // Undecodable bytes map to a recovery mismatch, as they concern a stored manifest and not a
  // publication.
  L decode = lifecycle_error_from_table_manifest_error(
      E{E::Decode{ManifestRole::Table, object, StorageFormatError{StorageFormatError::InvalidValue{"x"}}}});
  EXPECT_EQ(as<L::TableManifestRecoveryMismatch>(decode)->reason.view(), "table manifest decode failed");
}

// --- the drain ------------------------------------------------------------------

FlushPassReport completed_table(const std::string& object) {
  // Goes through flush_outcome as a real install would, so the drain sees a report of the usual
  // form with one output.
  FlushInstallReport r;
  r.installed = true;
  r.outputs.push_back(OutputSummary{"id", 3, 100, 1, 3, 1, object});
  return flush_outcome(r);
}

TEST(FlushDrain, CleanPartialAndSweepRaceDrains) {
  const BranchId branch = flush_branch();
  auto request = flush_table_identity(branch);
  ASSERT_TRUE(request.has_value());

  // Nothing frozen.
  {
    BranchState state = new_branch_state(branch, BranchRuntimeConfig{});
    // With an empty frozen list the drain must not call the step at all.
    auto totals = run_flush_drain(state, *request, [](const FlushTableRequest&) {
      ADD_FAILURE() << "no iteration expected";
      return std::expected<std::optional<FlushPassReport>, LifecycleError>(std::nullopt);
    });
    ASSERT_TRUE(totals.has_value());
    FlushPassReport r = flush_drain_outcome(*totals);
    // Having nothing to do reads as deferred, not as completed or failed. It still counts as one
    // item.
    EXPECT_EQ(r.status, FlushPassStatus::Deferred);
    EXPECT_EQ(r.message->view(), "flush drain has no frozen state to publish");
    EXPECT_EQ(r.items, 1u);
    EXPECT_TRUE(r.failures.empty());
  }

  struct Case {
    const char* name;
    int fail_at;  // iteration that fails, -1 for none
    bool sweep_race;
    FlushPassStatus status;
    std::uint64_t completed, deferred, failed, remaining;
    const char* message;  // nullptr: none
    bool partial_entry;
    bool error_kept;
  };
  // In the failing cases iteration 0 completes and iteration 1 ends the drain, so one of the three
  // tables is flushed and 3 - 1 = 2 remain.
  const Case cases[] = {
      {"three clean", -1, false, FlushPassStatus::Completed, 3, 0, 0, 0, nullptr, false, false},
      {"second fails", 1, false, FlushPassStatus::Failed, 1, 0, 1, 2, "flush drain left deferred frozen state", true,
       true},
      // The race counts as deferred, and so does the frozen state left
      // behind; the swept output was dropped unpublished, so no error stays
      // and nothing is uncertain.
      {"sweep race deferred", 1, true, FlushPassStatus::Deferred, 1, 2, 0, 2, "flush output raced a table-object sweep",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three tables with commits 1 to 3, 4 to 6 and 7 to 9.
    BranchState state = state_with_frozen(branch, 3);
    std::vector<std::uint64_t> flushed_min;
    int i = 0;
    auto totals = run_flush_drain(state, *request, [&](const FlushTableRequest& table)
                                                       -> std::expected<std::optional<FlushPassReport>, LifecycleError> {
      // Compared before i is raised, so the first call expects the suffix 0.
      EXPECT_EQ(table.identity_seed, request->seed_prefix + "-drain-" + std::to_string(i));
      // The comparison uses the value before the increment: fail_at 1 hits the second call.
      if (i++ == c.fail_at) {
        if (!c.sweep_race) return std::unexpected(L{L::MaintenanceTaskFailed{"injected"}});
        // The race hides below another error, as a failed install reports it.
        return std::unexpected(L{L::FlushPublicationOrphaned{
            std::nullopt, "flush published table object before install failed",
            share_error(L{L::RewriteOutputRacedSweep{ObjectName::from_trusted("tables/x/l0000/y")}})}});
      }
      // Does the part of an install that the drain depends on: the oldest table leaves the back of
      // the list. The drain sees its progress in the shrinking list.
      flushed_min.push_back(*state.frozen.back().facts.commit_min);
      state.frozen.pop_back();
      return completed_table("tables/x/l0000/t" + std::to_string(i));
    });
    // A failing iteration does not make the drain itself fail; it is counted in the totals.
    ASSERT_TRUE(totals.has_value());
    EXPECT_EQ(totals->completed, c.completed);
    EXPECT_EQ(totals->deferred, c.deferred);
    EXPECT_EQ(totals->failed, c.failed);
    EXPECT_EQ(totals->remaining_frozen, c.remaining);
    ASSERT_FALSE(flushed_min.empty());
    EXPECT_EQ(flushed_min.front(), 1u) << "oldest first";
    FlushPassReport r = flush_drain_outcome(*totals);
    EXPECT_EQ(r.status, c.status);
    if (c.message) {
      ASSERT_TRUE(r.message.has_value());
      EXPECT_EQ(r.message->view(), c.message);
      EXPECT_EQ(r.error.has_value(), c.error_kept);
      // The injected failure leaves the publication open, while the race does not. In this table
      // uncertainty and a kept error go together.
      EXPECT_EQ(r.publication_uncertain, c.error_kept);
      const MaintenancePassReport pass = maintenance_report_of(r);
      ASSERT_TRUE(pass_note(pass));
      // The partial-progress entry, where there is one, takes precedence over the message in the
      // note.
      EXPECT_EQ(*pass_note(pass), c.error_kept ? "flush drain made partial progress" : c.message);
    } else {
      EXPECT_FALSE(r.message.has_value());
      EXPECT_FALSE(r.error.has_value());
      // One object for each of the three flushed tables.
      EXPECT_EQ(r.objects_affected, 3u);
    }
    // The test for an empty list comes first and guards the access to element 0. Just the case
    // that really failed carries the entry.
    EXPECT_EQ(!r.failures.empty() && r.failures[0].view() == "flush drain made partial progress", c.partial_entry);
  }

  // A drain never runs more than the frozen count plus four iterations.
  BranchState stuck = state_with_frozen(branch, 1);
  int runs = 0;
  // Reports success but leaves the frozen table in place, so without a limit the drain would never
  // end. It stops after 1 + 4 = 5 runs.
  auto bounded = run_flush_drain(stuck, *request, [&](const FlushTableRequest&) {
    ++runs;
    FlushPassReport r = completed_table("tables/x/l0000/t");
    return std::expected<std::optional<FlushPassReport>, LifecycleError>(std::move(r));
  });
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(runs, 5);

  // A branch with nothing merged with one that completed reads as completed.
  FlushDrainTotals nothing;
  // Taken alone, a branch with no frozen state reads as deferred, as in the first block of this
  // test.
  nothing.no_frozen_state = 1;
  FlushDrainTotals done;
  done.completed = 2;
  FlushPassReport merged = merge_flush_drain_outcomes({nothing, done});
  EXPECT_EQ(merged.status, FlushPassStatus::Completed);
  EXPECT_FALSE(merged.message.has_value());

  // A staging failure after an install stops the drain but counts as completed.
  FlushPassReport needs = flush_manifest_needs_recovery(completed_table("tables/x/l0000/t"),
                                                        L{L::TableManifestPublicationFailed{"x", {}}});
  FlushDrainTotals totals;
  // False tells the drain loop to stop, even though this table counts as completed.
  EXPECT_FALSE(accumulate_flush_outcome(totals, needs));
  EXPECT_EQ(totals.completed, 1u);
  // The same report is counted on both sides: the install as completed, the failed staging as a
  // failure entry.
  EXPECT_EQ(totals.failures.size(), 1u);
}

}  // namespace
}  // namespace velmor::storage
