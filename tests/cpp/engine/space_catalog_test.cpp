// The space catalog of a branch: seeding, listing with entry checks, damage
// reports, removal planning and the catalog changes a merge brings in.

#include <gtest/gtest.h>

#include "branch_test_support.h"
#include "engine/codec/space_records_codec.h"
#include "engine/space/space_catalog.h"
#include "engine/space/space_mutations.h"

namespace velmor::engine {
namespace {

using testing::EngineDatabase;

// GoogleTest builds a new fixture object for each test, so each one has its own `env` and catalog
// damage written by one test is not carried into the next through it.
class SpaceCatalogTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a database that did not open.
  void SetUp() override { ASSERT_TRUE(env.ok()); }

  // Writes catalog rows of the default branch as they are, bypassing every
  // rule (for damage).
  void write_control(std::vector<RowMutation> mutations) {
    // Only the branch and the mutations are set; the other request fields keep their defaults. The
    // rows go straight to `commit_rows`, so no catalog function gets to correct or refuse them.
    RowCommitRequest request;
    request.branch = env.record("default").storage_branch_id;
    request.mutations = std::move(mutations);
    ASSERT_OK(commit_rows(env.storage(), request));
  }
  // Catalog rows are keyed by the storage branch id, not by the branch name, so the row builders
  // in these tests take this id.
  BranchId default_storage() { return env.record("default").storage_branch_id; }

  EngineDatabase env;
};

TEST_F(SpaceCatalogTest, FreshBranchCatalogListsDefaultAndVerifies) {
  const BranchRecord rec = env.record("default");
  auto names = scan_space_catalog(env.storage(), rec);
  ASSERT_OK(names);
  EXPECT_EQ(*names, std::vector<std::string>{"default"});
  auto verified = verify_space_catalog(env.storage(), rec);
  ASSERT_OK(verified);
  // The count is of listed spaces. The reserved record, which verification also requires, is not
  // part of it.
  EXPECT_EQ(*verified, 1u);
}

TEST_F(SpaceCatalogTest, FirstWriteIntoANewSpaceListsItOnceInByteOrder) {
  const BranchRecord rec = env.record("default");
  // The result is a list of row mutations: the index first, then the record of the new space. The
  // index is a single row holding all names, so adding "logs" rewrites it as {"default", "logs"}.
  auto first = ensure_space_in_catalog(env.storage(), rec, "logs");
  ASSERT_OK(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].row.key, space_index_key());
  EXPECT_EQ((*first)[0].value, *encode_space_index({"default", "logs"}));
  EXPECT_EQ((*first)[1].row.key, space_record_key("logs"));
  EXPECT_EQ((*first)[1].value, encode_space_record("logs"));

  env.put_kv("default", "logs", "a", "1");
  // Names are case-sensitive, so this adds a third space. In byte order 'L' (0x4C) comes before
  // 'd' (0x64) and 'l' (0x6C), which puts "Logs" ahead of "default".
  env.put_kv("default", "Logs", "a", "1");
  auto again = ensure_space_in_catalog(env.storage(), rec, "logs");
  ASSERT_OK(again);
  // A listed space needs no catalog rows, so later writes into it add nothing to their commit.
  EXPECT_TRUE(again->empty());
  auto names = scan_space_catalog(env.storage(), rec);
  ASSERT_OK(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"Logs", "default", "logs"}));
  auto verified = verify_space_catalog(env.storage(), rec);
  ASSERT_OK(verified);
  EXPECT_EQ(*verified, 3u);
}

TEST_F(SpaceCatalogTest, SeedingKeepsListedSpacesAndRewritesTheRecords) {
  env.put_kv("default", "logs", "a", "1");
  const BranchRecord rec = env.record("default");
  // Seeding runs here on a catalog that already lists "logs". It has to merge with the stored
  // index, since writing a bare {"default"} would drop that space from the listing.
  ASSERT_OK(seed_space_catalog(env.storage(), rec));
  auto names = scan_space_catalog(env.storage(), rec);
  ASSERT_OK(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"default", "logs"}));
}

TEST_F(SpaceCatalogTest, DamagedCatalogRowsAreReportedByEveryChecker) {
  env.put_kv("default", "logs", "a", "1");
  const BranchRecord rec = env.record("default");
  struct Case {
    const char* name;
    std::vector<RowMutation> damage;
    const char* message;
  };
  // Each case changes only the record of "logs" and leaves the index listing it, so the fault is
  // always a disagreement between the two.
  const std::vector<Case> cases = {
      {"record names another space",
       {RowMutation::put(space_record_row(default_storage(), "logs"), encode_space_record("logz"))},
       "space catalog row name does not match its index entry"},
      {"listed record marked deleting",
       {RowMutation::put(space_record_row(default_storage(), "logs"), encode_deleting_space_record("logs"))},
       "space catalog row is marked deleting but still listed in the index"},
      {"listed record missing",
       {RowMutation::del(space_record_row(default_storage(), "logs"))},
       "required branch-local space control row is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_control(c.damage);
    EXPECT_ENGINE_ERROR(scan_space_catalog(env.storage(), rec), "data_loss.engine.space_catalog", c.message);
    // Asks about "default", whose own record is intact. The error shows that a lookup checks the
    // other listed entries too, not just the one asked for.
    EXPECT_ENGINE_ERROR(space_in_catalog(env.storage(), rec, "default"), "data_loss.engine.space_catalog",
                        c.message);
    // "other" is not listed, which on a good catalog is a plain empty answer; the damage has to be
    // reported ahead of it.
    EXPECT_ENGINE_ERROR(plan_space_removal(env.storage(), rec, "other"), "data_loss.engine.space_catalog",
                        c.message);
    EXPECT_ENGINE_ERROR(verify_space_catalog(env.storage(), rec), "data_loss.engine.space_catalog", c.message);
    // Puts the good record back, which also works after the delete case. Without it the next case
    // would start from a catalog that is already damaged.
    write_control({RowMutation::put(space_record_row(default_storage(), "logs"), encode_space_record("logs"))});
    ASSERT_OK(verify_space_catalog(env.storage(), rec));
  }
}

TEST_F(SpaceCatalogTest, VerificationNeedsDefaultAndTheReservedRecord) {
  const BranchRecord rec = env.record("default");
  // The reserved record is not in the index, so this removes it while the listed spaces and their
  // records still agree.
  write_control({RowMutation::del(reserved_space_row(default_storage()))});
  EXPECT_ENGINE_ERROR(verify_space_catalog(env.storage(), rec), "data_loss.engine.space_catalog",
                      "required branch-local space control row is missing");
  // Restores the reserved record and gives "logs" a matching record, so that the absent default
  // space is the one thing left to report.
  write_control({RowMutation::put(reserved_space_row(default_storage()), encode_reserved_space_record()),
                 RowMutation::put(space_index_row(default_storage()), *encode_space_index({"logs"})),
                 RowMutation::put(space_record_row(default_storage(), "logs"), encode_space_record("logs"))});
  EXPECT_ENGINE_ERROR(verify_space_catalog(env.storage(), rec), "data_loss.engine.space_catalog",
                      "space catalog is missing the default space");
  write_control({RowMutation::del(space_index_row(default_storage()))});
  EXPECT_ENGINE_ERROR(load_space_index(env.storage(), rec), "data_loss.engine.space_catalog",
                      "required branch-local space control row is missing");
  // The lower-level read takes a missing index row as an empty list, while `load_space_index`
  // above treats the same state as data loss. A caller that needs a seeded catalog must use the
  // latter.
  auto read = read_space_index(env.storage(), rec.storage_branch_id, AsOfPoint::latest());
  ASSERT_OK(read);
  EXPECT_TRUE(read->empty());
}

TEST_F(SpaceCatalogTest, RemovalPlanning) {
  env.put_kv("default", "logs", "a", "1");
  const BranchRecord rec = env.record("default");
  auto absent = plan_space_removal(env.storage(), rec, "missing");
  ASSERT_OK(absent);
  // Two layers: the outer result says the catalog was readable, the inner optional is empty
  // because the space is not listed and there is nothing to remove.
  EXPECT_FALSE(absent->has_value());
  auto logs = plan_space_removal(env.storage(), rec, "logs");
  ASSERT_OK(logs);
  // The plan holds the names that remain after the removal, {"default", "logs"} without "logs".
  EXPECT_EQ(**logs, std::vector<std::string>{"default"});
  EXPECT_ENGINE_ERROR(plan_space_removal(env.storage(), rec, "default"), "data_loss.engine.space_catalog",
                      "space deletion would remove the default space");
}

TEST_F(SpaceCatalogTest, ScanSpaceRowsTakesOnlyTheSpaceAndItsLiveRows) {
  env.put_kv("default", "a", "k1", "1");
  env.put_kv("default", "a", "k2", "2");
  env.delete_kv("default", "a", "k2");
  env.put_json("default", "a", "doc", "{\"x\":1}");
  env.put_kv("default", "ab", "k1", "1");  // a space whose name extends "a"
  // A manifest row of the space, and one whose key does not decode.
  const BranchId branch = default_storage();
  // Both manifest rows are written directly. The second key has the manifest prefix followed by a
  // byte that does not decode; the scan passes over it instead of failing.
  write_control({RowMutation::put(StorageRowKey{vector_index_manifest_key("a", "docs"), branch,
                                                EngineStorageSpace::BranchControlRows},
                                  testing::text_bytes("m")),
                 RowMutation::put(StorageRowKey{storage::bytes_of(std::string(kVectorIndexManifestKeyPrefix) + "\xff"),
                                                branch, EngineStorageSpace::BranchControlRows},
                                  testing::text_bytes("m"))});
  auto rows = scan_space_rows(env.storage(), env.record("default"), "a");
  ASSERT_OK(rows);
  // The three are "k1", "doc" and the "docs" manifest. The deleted "k2" has only a tombstone left,
  // and the row of "ab" must not match although its space name starts with "a".
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].row.key, build_row_key(RowFamily::KvPair, "a", "k1"));
  EXPECT_EQ((*rows)[1].row.key, build_row_key(RowFamily::JsonDocument, "a", "doc"));
  EXPECT_EQ((*rows)[2].row.key, vector_index_manifest_key("a", "docs"));
  // The scan returns deletes, not the rows' contents, so a space deletion can commit them as they
  // are.
  for (const RowMutation& m : *rows) EXPECT_EQ(m.kind, RowMutation::Kind::Delete);

  auto none = scan_space_rows(env.storage(), env.record("default"), "empty");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SpaceCatalogTest, MergeCatalogMutations) {
  env.put_kv("default", "logs", "a", "1");
  const BranchRecord rec = env.record("default");
  // The first list holds the names to add and the second those to remove. Adding listed names and
  // removing an unlisted one changes nothing, so not even the index is rewritten.
  auto nothing = space_catalog_merge_mutations(env.storage(), rec, {"default", "logs"}, {"missing"});
  ASSERT_OK(nothing);
  EXPECT_TRUE(nothing->empty());

  auto changed = space_catalog_merge_mutations(env.storage(), rec, {"new"}, {"logs"});
  ASSERT_OK(changed);
  ASSERT_EQ(changed->size(), 3u);
  // From {"default", "logs"}, adding "new" and removing "logs" leaves {"default", "new"}. One
  // index put covers both changes, followed by the record put and then the record delete.
  EXPECT_EQ((*changed)[0].value, *encode_space_index({"default", "new"}));
  EXPECT_EQ((*changed)[1].row.key, space_record_key("new"));
  EXPECT_EQ((*changed)[2].kind, RowMutation::Kind::Delete);
  EXPECT_EQ((*changed)[2].row.key, space_record_key("logs"));

  // A merge is held to the same rule as a direct removal: the default space stays listed.
  EXPECT_ENGINE_ERROR(space_catalog_merge_mutations(env.storage(), rec, {}, {"default"}),
                      "data_loss.engine.space_catalog", "space deletion would remove the default space");
}

}  // namespace
}  // namespace velmor::engine
