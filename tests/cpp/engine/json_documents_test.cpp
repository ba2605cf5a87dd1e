// JSON documents over a cache database: writes and deletes by path with their
// versions and receipts, point reads, existence, history and reads back in
// time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/data/json/json_clock.h"
#include "engine/data/json/json_document_rows.h"
#include "engine/space/space_catalog.h"
#include "json_test_support.h"

namespace velmor::engine {
namespace {

using testing::jv;
using testing::ok;
using testing::path;
using testing::text_of;

// Checks single-document JSON operations against a fixture database: writes go in by path, and
// their receipts are compared with what point reads, history, reads at a past timestamp and raw
// row scans give back. Versions and timestamps returned by one call serve as expected values for
// later ones, so the order of calls within a test matters. The fixture can also commit arbitrary
// bytes past the JSON writers, which lets tests plant damaged, foreign or extreme rows. Two long
// tests write documents whose texts the caller keeps and then decode the scanned rows. The clock
// tests at the end need no database.
class JsonDocuments : public testing::JsonDatabase {
 protected:
  // Puts raw bytes into a document row, as damage would leave them.
  void put_raw(std::string_view id, storage::Bytes value) {
    // The record gives both the storage branch id for the row key and the generation for the
    // commit, so the branch "default" must exist before this is called.
    const BranchRecord record = *db_.control_plane().find_active("default");
    std::vector<RowMutation> mutations;
    // The key is an ordinary one in the space that scope() reads, so only the value bytes can make
    // a later read fail.
    mutations.push_back(RowMutation::put(json_document_row_key("default", record.storage_branch_id, id), std::move(value)));
    ok(commit_rows(db_.storage(), RowCommitRequest{record.generation, std::move(mutations), record.storage_branch_id}));
  }
};

TEST_F(JsonDocuments, SetCreatesThenChangesWithVersionsAndReceipts) {
  const JsonSetResult created = set("user:1", "$", R"({"name":"Ada","tags":["x"]})");
  EXPECT_TRUE(created.created);
  EXPECT_EQ(created.document_version, 1u);
  EXPECT_EQ(created.receipt.put_count, 1u);
  EXPECT_EQ(created.receipt.delete_count, 0u);
  EXPECT_GT(created.receipt.version, 0u);

  // There is no address yet, so the set has to create the object on the way to city.
  const JsonSetResult changed = set("user:1", "address.city", R"("London")");
  EXPECT_FALSE(changed.created);
  EXPECT_EQ(changed.document_version, 2u);
  EXPECT_GT(changed.receipt.version, created.receipt.version);
  // Timestamps must grow strictly from one commit to the next, or a read back in time could not
  // tell the two states apart.
  EXPECT_GT(changed.receipt.timestamp, created.receipt.timestamp);
  // Keys come back sorted: address stands before name although it was added later.
  EXPECT_EQ(get("user:1"), R"({"address":{"city":"London"},"name":"Ada","tags":["x"]})");

  // The same value again is still a change.
  const JsonSetResult same = set("user:1", "name", R"("Ada")");
  EXPECT_EQ(same.document_version, 3u);

  auto at = ok(json_get(scope(), "user:1", path("tags[0]")));
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(text_of(at->value), R"("x")");
  // Reading a part of the document still reports the version, commit and timestamp of the whole
  // document, here those of the last set.
  EXPECT_EQ(at->document_version, 3u);
  EXPECT_EQ(at->version, same.receipt.version);
  EXPECT_EQ(at->timestamp, same.receipt.timestamp);
}

TEST_F(JsonDocuments, SetOnAMissingDocumentStartsFromAnEmptyObject) {
  EXPECT_EQ(set("d", "a.b", "1").document_version, 1u);
  EXPECT_EQ(get("d"), R"({"a":{"b":1}})");

  // The implied starting value is an object, so an index at the root has the wrong kind. The
  // refusal must not leave an empty "e" behind.
  auto by_index = json_set(scope(), "e", path("[0]"), jv("1"));
  ASSERT_FALSE(by_index.has_value());
  EXPECT_EQ(by_index.error().code(), "invalid_argument.engine.json_path_type");
  EXPECT_EQ(by_index.error().message(), "JSON path expected array");
  EXPECT_FALSE(ok(json_exists(scope(), "e")));

  // A scalar document, then a key below it.
  set("s", "$", "5");
  // An existing scalar is not replaced by an object to make room for the key; the document stays
  // 5.
  auto below_scalar = json_set(scope(), "s", path("x"), jv("1"));
  ASSERT_FALSE(below_scalar.has_value());
  EXPECT_EQ(below_scalar.error().message(), "JSON path expected object");
  EXPECT_EQ(get("s"), "5");
}

TEST_F(JsonDocuments, SetRefusesADocumentBeyondTheLimitsAndWritesNothing) {
  set("d", "$", "{}");
  std::string deep = "0";
  // Each turn adds one pair of brackets, ending with 100 nested arrays around the 0.
  for (int i = 0; i < 100; ++i) deep = "[" + deep + "]";
  auto refused = json_set(scope(), "d", path("a"), jv(deep));  // the innermost array at depth 100
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "invalid_argument.engine.json_document_too_deep");
  EXPECT_EQ(ok(json_get(scope(), "d", path("$")))->document_version, 1u);
}

TEST_F(JsonDocuments, ReadsOfMissingThingsAreEmpty) {
  set("d", "$", R"({"a":{"b":[1]}})");
  EXPECT_EQ(get("nope"), "<none>");
  EXPECT_EQ(get("d", "a.c"), "<none>");
  EXPECT_EQ(get("d", "a.b[1]"), "<none>");
  // b is an array, so the key c cannot apply to it. A read answers that with nothing, where a set
  // or delete reports a type error.
  EXPECT_EQ(get("d", "a.b.c"), "<none>");
  EXPECT_EQ(get("d", "$"), R"({"a":{"b":[1]}})");
  // Documents of another space are apart.
  EXPECT_EQ(get("d", "$", "other"), "<none>");
}

TEST_F(JsonDocuments, DeleteByPathAndWhole) {
  set("d", "$", R"({"a":1,"b":{"c":[1,2,3]}})");
  // Taking out element 0 shifts the others down, and the changed document is stored as a put, not
  // as a row delete.
  auto removed = ok(json_delete(scope(), "d", path("b.c[0]")));
  EXPECT_TRUE(removed.deleted);
  ASSERT_TRUE(removed.receipt.has_value());
  EXPECT_EQ(removed.receipt->put_count, 1u);
  EXPECT_EQ(get("d"), R"({"a":1,"b":{"c":[2,3]}})");
  EXPECT_EQ(ok(json_get(scope(), "d", path("$")))->document_version, 2u);

  // A missing key, a missing nested key and an index past the end all succeed without a commit, so
  // there is no receipt.
  for (const char* nothing : {"z", "b.z", "b.c[9]"}) {
    auto none = ok(json_delete(scope(), "d", path(nothing)));
    EXPECT_FALSE(none.deleted) << nothing;
    EXPECT_FALSE(none.receipt.has_value()) << nothing;
  }
  // a holds the number 1, so stepping to x below it is an error and not just a miss.
  auto wrong_kind = json_delete(scope(), "d", path("a.x"));
  ASSERT_FALSE(wrong_kind.has_value());
  EXPECT_EQ(wrong_kind.error().message(), "JSON path expected object");
  // Still 2: neither the three deletes that found nothing nor the refused one touched the version.
  EXPECT_EQ(ok(json_get(scope(), "d", path("$")))->document_version, 2u);

  auto whole = ok(json_delete(scope(), "d", path("$")));
  EXPECT_TRUE(whole.deleted);
  ASSERT_TRUE(whole.receipt.has_value());
  // Deleting the root removes the row itself, so the counts are the reverse of those for a delete
  // by path.
  EXPECT_EQ(whole.receipt->put_count, 0u);
  EXPECT_EQ(whole.receipt->delete_count, 1u);
  EXPECT_EQ(get("d"), "<none>");
  EXPECT_FALSE(ok(json_exists(scope(), "d")));

  // On a document that is already gone, the root and a path below it both answer false without an
  // error.
  for (const char* at : {"$", "a"}) {
    auto gone = ok(json_delete(scope(), "d", path(at)));
    EXPECT_FALSE(gone.deleted);
    EXPECT_FALSE(gone.receipt.has_value());
  }
  // A later set creates it afresh.
  EXPECT_EQ(set("d", "x", "1").document_version, 1u);
}

TEST_F(JsonDocuments, DeleteDocumentsRefusesARepeatedId) {
  set("a", "$", "1");
  // The two "a" entries have "b" between them, so comparing neighbours alone would not find the
  // repeat.
  const std::vector<std::string> ids = {"a", "b", "a"};
  auto refused = delete_json_documents(scope(), ids);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "invalid_argument.engine.json_batch_duplicate_document");
  EXPECT_EQ(refused.error().message(), "JSON batch contains duplicate document ids");
  // The list is refused as a whole: even the first "a" was not deleted.
  EXPECT_TRUE(ok(json_exists(scope(), "a")));

  const std::vector<std::string> two = {"b", "a"};
  auto deleted = ok(delete_json_documents(scope(), two));
  // The flags follow the order of the ids, not sorted order. "b" was never written, yet the batch
  // still commits for "a".
  EXPECT_EQ(deleted.deleted, (std::vector<bool>{false, true}));
  ASSERT_TRUE(deleted.receipt.has_value());
}

TEST_F(JsonDocuments, CommitStepRefusesAnEmptyListAndRegistersANewSpace) {
  const BranchRecord record = *db_.control_plane().find_active("default");
  // The commit step treats an empty list as a caller's mistake, so callers with nothing to write
  // must return before they reach it.
  auto empty = commit_json_mutations(scope(), record, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code(), "invalid_argument.engine.json_batch");
  EXPECT_EQ(empty.error().message(), "JSON batch must contain at least one mutation");

  // The default space is listed before any document is written; "people" appears only through the
  // set below.
  EXPECT_EQ(ok(scan_space_catalog(db_.storage(), record)), std::vector<std::string>{"default"});
  const JsonSetResult first = set("d", "$", "1", "people");
  // The catalog rows ride in the same commit but are not counted.
  EXPECT_EQ(first.receipt.put_count, 1u);
  EXPECT_EQ(first.receipt.delete_count, 0u);
  EXPECT_EQ(ok(scan_space_catalog(db_.storage(), record)), (std::vector<std::string>{"default", "people"}));
  EXPECT_EQ(get("d", "$", "people"), "1");
}

TEST_F(JsonDocuments, ExistenceLooksAtRowsNotValues) {
  set("live", "$", "1");
  set("gone", "$", "1");
  ok(json_delete(scope(), "gone", path("$")));
  // This makes a row that is present but cannot be decoded: existence still says true, while the
  // read further down fails.
  put_raw("damaged", storage::Bytes{0x09, '{'});
  // "live" is asked twice on purpose. Repeats are allowed here, unlike in the delete list, and
  // each place gets its own answer.
  const std::vector<std::string> ids = {"live", "gone", "damaged", "never", "live"};
  EXPECT_EQ(ok(json_batch_exists(scope(), ids)), (std::vector<bool>{true, false, true, false, true}));
  EXPECT_TRUE(ok(json_batch_exists(scope(), std::vector<std::string>{})).empty());

  auto read_damaged = json_get(scope(), "damaged", path("$"));
  ASSERT_FALSE(read_damaged.has_value());
  EXPECT_EQ(read_damaged.error().code(), "data_loss.engine.json_document");
  EXPECT_EQ(read_damaged.error().message(), "stored JSON document has an unknown format version");
}

TEST_F(JsonDocuments, StoredDocumentUnderAnotherIdIsRefused) {
  // The bytes are a valid encoded document, so only comparing the id inside them with the row key
  // can catch the mismatch.
  auto foreign = encode_stored_json_document(StoredJsonDocument{"other", 1, 0, jv("1")}).value();
  put_raw("mine", foreign);
  auto read = json_get(scope(), "mine", path("$"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "stored JSON document id does not match its row key");
}

TEST_F(JsonDocuments, VersionHeldAtItsMaximum) {
  // The maximum is planted directly, since counting up to it through sets is out of reach.
  put_raw("max", encode_stored_json_document(StoredJsonDocument{"max", UINT64_MAX, 0, jv("{}")}).value());
  // Adding one to UINT64_MAX would wrap to 0 and make the newest document look oldest, so the
  // version has to stay where it is.
  EXPECT_EQ(set("max", "a", "1").document_version, UINT64_MAX);
  // The delete still takes effect and reports so, although the version can no longer show the
  // change.
  EXPECT_TRUE(ok(json_delete(scope(), "max", path("a"))).deleted);
  EXPECT_EQ(ok(json_get(scope(), "max", path("$")))->document_version, UINT64_MAX);
}

TEST_F(JsonDocuments, BatchGetReadsEachEntryAndFailsAsAWhole) {
  set("a", "$", R"({"x":1})");
  set("b", "$", R"({"x":2})");
  // One document asked twice, one missing document and one missing path: each keeps its place in
  // the results, and the misses are empty places rather than errors.
  const std::vector<JsonGetEntry> entries = {{"a", path("x")}, {"missing", path("$")}, {"a", path("$")},
                                             {"b", path("y")}};
  auto results = ok(json_batch_get(scope(), entries));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(text_of(results[0]->value), "1");
  EXPECT_FALSE(results[1].has_value());
  EXPECT_EQ(text_of(results[2]->value), R"({"x":1})");
  EXPECT_FALSE(results[3].has_value());
  EXPECT_TRUE(ok(json_batch_get(scope(), std::vector<JsonGetEntry>{})).empty());

  // A damaged row differs from a missing one: it fails the whole batch, even though the entry
  // before it reads well.
  put_raw("bad", storage::Bytes{0x01, 'x'});
  const std::vector<JsonGetEntry> with_bad = {{"a", path("$")}, {"bad", path("$")}};
  EXPECT_FALSE(json_batch_get(scope(), with_bad).has_value());
}

TEST_F(JsonDocuments, ReadsBackInTimeAtEveryCommitTimestamp) {
  // The four commits create, change, delete and recreate one document. Their times must be
  // strictly apart so that a point such as t2 - 1 falls before the second commit but not before
  // the first.
  const std::uint64_t t1 = set("d", "$", R"({"v":1})").receipt.timestamp;
  const std::uint64_t t2 = set("d", "v", "2").receipt.timestamp;
  const std::uint64_t t3 = ok(json_delete(scope(), "d", path("$"))).receipt->timestamp;
  const std::uint64_t t4 = set("d", "$", R"({"v":4})").receipt.timestamp;
  ASSERT_LT(t1, t2);
  ASSERT_LT(t2, t3);
  ASSERT_LT(t3, t4);

  // Shows a read as value@version, so "2@2" means v was 2 in document version 2.
  auto at = [&](std::uint64_t ts) -> std::string {
    auto found = ok(json_get_as_of(scope(), "d", path("v"), ts));
    return found ? text_of(found->value) + "@" + std::to_string(found->document_version) : "<none>";
  };
  EXPECT_EQ(at(t1 - 1), "<none>");
  EXPECT_EQ(at(t1), "1@1");
  // The bound is inclusive: a read at t2 sees the second commit, and one microsecond earlier it
  // still sees the first.
  EXPECT_EQ(at(t2 - 1), "1@1");
  EXPECT_EQ(at(t2), "2@2");
  // The deletion hides the older values at its own timestamp; the read must not fall through to
  // version 2.
  EXPECT_EQ(at(t3), "<none>");
  // The recreated document counts from 1 again, so a document version orders states only within
  // one life of the document.
  EXPECT_EQ(at(t4), "4@1");

  auto old = ok(json_get_as_of(scope(), "d", path("$"), t2));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->timestamp, t2);

  const std::vector<JsonGetEntry> entries = {{"d", path("v")}};
  auto batch = ok(json_batch_get_as_of(scope(), entries, t1));
  // The batch form looks at the past too: it gives 1 although the live value is 4 by now.
  EXPECT_EQ(text_of(batch[0]->value), "1");
}

TEST_F(JsonDocuments, HistoryIsNewestFirstWithDeletions) {
  // A document that was never written has no history at all, which is distinct from an empty list.
  EXPECT_FALSE(ok(json_history(scope(), "d")).has_value());
  const JsonSetResult first = set("d", "$", R"({"v":1})");
  const JsonSetResult second = set("d", "v", "2");
  const std::uint64_t deleted_at = ok(json_delete(scope(), "d", path("$"))).receipt->version;

  // Deleting the document does not cut its history: both earlier states stay readable below the
  // deletion.
  auto history = ok(json_history(scope(), "d"));
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 3u);
  const JsonHistoryEntry& tomb = (*history)[0];
  EXPECT_TRUE(tomb.tombstone);
  EXPECT_FALSE(tomb.value.has_value());
  // A deletion has no document version of its own; its commit version is what places it in the
  // order.
  EXPECT_FALSE(tomb.document_version.has_value());
  EXPECT_EQ(tomb.version, deleted_at);
  EXPECT_EQ(text_of(*(*history)[1].value), R"({"v":2})");
  EXPECT_EQ((*history)[1].document_version, 2u);
  EXPECT_EQ((*history)[1].version, second.receipt.version);
  EXPECT_EQ((*history)[2].document_version, 1u);
  EXPECT_EQ((*history)[2].timestamp, first.receipt.timestamp);
  for (const JsonHistoryEntry& entry : *history) EXPECT_FALSE(entry.tombstone && entry.value);
}

TEST_F(JsonDocuments, MissingBranchIsRefusedBeforeAnythingElse) {
  const DataScope nowhere = scope("default", "nowhere");
  auto get_result = json_get(nowhere, "d", path("$"));
  ASSERT_FALSE(get_result.has_value());
  EXPECT_EQ(get_result.error().code(), "not_found.engine.branch");
  EXPECT_EQ(get_result.error().message(), "branch `nowhere` does not exist");
  EXPECT_FALSE(json_set(nowhere, "d", path("$"), jv("1")).has_value());
  EXPECT_FALSE(json_history(nowhere, "d").has_value());
  // On an unknown branch even an existence check is an error, not the answer false.
  EXPECT_FALSE(json_exists(nowhere, "d").has_value());
}

TEST_F(JsonDocuments, BranchComparisonHooksReadDocumentRows) {
  const BranchRecord record = *db_.control_plane().find_active("default");
  set("d", "$", R"({"b":1,"a":2})");
  // This scans the rows under the prefix of the space directly, so the hooks are tested on the
  // same row form they are given, without the document service between.
  auto rows = ok(scan_prefix_rows(db_.storage(), record.storage_branch_id, EngineStorageSpace::JsonDocumentRows,
                                  json_diff_prefix("default"), AsOfPoint::latest(), std::nullopt, std::nullopt));
  ASSERT_EQ(rows.size(), 1u);
  JsonDiffRow row = ok(decode_json_diff_row("default", rows[0]));
  EXPECT_EQ(row.id, "d");
  EXPECT_EQ(row.commit_version, rows[0].commit_version);
  // The value for comparison has its keys sorted, so two documents that differ only in key order
  // compare as equal text.
  EXPECT_EQ(ok(decode_json_diff_value(*row.value)), R"({"a":2,"b":1})");

  // A live row without a value is treated as damage. The same row marked as a tombstone, below, is
  // a normal deletion and decodes to no value.
  EngineRow no_value = rows[0];
  no_value.value.reset();
  auto refused = decode_json_diff_row("default", no_value);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "stored JSON document row is present but carries no value");
  no_value.is_tombstone = true;
  EXPECT_FALSE(ok(decode_json_diff_row("default", no_value)).value.has_value());

  // A mutation built by the hook lands where the service reads.
  std::vector<RowMutation> mutations;
  // With a value the hook builds a put, and with none a delete, so this one commit adds "copy" and
  // removes "d".
  mutations.push_back(json_diff_mutation(record.storage_branch_id, "default", "copy", row.value));
  mutations.push_back(json_diff_mutation(record.storage_branch_id, "default", "d", std::nullopt));
  ok(commit_rows(db_.storage(), RowCommitRequest{record.generation, std::move(mutations), record.storage_branch_id}));
  EXPECT_FALSE(ok(json_exists(scope(), "d")));
  // The copied bytes still name the id "d", so the full reader refuses them.
  EXPECT_EQ(json_get(scope(), "copy", path("$")).error().message(),
            "stored JSON document id does not match its row key");
}

// Documents written in one bulk group whose texts the caller keeps: the packed
// table holds each record as a piece that names its batch's write time by
// number. Enough batches that those numbers take two bytes; every record
// must read back whole with its own batch's time: within the call, and never
// earlier than a batch before it.
TEST_F(JsonDocuments, KeptTextsOfManyBatchesReadBackWithTheirBatchesTimes) {
  // One byte reaches only 255, so with 260 batches the last batch numbers need a second byte.
  constexpr std::size_t kBatches = 260;
  constexpr std::size_t kPerBatch = 256;
  auto texts = std::make_shared<std::vector<std::string>>();
  std::vector<std::string> ids;
  for (std::size_t b = 0; b < kBatches; ++b) {
    for (std::size_t i = 0; i < kPerBatch; ++i) {
      char id[32];
      // The zero padding makes byte order equal to writing order: d009-0255 sorts before
      // d010-0000, while unpadded d10 would come before d9. The row checks below rely on this.
      std::snprintf(id, sizeof id, "d%03zu-%04zu", b, i);
      ids.emplace_back(id);
      texts->push_back(R"({"b":)" + std::to_string(b) + R"(,"i":)" + std::to_string(i) + "}");
    }
  }
  // The entries refer to the kept texts instead of copying them, so both lists are filled first;
  // growing them afterwards could move the strings.
  std::vector<JsonDocumentTextPut> documents;
  std::vector<std::size_t> ends;
  std::uint64_t bytes = 0;
  for (std::size_t n = 0; n < ids.size(); ++n) {
    documents.push_back(JsonDocumentTextPut{ids[n], (*texts)[n]});
    // Each end is one past the last document of its batch: 256, 512 and so on up to 66560.
    if ((n + 1) % kPerBatch == 0) ends.push_back(n + 1);
    bytes += (*texts)[n].size();
  }
  set("before", "$", R"({"x":1})");  // the space is in the catalog: every batch goes in the group
  // The clock is read right before and right after the call, so every stored time has to lie
  // between start and end.
  const std::uint64_t start = json_now_micros();
  auto put = put_json_document_text_batches(scope(), documents, ends, texts, bytes);
  ASSERT_TRUE(put.has_value()) << put.error().display();
  const std::uint64_t end = json_now_micros();

  const BranchRecord record = *db_.control_plane().find_active("default");
  auto rows = ok(scan_prefix_rows(db_.storage(), record.storage_branch_id, EngineStorageSpace::JsonDocumentRows,
                                  json_diff_prefix("default"), AsOfPoint::latest(), std::nullopt, std::nullopt));
  // The extra row is "before". It sorts ahead of the "d" ids and takes row 0, so document n is
  // found in row n + 1.
  ASSERT_EQ(rows.size(), ids.size() + 1);
  std::uint64_t previous = 0;
  std::set<std::uint64_t> times;
  for (std::size_t n = 0; n < ids.size(); ++n) {  // ids sort as they were written, after "before"
    const StoredJsonDocument stored = ok(decode_json_document_value(ids[n], rows[n + 1]));
    EXPECT_EQ(stored.id, ids[n]);
    EXPECT_EQ(stored.document_version, 1u);
    EXPECT_EQ(text_of(stored.value), (*texts)[n]);
    // For n = 0 previous is still 0, so start is the lower bound; after that the time may stay
    // equal or grow but not go back.
    EXPECT_GE(stored.updated_at_micros, std::max(start, previous)) << ids[n];
    EXPECT_LE(stored.updated_at_micros, end) << ids[n];
    // Only the first document of a batch, where n is a multiple of 256, may bring a new time.
    if (n % kPerBatch != 0) {
      EXPECT_EQ(stored.updated_at_micros, previous) << ids[n];  // one time a batch
    }
    previous = stored.updated_at_micros;
    times.insert(stored.updated_at_micros);
  }
  // More than one distinct time shows that the batches did not all get a single stamp for the
  // whole group.
  EXPECT_GT(times.size(), 1u);
}

// Texts kept in a few buffers the caller names: each piece keeps its text's
// place (buffer number and offset) instead of its address. Texts in the
// buffers' order, in buffers listed out of order, and a group with one text
// outside every buffer (its pieces then keep addresses) all read back whole.
TEST_F(JsonDocuments, KeptTextsReadBackFromTheirPlacesInTheNamedBuffers) {
  constexpr std::size_t kBuffers = 5;
  constexpr std::size_t kPerBuffer = 300;
  set("before", "$", R"({"x":1})");  // the space is in the catalog: every batch goes in the group
  // Shape 0 lists the buffers in order, shape 1 lists them reversed, and shape 2 puts in the
  // outside text. The shape is part of the ids, so the rounds do not overwrite each other.
  for (const int shape : {0, 1, 2}) {
    SCOPED_TRACE(shape);
    auto held = std::make_shared<std::vector<std::string>>(kBuffers);
    // Offsets are recorded instead of pointers because a string may move its characters while it
    // is still growing.
    std::vector<std::pair<std::size_t, std::size_t>> at;  // each text's buffer and offset
    for (std::size_t b = 0; b < kBuffers; ++b) {
      for (std::size_t i = 0; i < kPerBuffer; ++i) {
        // The factor makes i run from 0 to 292123, so text lengths differ and a wrong offset or
        // length shows up as a wrong text.
        const std::string text = R"({"b":)" + std::to_string(b) + R"(,"i":)" + std::to_string(i * 977) + "}";
        at.emplace_back(b, (*held)[b].size());
        (*held)[b] += text;
      }
    }
    const std::string outside = R"({"outside":true})";
    std::vector<std::string> ids;
    std::vector<JsonDocumentTextPut> documents;
    std::vector<std::size_t> ends;
    std::uint64_t bytes = 0;
    for (std::size_t n = 0; n < at.size(); ++n) {
      char id[32];
      std::snprintf(id, sizeof id, "s%d-%05zu", shape, n);
      ids.emplace_back(id);
    }
    for (std::size_t n = 0; n < at.size(); ++n) {
      const std::string& buffer = (*held)[at[n].first];
      // A text ends where the next one in the same buffer starts, or at the end of the buffer for
      // its last text. The first text is 13 bytes long and the second starts at 13, so it covers
      // bytes 0 to 12.
      const std::size_t end = n + 1 < at.size() && at[n + 1].first == at[n].first ? at[n + 1].second : buffer.size();
      std::string_view text(buffer.data() + at[n].second, end - at[n].second);
      // This is entry 607, the eighth text of the third buffer. The other texts keep their places
      // in the buffers.
      if (shape == 2 && n == 2 * kPerBuffer + 7) text = outside;
      documents.push_back(JsonDocumentTextPut{ids[n], text});
      // Batches of 100 divide the 300 texts of a buffer evenly, so the 1500 texts make 15 batches
      // and none spans two buffers.
      if ((n + 1) % 100 == 0) ends.push_back(n + 1);
      bytes += text.size();
    }
    std::vector<storage::BytesView> buffers;
    for (const std::string& buffer : *held) buffers.push_back(storage::view_of(buffer));
    // Only the list of buffers is turned round, not the documents, so a buffer's number no longer
    // follows the order in which the texts arrive.
    if (shape == 1) std::reverse(buffers.begin(), buffers.end());
    ASSERT_TRUE(put_json_document_text_batches(scope(), documents, ends, held, bytes, buffers).has_value());
    const BranchRecord record = *db_.control_plane().find_active("default");
    const std::string first = "s" + std::to_string(shape) + "-";
    auto rows = ok(scan_prefix_rows(db_.storage(), record.storage_branch_id, EngineStorageSpace::JsonDocumentRows,
                                    json_diff_prefix("default"), AsOfPoint::latest(), std::nullopt, std::nullopt));
    std::size_t n = 0;
    for (const auto& row : rows) {
      // The scan also returns "before" and the rows of earlier shapes. Decoding those against the
      // id expected next fails, and they are skipped. The size test keeps the index in range once
      // every id has been found.
      auto stored = decode_json_document_value(n < ids.size() ? ids[n] : "", row);
      if (!stored || !stored->id.starts_with(first)) continue;
      ASSERT_LT(n, ids.size());
      EXPECT_EQ(stored->id, ids[n]);
      EXPECT_EQ(text_of(stored->value), documents[n].text) << ids[n];
      ++n;
    }
    // n moves on only when the expected id is found, so a lost or unreadable row stops it there
    // and this count comes out short.
    EXPECT_EQ(n, ids.size());
  }
}

TEST(JsonClock, MicrosecondsSinceTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(micros_since_epoch(system_clock::time_point{}), 0u);
  // Times before the epoch become 0; a plain conversion to unsigned would turn them into huge
  // values far in the future.
  EXPECT_EQ(micros_since_epoch(system_clock::time_point{} - seconds(5)), 0u);
  // Part of a microsecond is cut off, not rounded: 1999 nanoseconds give 1.
  EXPECT_EQ(micros_since_epoch(system_clock::time_point{} + nanoseconds(1999)), 1u);
  EXPECT_EQ(micros_since_epoch(system_clock::time_point{} + seconds(3) + microseconds(7)), 3000007u);
  // The bound is 1.6 billion seconds in microseconds, so a clock that returned milliseconds would
  // fall about a thousand times short.
  EXPECT_GT(json_now_micros(), 1600000000000000u);
}

TEST(JsonClock, VersionSaturates) {
  StoredJsonDocument doc{"d", UINT64_MAX, 0, json::Value()};
  stamp_now_micros(doc);
  EXPECT_EQ(doc.document_version, UINT64_MAX);
  // The time started at 0, so this shows that the stamp still sets it when the version cannot
  // rise.
  EXPECT_GT(doc.updated_at_micros, 0u);
}

}  // namespace
}  // namespace velmor::engine
