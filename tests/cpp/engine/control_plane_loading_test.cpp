// Loading an existing control plane: every required row is checked, the
// requested default branch must match, interrupted branch operations are
// settled, and the catalog is checked against storage. The storage of an
// open cache database stands in for a reopened one.

#include <gtest/gtest.h>

#include "database_test_support.h"
#include "engine/branch/branch_operations.h"
#include "engine/database/control_plane_setup.h"
#include "engine/codec/registry_records_codec.h"
#include "engine/codec/space_records_codec.h"
#include "engine/control/storage_bring_up.h"
#include "engine/persistence/row_key.h"

namespace velmor::engine {
namespace {

using namespace testing;

// These tests call load_control_plane on storage that an open cache database or a bare storage
// runtime has already prepared. Most cases first change rows or storage branches directly, past
// the normal branch operations, so that the catalog and the storage disagree. The load must then
// either return a control plane equal to what was stored or refuse with one exact error. The last
// test draws the line between a creation that never committed its control rows, which the load
// completes, and a control plane that lost a row, which it refuses.
TEST(ControlPlaneLoading, ReadsBackWhatCreationWrote) {
  Database db = open_cache_database();
  ASSERT_TRUE(create_branch(db.storage(), db.control_plane(), "feature").has_value());
  auto loaded = load_control_plane(db.storage(), std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->default_branch(), "default");
  // The right side is the catalog kept in memory by the open database and the left side is rebuilt
  // from rows. Equality shows that create_branch stored the new branch and did not just update
  // memory.
  EXPECT_EQ(loaded->catalog(), db.control_plane().catalog());
  EXPECT_FALSE(loaded->has_failure());

  // A requested default is compared with the stored one and never replaces it. Passing nothing, as
  // above, accepts whatever is stored.
  expect_error(load_control_plane(db.storage(), std::string("main")), "failed_precondition.engine.default_branch",
               "requested default branch does not match the persisted database default");
  EXPECT_TRUE(load_control_plane(db.storage(), std::string("default")).has_value());
}

TEST(ControlPlaneLoading, MissingOrForeignRowsRefuseTheOpen) {
  // One change to a healthy control plane and the refusal it must cause. The key and the space
  // together address the row that is replaced or deleted.
  struct Case {
    const char* what;
    storage::Bytes key;
    EngineStorageSpace space;
    std::optional<storage::Bytes> value;  // none: the row is deleted
    std::string_view code;
    std::string_view message;
  };
  // Each value is a well-formed payload, so the refusal comes from the check named in the case and
  // not from broken bytes. An index addition is a row of its own, keyed by a branch name and
  // holding a one-name list. It counts as part of the index: the name must match the key, must not
  // be listed already and needs a branch record, just like a name in the main list.
  const Case cases[] = {
      {"migrations missing", migrations_registry_key(), EngineStorageSpace::RegistryRows, std::nullopt,
       "data_loss.engine.control_plane_missing", "required control-plane row is missing"},
      {"foreign family in the capability row", capabilities_registry_key(), EngineStorageSpace::RegistryRows,
       encode_branch_name_list(kBranchIndexFamily, {}).value(), "data_loss.engine.control_plane",
       "control-plane row has an unknown payload family"},
      {"identity version 2", identity_key(), EngineStorageSpace::IdentityRows, encode_database_identity(2),
       "failed_precondition.engine.layout_version", "database identity layout version is not supported"},
      {"empty branch index", branch_index_key(), EngineStorageSpace::BranchCatalogRows,
       encode_branch_name_list(kBranchIndexFamily, {}).value(), "data_loss.engine.branch_catalog",
       "branch catalog index is empty"},
      {"duplicate index entry", branch_index_key(), EngineStorageSpace::BranchCatalogRows,
       encode_branch_name_list(kBranchIndexFamily, {"default", "default"}).value(), "data_loss.engine.branch_catalog",
       "branch catalog index contains a duplicate branch name"},
      {"record of another name", branch_record_key("default"), EngineStorageSpace::BranchCatalogRows,
       encode_branch_record(new_branch_record("other", 1)), "data_loss.engine.branch_catalog",
       "branch catalog row name does not match its index entry"},
      {"listed name without record", branch_index_key(), EngineStorageSpace::BranchCatalogRows,
       encode_branch_name_list(kBranchIndexFamily, {"default", "ghost"}).value(), "data_loss.engine.control_plane_missing",
       "required control-plane row is missing"},
      {"index addition under another name's key", branch_index_addition_key("other"),
       EngineStorageSpace::BranchCatalogRows, encode_branch_name_list(kBranchIndexFamily, {"default"}).value(),
       "data_loss.engine.branch_catalog", "branch index addition does not match its key"},
      {"index addition repeating a listed name", branch_index_addition_key("default"),
       EngineStorageSpace::BranchCatalogRows, encode_branch_name_list(kBranchIndexFamily, {"default"}).value(),
       "data_loss.engine.branch_catalog", "branch catalog index contains a duplicate branch name"},
      {"index addition without record", branch_index_addition_key("ghost"), EngineStorageSpace::BranchCatalogRows,
       encode_branch_name_list(kBranchIndexFamily, {"ghost"}).value(), "data_loss.engine.control_plane_missing",
       "required control-plane row is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database for each case keeps the damage of one case from being reported in the next.
    Database db = open_cache_database();
    if (c.value) {
      put_control(db.storage(), c.key, c.space, *c.value);
    } else {
      delete_control(db.storage(), c.key, c.space);
    }
    expect_error(load_control_plane(db.storage(), std::nullopt), c.code, c.message);
  }
}

TEST(ControlPlaneLoading, CapabilityRegistryMustBeExactlyKv) {
  Database db = open_cache_database();
  storage::Bytes capabilities = encode_capability_registry();
  // One extra byte gives the capability error and not a trailing bytes error, and the code is a
  // failed precondition, not data loss. A row with a foreign family is different: it is refused
  // earlier as an unknown payload, as the table above shows.
  capabilities.push_back('x');
  put_control(db.storage(), capabilities_registry_key(), EngineStorageSpace::RegistryRows, capabilities);
  expect_error(load_control_plane(db.storage(), std::nullopt), "failed_precondition.engine.capability_registry",
               "capability registry does not advertise KV support");
}

TEST(ControlPlaneLoading, CatalogIsCheckedAgainstStorage) {
  {
    // The default branch recorded as deleted.
    Database db = open_cache_database();
    BranchRecord def = db.control_plane().catalog().at("default");
    def.status = BranchStatus::Deleted;
    // The index still lists "default" and the record still decodes under the right name, so the
    // load gets as far as asking for an active default branch.
    put_control(db.storage(), branch_record_key("default"), EngineStorageSpace::BranchCatalogRows,
                encode_branch_record(def));
    expect_error(load_control_plane(db.storage(), std::nullopt), "data_loss.engine.branch_catalog",
                 "branch catalog is missing the default branch");
  }
  {
    // An active record whose storage branch is gone.
    Database db = open_cache_database();
    ASSERT_TRUE(create_branch(db.storage(), db.control_plane(), "feature").has_value());
    const BranchRecord feature = db.control_plane().catalog().at("feature");
    // Deletes the branch in storage alone. No pending record announces the deletion, so the load
    // has nothing to settle and must treat the gap as damage. With a pending delete in place the
    // same state is finished quietly, as the recovery tests show.
    ASSERT_TRUE(run_storage_branch_operation(db.storage(), feature.storage_branch_id, StorageBranchOperation::del(),
                                             feature.generation)
                    .has_value());
    expect_error(load_control_plane(db.storage(), std::nullopt), "data_loss.engine.branch_catalog",
                 "branch catalog references a missing storage branch");
  }
  {
    // A deleted record gets no storage check.
    Database db = open_cache_database();
    ASSERT_TRUE(create_branch(db.storage(), db.control_plane(), "feature").has_value());
    // Here the catalog and storage are changed together, so the missing storage branch is
    // expected.
    ASSERT_TRUE(delete_branch(db.storage(), db.control_plane(), "feature").has_value());
    auto loaded = load_control_plane(db.storage(), std::nullopt);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    // Deletion keeps the record in the catalog, so at() finds it. Code that walks the catalog has
    // to check is_active() before it uses the storage branch.
    EXPECT_FALSE(loaded->catalog().at("feature").is_active());
  }
  {
    // An active branch whose space catalog lost "default".
    Database db = open_cache_database();
    const BranchRecord def = db.control_plane().catalog().at("default");
    std::vector<RowMutation> mutations;
    // The space index lives in the branch's own storage branch and not in the control branch, so
    // the row key carries the storage id of "default". An empty list is valid to encode, and it is
    // the load that insists on the default space.
    mutations.push_back(RowMutation::put(StorageRowKey{space_index_key(), def.storage_branch_id,
                                                       EngineStorageSpace::BranchControlRows},
                                         encode_space_index({}).value()));
    // The commit names the same storage branch as the row key above.
    ASSERT_TRUE(commit_rows(db.storage(), RowCommitRequest{std::nullopt, std::move(mutations), def.storage_branch_id})
                    .has_value());
    expect_error(load_control_plane(db.storage(), std::nullopt), "data_loss.engine.space_catalog",
                 "space catalog is missing the default space");
  }
}

TEST(ControlPlaneLoading, RequiredRowOfAMissingControlBranch) {
  auto opened = open_storage_runtime(OpenTarget::cache(), std::nullopt);
  ASSERT_TRUE(opened.has_value());
  // Bare storage has no control branch yet. The error code is the same as for a missing row, but
  // the text tells the two states apart.
  expect_error(read_required_control_row(*opened->storage, identity_key(), EngineStorageSpace::IdentityRows),
               "data_loss.engine.control_plane_missing", "required control-plane storage branch is missing");
}

TEST(ControlPlaneLoading, UnfinishedCreationIsFinishedInsteadOfRefused) {
  // Storage came up, but the creation stopped before any control row was
  // committed: the control branch does not even exist.
  {
    auto opened = open_storage_runtime(OpenTarget::cache(), std::nullopt);
    ASSERT_TRUE(opened.has_value());
    // With no stored default and none requested, the finished control plane gets "default".
    auto loaded = load_control_plane(*opened->storage, std::nullopt);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->default_branch(), "default");
    // The second load shows that the first one stored its rows and did not just build a control
    // plane in memory.
    EXPECT_TRUE(load_control_plane(*opened->storage, std::nullopt).has_value());
  }
  // The storage branches and the default branch's space catalog exist, the
  // control commit does not.
  {
    auto opened = open_storage_runtime(OpenTarget::cache(), std::nullopt);
    ASSERT_TRUE(opened.has_value());
    EngineStorage& storage = *opened->storage;
    // Generation 1 is used for both branches, which matches the generation in the new "main"
    // record. The load has to accept storage branches that are already there and carry on from
    // them.
    ASSERT_TRUE(ensure_storage_branch(storage, kControlBranchId, 1).has_value());
    const BranchRecord main = new_branch_record("main", 1);
    ASSERT_TRUE(ensure_storage_branch(storage, main.storage_branch_id, 1).has_value());
    // No default branch row is stored yet, so the requested name decides the default. Once the row
    // exists, a different request is refused, as the first test shows.
    auto loaded = load_control_plane(storage, std::string("main"));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->default_branch(), "main");
    // Reads the row itself, because the value returned by the load would look the same if the name
    // had been kept in memory only.
    EXPECT_EQ(read_control(storage, default_branch_key(), EngineStorageSpace::BranchCatalogRows),
              encode_default_branch("main"));
  }
  // Some rows exist: that is damage, not an unfinished creation.
  {
    Database db = open_cache_database();
    // Removing a single row leaves the others in place, and that is enough to rule out an
    // unfinished creation. Filling the gap with fresh rows would hide the loss, so the load must
    // refuse.
    delete_control(db.storage(), identity_key(), EngineStorageSpace::IdentityRows);
    expect_error(load_control_plane(db.storage(), std::nullopt), "data_loss.engine.control_plane_missing",
                 "required control-plane row is missing");
  }
}

}  // namespace
}  // namespace velmor::engine
