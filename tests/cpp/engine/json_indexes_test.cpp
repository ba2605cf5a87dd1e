// JSON indexes: create with back-fill, drop, listing, and the entry rows kept
// in step with every kind of document write.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json_test_support.h"

namespace velmor::engine {
namespace {

using testing::jv;
using testing::ok;
using testing::path;
using Entries = std::vector<std::string>;

class JsonIndexes : public testing::JsonDatabase {
 protected:
  StoredIndexDefinition create(std::string_view name, std::string_view field, JsonIndexType type) {
    return ok(json_create_index(scope(), name, path(field), type));
  }
  // The names keep the order of the listing, since one test checks that order.
  std::vector<std::string> index_names() {
    std::vector<std::string> names;
    for (const auto& def : ok(json_list_indexes(scope()))) names.push_back(def.name);
    return names;
  }
};

// With no documents to back-fill, the create still has to return the version and timestamp of its
// commit, not the zeros of an uncommitted definition.
TEST_F(JsonIndexes, CreateOnAnEmptySpaceCommitsTheDefinitionOnly) {
  const StoredIndexDefinition def = create("by_name", "name", JsonIndexType::Tag);
  EXPECT_GT(def.created_version, 0u);
  EXPECT_GT(def.created_timestamp, 0u);
  EXPECT_EQ(def.space, "default");
  auto listed = ok(json_list_indexes(scope()));
  // Fatal, because the checks below read the first element.
  ASSERT_EQ(listed.size(), 1u);
  // The listing reports the creating commit, as the create answered.
  EXPECT_EQ(listed[0].created_version, def.created_version);
  EXPECT_EQ(listed[0].created_timestamp, def.created_timestamp);
  EXPECT_EQ(listed[0].field_path, path("name"));
  EXPECT_EQ(listed[0].index_type, JsonIndexType::Tag);
  EXPECT_TRUE(index_entries("by_name").empty());
}

TEST_F(JsonIndexes, CreateBackFillsDocumentsOfTheRightTypeOnly) {
  set("a", "$", R"({"age":30})");
  set("b", "$", R"({"age":"thirty"})");
  set("c", "$", R"({"name":"x"})");
  set("d", "$", R"({"age":-2.5})");
  set("e", "$", R"({"age":1})");
  // This document had a matching number, so a back-fill that took deleted documents for live ones
  // would show an entry for it.
  ok(json_delete(scope(), "e", path("$")));
  set("a", "age", "30", "elsewhere");
  // Created after the writes, so the entries can come only from the back-fill.
  create("by_age", "age", JsonIndexType::Numeric);
  // The flag prints the value part as hex, as numeric values are raw bytes. 30 is 403E... as a
  // double and has its sign bit set, giving C03E...; -2.5 is C004... and is inverted to 3FFB....
  // The string in b, the missing field in c, the deleted e and the document of the other space
  // leave no entry.
  EXPECT_EQ(index_entries("by_age", true),
            (Entries{"3FFBFFFFFFFFFFFF|d", "C03E000000000000|a"}));  // -2.5 sorts before 30
}

TEST_F(JsonIndexes, ExistingNameIsRefusedUntilDropped) {
  set("a", "$", R"({"t":"X"})");
  create("ix", "t", JsonIndexType::Tag);
  // The name alone decides: asking for another type under it is refused too, and does not replace
  // the existing index.
  auto again = json_create_index(scope(), "ix", path("t"), JsonIndexType::Numeric);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), "already_exists.engine.json_index");
  EXPECT_EQ(again.error().message(), "JSON index already exists");

  EXPECT_TRUE(ok(json_drop_index(scope(), "ix")));
  EXPECT_TRUE(index_entries("ix").empty());
  EXPECT_TRUE(index_names().empty());
  EXPECT_FALSE(ok(json_drop_index(scope(), "ix")));  // the second drop writes nothing
  // After the drop the name is free again, and the new index is back-filled from the documents
  // that are still there.
  create("ix", "t", JsonIndexType::Tag);
  EXPECT_EQ(index_entries("ix"), (Entries{"x|a"}));
}

// Both indexes cover the same field, so the same entry stands under "a" and "ab", and a drop that
// matched rows by the bare name would remove both.
TEST_F(JsonIndexes, DroppingOneIndexLeavesItsNamesakePrefixAlone) {
  set("d", "$", R"({"t":"v"})");
  create("a", "t", JsonIndexType::Tag);
  create("ab", "t", JsonIndexType::Tag);
  EXPECT_TRUE(ok(json_drop_index(scope(), "a")));
  EXPECT_TRUE(index_entries("a").empty());
  EXPECT_EQ(index_entries("ab"), (Entries{"v|d"}));
}

TEST_F(JsonIndexes, ListedShorterNamesFirst) {
  // Created out of order, so the expected list shows the order of the stored keys, where the
  // length of a name comes before its bytes: "b" and "c" precede "aa".
  for (const char* name : {"aa", "b", "c", "ab"}) create(name, "x", JsonIndexType::Text);
  EXPECT_EQ(index_names(), (std::vector<std::string>{"b", "c", "aa", "ab"}));
  // A space that was never written to gives an empty list, not an error.
  EXPECT_TRUE(ok(json_list_indexes(scope("empty_space"))).empty());
}

// The receipts count the rows of the commit, documents and index entries together, so they show
// whether a write touched more entries than it had to.
TEST_F(JsonIndexes, EntriesFollowEveryWrite) {
  create("t", "tag", JsonIndexType::Tag);
  create("n", "num", JsonIndexType::Numeric);

  const JsonSetResult first = set("doc", "$", R"({"tag":"Red","num":1})");
  EXPECT_EQ(first.receipt.put_count, 3u);  // the document and two entries
  EXPECT_EQ(index_entries("t"), (Entries{"red|doc"}));
  EXPECT_EQ(index_entries("n", true), (Entries{"BFF0000000000000|doc"}));

  // Same encoding: no entry change at all.
  const JsonSetResult same = set("doc", "tag", R"("RED")");
  // "RED" and "Red" both encode to "red", so the document is the only row written.
  EXPECT_EQ(same.receipt.put_count, 1u);
  EXPECT_EQ(same.receipt.delete_count, 0u);

  const JsonSetResult changed = set("doc", "tag", R"("blue")");
  // The two puts are the document and blue|doc; the delete is red|doc. The numeric entry is
  // unchanged and not counted.
  EXPECT_EQ(changed.receipt.put_count, 2u);
  EXPECT_EQ(changed.receipt.delete_count, 1u);
  EXPECT_EQ(index_entries("t"), (Entries{"blue|doc"}));

  auto removed = ok(json_delete(scope(), "doc", path("num")));
  // Removing a field rewrites the document, so the one delete is the numeric entry; the tag entry
  // stays.
  EXPECT_EQ(removed.receipt->delete_count, 1u);
  EXPECT_TRUE(index_entries("n", true).empty());

  set("doc", "num", "2");
  set("other", "$", R"({"tag":"blue","num":2})");
  // Documents with equal values each have their own row, ordered by document id, because the id is
  // part of the key.
  EXPECT_EQ(index_entries("t"), (Entries{"blue|doc", "blue|other"}));

  auto whole = ok(json_delete(scope(), "doc", path("$")));
  EXPECT_EQ(whole.receipt->delete_count, 3u);  // the document and its two entries
  EXPECT_EQ(index_entries("t"), (Entries{"blue|other"}));
  EXPECT_EQ(index_entries("n", true), (Entries{"C000000000000000|other"}));

  // Indexes are per space.
  set("doc", "$", R"({"tag":"green"})", "elsewhere");
  EXPECT_EQ(index_entries("t"), (Entries{"blue|other"}));
}

// Entry changes are worked out once for each document, from what was stored before the batch to
// what stands after it, not for each step of the batch.
TEST_F(JsonIndexes, EntriesFollowBatches) {
  create("t", "tag", JsonIndexType::Tag);
  set("keep", "$", R"({"tag":"k"})");
  std::vector<JsonBatchSetEntry> sets;
  sets.push_back({"x", path("tag"), jv(R"("one")")});
  sets.push_back({"x", path("tag"), jv(R"("two")")});
  sets.push_back({"y", path("$"), jv(R"({"tag":"y"})")});
  auto written = ok(apply_json_batch_set(scope(), std::move(sets)));
  // Each document written once, entries from nothing to the final value.
  EXPECT_EQ(written.receipt->put_count, 4u);
  EXPECT_EQ(index_entries("t"), (Entries{"k|keep", "two|x", "y|y"}));

  std::vector<JsonBatchDeleteEntry> deletes;
  deletes.push_back({"x", path("tag")});
  deletes.push_back({"x", path("$")});
  deletes.push_back({"y", path("$")});
  auto deleted = ok(apply_json_batch_delete(scope(), std::move(deletes)));
  // Each request answers for itself: removing the tag of x and then x as a whole both count as
  // deleted.
  EXPECT_EQ(deleted.deleted, (std::vector<bool>{true, true, true}));
  // The entries removed are those of the values stored before the batch.
  EXPECT_EQ(deleted.receipt->delete_count, 4u);
  EXPECT_EQ(index_entries("t"), (Entries{"k|keep"}));
}

// A write must not go on without a definition it cannot read, or the entries of that index would
// silently fall behind the documents.
TEST_F(JsonIndexes, DamagedDefinitionFailsWritesOfTheSpace) {
  const BranchRecord record = *db_.control_plane().find_active("default");
  std::vector<RowMutation> mutations;
  // The bytes go in through commit_rows because json_create_index would store a well-formed
  // definition.
  mutations.push_back(RowMutation::put(json_index_definition_row("default", record.storage_branch_id, "bad"),
                                       storage::Bytes{0x01, '{'}));
  ok(commit_rows(db_.storage(), RowCommitRequest{record.generation, std::move(mutations), record.storage_branch_id}));
  auto refused = json_set(scope(), "d", path("$"), jv("1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "data_loss.engine.json_index");
  // The refused write stored nothing: the failure comes before the document is committed.
  EXPECT_FALSE(ok(json_exists(scope(), "d")));
}

}  // namespace
}  // namespace velmor::engine

namespace velmor::engine {
namespace {

// More documents than one commit takes: the back-fill and the drop go in
// chunks, and what an interrupted create or drop leaves is cleaned up by the
// next create or drop of the name.
class JsonIndexesAtScale : public JsonIndexes {
 protected:
  static constexpr int kDocuments = 9000;

  void SetUp() override {
    // The documents are written before there is any index, so the create has to back-fill all 9000
    // of them.
    for (int i = 0; i < kDocuments; ++i) set("d" + std::to_string(i), "$", R"({"t":"x"})");
  }

  // An entry row under the name with no definition behind it.
  void plant_orphan(std::string_view name, std::string_view id) {
    const BranchRecord record = *db_.control_plane().find_active("default");
    // No document holds this value, so the planted entry cannot be mistaken for a back-filled one,
    // whose value is "x".
    const std::string value = "stale";
    RowCommitRequest request;
    request.branch = record.storage_branch_id;
    request.mutations.push_back(RowMutation::put(
        json_index_entry_row("default", record.storage_branch_id, name,
                             storage::BytesView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()),
                             id),
        storage::Bytes{0x01}));
    // A fatal failure here leaves only this helper, not the test, so the callers check that the
    // orphan is there before they go on.
    ASSERT_TRUE(commit_rows(db_.storage(), request).has_value());
  }
};

TEST_F(JsonIndexesAtScale, CreateAndDropBeyondOneCommit) {
  plant_orphan("ix", "gone");
  // Without this check the later one, that the orphan is gone, could pass because it was never
  // written.
  EXPECT_EQ(index_entries("ix"), Entries{"stale|gone"});
  const StoredIndexDefinition def = create("ix", "t", JsonIndexType::Tag);
  EXPECT_GT(def.created_version, 0u);
  Entries entries = index_entries("ix");
  // One entry for each document: no chunk was lost and none was written twice under another key.
  // The orphan would make it 9001.
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kDocuments));
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "stale|gone"), 0);
  EXPECT_EQ(index_names(), Entries{"ix"});

  // Later writes keep the entries in step.
  set("d0", "t", R"("y")");
  entries = index_entries("ix");
  // The entry of d0 moves from "x" to "y"; checking both counts shows that the old one was removed
  // and not just joined by a new one.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "y|d0"), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "x|d0"), 0);

  // The entries outnumber what one commit takes, so both checks after this are needed: rows from a
  // later chunk could remain although the definition is gone.
  EXPECT_TRUE(ok(json_drop_index(scope(), "ix")));
  EXPECT_TRUE(index_entries("ix").empty());
  EXPECT_TRUE(index_names().empty());

  // A drop with only orphans left removes them and reports nothing dropped.
  plant_orphan("ix", "gone");
  EXPECT_EQ(index_entries("ix"), Entries{"stale|gone"});
  EXPECT_FALSE(ok(json_drop_index(scope(), "ix")));
  EXPECT_TRUE(index_entries("ix").empty());

  create("ix", "t", JsonIndexType::Tag);
  // Still one entry for each document, now with d0 under "y", and nothing left over from the
  // earlier rounds.
  EXPECT_EQ(index_entries("ix").size(), static_cast<std::size_t>(kDocuments));
}

}  // namespace
}  // namespace velmor::engine
