// JSON batch set and delete: entries applied in order to one working copy per
// document, one commit for all, nothing written when any entry fails.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/data/json/json_document_rows.h"
#include "json_test_support.h"

namespace velmor::engine {
namespace {

using testing::jv;
using testing::ok;
using testing::path;
using testing::text_of;
using Results = std::vector<JsonSetEntryResult>;
using Flags = std::vector<bool>;

// Applies batches of JSON sets and deletes to a fixture database and checks the per-entry results,
// the receipt and the documents left behind. The helpers turn plain string tuples into entries,
// apply them and unwrap the outcome, so they suit calls that must succeed; where a refusal is
// expected, the tests call the apply functions directly and look at the error. Documents seeded at
// the start of a test set the versions that later checks count on from. The last test needs no
// database: it drives the delete step by hand on in-memory working states.
class JsonBatch : public testing::JsonDatabase {
 protected:
  JsonBatchSetResult batch_set(std::vector<std::tuple<std::string, std::string, std::string>> entries) {
    return ok(apply_json_batch_set(scope(), set_entries(std::move(entries))));
  }
  std::vector<JsonBatchSetEntry> set_entries(std::vector<std::tuple<std::string, std::string, std::string>> entries) {
    std::vector<JsonBatchSetEntry> out;
    for (auto& [id, at, value] : entries) out.push_back({id, path(at), jv(value)});
    return out;
  }
  JsonBatchDeleteResult batch_delete(std::vector<std::pair<std::string, std::string>> entries) {
    std::vector<JsonBatchDeleteEntry> out;
    for (auto& [id, at] : entries) out.push_back({id, path(at)});
    return ok(apply_json_batch_delete(scope(), std::move(out)));
  }
  std::uint64_t version_of(std::string_view id) { return ok(json_get(scope(), id, path("$")))->document_version; }
};

TEST_F(JsonBatch, EntriesOfOneDocumentBuildOnEachOther) {
  // The first entry creates "d" at version 1 and the second raises the same working copy to 2, so
  // the results report 1 and 2 although only the final state is stored.
  JsonBatchSetResult result = batch_set({{"d", "a", "1"}, {"d", "b", "2"}});
  EXPECT_EQ(result.results, (Results{{1, true}, {2, false}}));
  ASSERT_TRUE(result.receipt.has_value());
  EXPECT_EQ(result.receipt->put_count, 1u);  // the document is written once
  EXPECT_EQ(get("d"), R"({"a":1,"b":2})");
  EXPECT_EQ(version_of("d"), 2u);

  // Setting the root replaces the value but not the document, so the version goes on from 2 to 3.
  // The y[0] entry changes the array that the entry just before it put there.
  JsonBatchSetResult replace = batch_set({{"d", "$", R"({"z":0})"}, {"d", "y", "[1]"}, {"d", "y[0]", "9"}});
  EXPECT_EQ(replace.results, (Results{{3, false}, {4, false}, {5, false}}));
  EXPECT_EQ(get("d"), R"({"y":[9],"z":0})");
}

TEST_F(JsonBatch, ResultsKeepEntryOrderAndRowsGoInIdOrder) {
  const JsonSetResult existing = set("a", "$", "{}");
  // The batch names "b" before "a", and the results must follow that order: "b" is created at
  // version 1, while "a" goes from 1 to 2.
  JsonBatchSetResult result = batch_set({{"b", "x", "1"}, {"a", "x", "2"}});
  EXPECT_EQ(result.results, (Results{{1, true}, {2, false}}));
  // Both rows came with the one commit.
  auto a = ok(json_get(scope(), "a", path("$")));
  auto b = ok(json_get(scope(), "b", path("$")));
  EXPECT_EQ(a->version, result.receipt->version);
  EXPECT_EQ(b->version, result.receipt->version);
  EXPECT_GT(a->version, existing.receipt.version);
}

TEST_F(JsonBatch, OneFailingEntryWritesNothing) {
  set("keep", "$", R"({"n":1})");
  std::string deep = "0";
  for (int i = 0; i < 100; ++i) deep = "[" + deep + "]";
  // The failing entry comes last, after a good one for each document, so a batch that wrote as it
  // went would leave traces of both.
  auto refused = apply_json_batch_set(scope(), set_entries({{"new", "x", "1"}, {"keep", "n", "2"}, {"new", "y", deep}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "invalid_argument.engine.json_document_too_deep");
  EXPECT_FALSE(ok(json_exists(scope(), "new")));
  EXPECT_EQ(get("keep"), R"({"n":1})");

  // The second path needs an object at n, but n is a number. The version check below shows that
  // the good first entry was dropped too.
  auto bad_path = apply_json_batch_set(scope(), set_entries({{"keep", "n", "2"}, {"keep", "n.x", "1"}}));
  ASSERT_FALSE(bad_path.has_value());
  EXPECT_EQ(bad_path.error().message(), "JSON path expected object");
  EXPECT_EQ(version_of("keep"), 1u);
}

TEST_F(JsonBatch, EmptyBatches) {
  JsonBatchSetResult empty_set = ok(apply_json_batch_set(scope(), {}));
  EXPECT_FALSE(empty_set.receipt.has_value());
  EXPECT_TRUE(empty_set.results.empty());
  JsonBatchDeleteResult empty_delete = ok(apply_json_batch_delete(scope(), {}));
  EXPECT_FALSE(empty_delete.receipt.has_value());

  // An empty delete batch answers before looking at the branch; an empty set
  // batch does not.
  EXPECT_TRUE(apply_json_batch_delete(scope("default", "nowhere"), {}).has_value());
  auto set_nowhere = apply_json_batch_set(scope("default", "nowhere"), {});
  ASSERT_FALSE(set_nowhere.has_value());
  EXPECT_EQ(set_nowhere.error().code(), "not_found.engine.branch");
}

TEST_F(JsonBatch, SetOnAnExistingDocumentRaisesItsVersion) {
  set("d", "$", "{}");
  // The root set gives version 1 and the six path sets raise it to 7, so the batch entry must
  // report 8.
  for (int i = 0; i < 6; ++i) set("d", "n", std::to_string(i));
  ASSERT_EQ(version_of("d"), 7u);
  EXPECT_EQ(batch_set({{"d", "n", "7"}}).results, (Results{{8, false}}));
  EXPECT_EQ(version_of("d"), 8u);
}

TEST_F(JsonBatch, DeleteEntriesInOrder) {
  set("d", "$", R"({"a":1,"b":2})");
  set("e", "$", R"({"a":1})");

  // The path goes first while the document is still there, so both entries find something to
  // delete.
  JsonBatchDeleteResult path_then_root = batch_delete({{"d", "a"}, {"d", "$"}});
  EXPECT_EQ(path_then_root.deleted, (Flags{true, true}));
  EXPECT_FALSE(ok(json_exists(scope(), "d")));

  // Once the root entry has removed "e" from the working copy, the path entry finds no document.
  // That is the answer false, not an error.
  JsonBatchDeleteResult root_then_path = batch_delete({{"e", "$"}, {"e", "a"}});
  EXPECT_EQ(root_then_path.deleted, (Flags{true, false}));
  EXPECT_FALSE(ok(json_exists(scope(), "e")));
}

TEST_F(JsonBatch, DeletesThatChangeNothingCommitNothing) {
  set("d", "$", R"({"a":1})");
  // Three ways to hit nothing: a missing document by its root, a missing key in a live document,
  // and a missing document by a path.
  JsonBatchDeleteResult none = batch_delete({{"missing", "$"}, {"d", "zz"}, {"missing", "a"}});
  EXPECT_EQ(none.deleted, (Flags{false, false, false}));
  EXPECT_FALSE(none.receipt.has_value());
  EXPECT_EQ(version_of("d"), 1u);

  // Removing the last key leaves an empty object, so the row is put again rather than deleted, and
  // the missing document adds nothing to the count.
  JsonBatchDeleteResult some = batch_delete({{"d", "a"}, {"missing", "$"}});
  EXPECT_EQ(some.deleted, (Flags{true, false}));
  ASSERT_TRUE(some.receipt.has_value());
  EXPECT_EQ(some.receipt->put_count, 1u);
  EXPECT_EQ(get("d"), "{}");
  EXPECT_EQ(version_of("d"), 2u);

  auto wrong_kind = apply_json_batch_delete(scope(), {{"d", path("$")}, {"x", path("a")}, {"d", path("a")}});
  EXPECT_TRUE(wrong_kind.has_value());
  set("n", "$", R"({"a":5})");
  // Here a is the number 5, and a path that goes on through it is a type error, unlike a key that
  // is merely absent.
  auto through_number = apply_json_batch_delete(scope(), {{"n", path("a.b")}});
  ASSERT_FALSE(through_number.has_value());
  EXPECT_EQ(through_number.error().code(), "invalid_argument.engine.json_path_type");
}

TEST(JsonBatchState, DeleteEntryOnAWorkingState) {
  JsonBatchDocumentState empty;
  EXPECT_FALSE(apply_json_delete_entry(empty, testing::path("$")).value());
  EXPECT_FALSE(empty.changed);

  // The state starts at version 4 and unchanged, so one effective delete must give 5 and set the
  // flag.
  JsonBatchDocumentState state{StoredJsonDocument{"d", 4, 0, testing::jv(R"({"a":[1,2]})")}, testing::jv("{}"), false};
  // Index 5 is past the end of the two elements, so neither the value nor the flag may move.
  EXPECT_FALSE(apply_json_delete_entry(state, testing::path("a[5]")).value());
  EXPECT_FALSE(state.changed);
  EXPECT_TRUE(apply_json_delete_entry(state, testing::path("a[0]")).value());
  EXPECT_TRUE(state.changed);
  EXPECT_EQ(state.document->document_version, 5u);
  EXPECT_EQ(testing::text_of(state.document->value), R"({"a":[2]})");
  // A root delete empties the optional document; the path delete after it then answers false.
  EXPECT_TRUE(apply_json_delete_entry(state, testing::path("$")).value());
  EXPECT_FALSE(state.document.has_value());
  EXPECT_FALSE(apply_json_delete_entry(state, testing::path("a")).value());
}

}  // namespace
}  // namespace velmor::engine
