// The shared result records: pages, commits, write effects, batches, point
// reads, and how nested writer failures travel up.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/panic.h"
#include "executor/output/batch_result.h"
#include "executor/output/commit_info.h"
#include "executor/output/exists_result.h"
#include "executor/output/kv_outputs.h"
#include "executor/output/lookup.h"
#include "executor/output/page.h"
#include "executor/output/vector_metric.h"
#include "executor/output/write_effect.h"
#include "output_json.h"

namespace velmor::executor {
namespace {

// Builds result records, has each written as JSON and compares the exact text, so member order,
// nulls, number spelling and base64 are all fixed here. Most tests go through json_of, which
// starts from an empty string and fails the test softly if the writer reports an error, still
// returning what was written. The tests of failing writers call write_json themselves, because
// they need both the error and the partial text. Disagreement between a page's has_more flag and
// its cursor is treated differently: it raises PanicError while the page is being built, before
// any writing.
TEST(Page, AllAtOnceListingsEndWithoutCursor) {
  EXPECT_EQ(json_of(TextPage::last({})), R"({"items":[],"has_more":false,"cursor":null})");
  EXPECT_EQ(json_of(TextPage::last({"default", "s\"2"})),
            R"({"items":["default","s\"2"],"has_more":false,"cursor":null})");
}

TEST(Page, CursorIsWrittenInItsOwnForm) {
  // A text cursor is quoted like any other string; the pages below show that the cursor's type,
  // not the page, decides its form.
  EXPECT_EQ(json_of(TextPage::make({"a"}, true, "a")),
            R"({"items":["a"],"has_more":true,"cursor":"a"})");
  // Bytes are written as padded base64, for items and cursor alike: ff 00 becomes "/wA=" and 01 02
  // becomes "AQI=".
  EXPECT_EQ(json_of(Page<Bytes, Bytes>::make({Bytes{0xff, 0x00}}, true, Bytes{0x01, 0x02})),
            R"({"items":["/wA="],"has_more":true,"cursor":"AQI="})");
  // An empty byte string is still an item and is written as "", while an absent cursor is null, so
  // the two cannot be confused.
  EXPECT_EQ(json_of(Page<Bytes, Bytes>::make({Bytes{}}, false, std::nullopt)),
            R"({"items":[""],"has_more":false,"cursor":null})");
  // This page is initialised directly from its items and the checked continuation, without make.
  // An integer cursor comes out as a bare number, which a reader must not expect in quotes.
  EXPECT_EQ(json_of(Page<std::uint64_t, std::uint64_t>{
                {5, 6}, check_event_page_continuation(true, std::uint64_t{7})}),
            R"({"items":[5,6],"has_more":true,"cursor":7})");
}

// The rule is that has_more and the cursor go together: true needs a cursor, false forbids one.
// Each case breaks one half of it.
TEST(Page, DisagreeingContinuationIsADefect) {
  struct Case {
    bool has_more;
    std::optional<std::string> cursor;
    std::string_view message;
  };
  const Case cases[] = {
      {true, std::nullopt, "non-terminal pages must carry a continuation cursor"},
      {false, "c", "terminal pages must not carry a continuation cursor"},
  };
  for (const Case& c : cases) {
    try {
      (void)TextPage::make({}, c.has_more, c.cursor);
      // Reached only when make returns normally. ADD_FAILURE records the failure without leaving
      // the loop, so the other case is still tried.
      ADD_FAILURE() << "no defect for has_more=" << c.has_more;
    } catch (const PanicError& defect) {
      // Comparing the message shows that the defect raised is the one for this half of the rule
      // and not the opposite one.
      EXPECT_EQ(std::string_view(defect.what()), c.message);
    }
  }
  EXPECT_THROW((void)check_event_page_continuation(true, std::nullopt), PanicError);
  // The parentheses around the whole call keep the comma in the template argument list from
  // splitting the macro's arguments.
  EXPECT_THROW((void)(SamplePage<std::string, std::string>::make(1, {}, false, "c")), PanicError);
}

TEST(SamplePage, CountComesFirst) {
  // The count is given by the caller and not taken from the items: here it is 3 with a single item
  // in the page.
  EXPECT_EQ(json_of(SamplePage<std::string, std::string>::last(3, {"x"})),
            R"({"total_count":3,"items":["x"],"has_more":false,"cursor":null})");
}

TEST(CommitInfo, WritesEveryMemberWithNullCommittedAt) {
  // An unset committed_at must appear as null and not be dropped, so that the commit object has
  // the same six members in every state.
  CommitInfo commit{.version = 12, .timestamp = 1700000000000000, .committed_at = std::nullopt,
                    .durability = engine::Durability::Standard, .put_count = 2, .delete_count = 0};
  EXPECT_EQ(json_of(commit),
            R"({"version":12,"timestamp":1700000000000000,"committed_at":null,)"
            R"("durability":"standard","put_count":2,"delete_count":0})");
  // The same record is reused with two members changed; the rest of the expected text stays as it
  // was, which shows that neither change affects its neighbours.
  commit.committed_at = 5;
  commit.durability = engine::Durability::NotDurable;
  EXPECT_EQ(json_of(commit),
            R"({"version":12,"timestamp":1700000000000000,"committed_at":5,)"
            R"("durability":"not_durable","put_count":2,"delete_count":0})");
}

// These words are part of the output format, so renaming an enumerator is harmless but changing
// its text is not. Durability names come from the engine namespace, the others from wire_name
// overloads.
TEST(EnumerationNames, AreTheWireTexts) {
  EXPECT_EQ(engine::durability_name(engine::Durability::Always), "always");
  EXPECT_EQ(engine::durability_name(engine::Durability::Uncertain), "uncertain");
  EXPECT_EQ(wire_name(WriteEffectKind::NotFound), "not_found");
  EXPECT_EQ(wire_name(BatchMode::Atomic), "atomic");
  EXPECT_EQ(wire_name(BatchStatus::Partial), "partial");
  EXPECT_EQ(wire_name(BatchItemStatus::Error), "error");
  EXPECT_EQ(wire_name(VectorMetric::Cosine), "cosine");
  EXPECT_EQ(wire_name(VectorMetric::Euclidean), "euclidean");
  EXPECT_EQ(wire_name(VectorMetric::DotProduct), "dot_product");
}

TEST(WriteEffect, WritesItsFourMembers) {
  // The initialiser is positional: applied, kind, matched, affected_count. The two booleans differ
  // here, so swapping them in the record or in the writer would change the text.
  EXPECT_EQ(json_of(WriteEffect{true, WriteEffectKind::Created, false, 1}),
            R"({"applied":true,"kind":"created","matched":false,"affected_count":1})");
}

// The point commands' answers are written in one piece each; every shape
// they take keeps its bytes: each effect, each durability, a commit with
// and without its instant, empty and long keys and values, and integers
// at their widest.
TEST(KvAnswers, EveryShapeKeepsItsBytes) {
  const Bytes key = {'k', 'e', 'y'};
  // A length of 100 is 33 groups of three bytes and one byte over, so the base64 text has both a
  // long run and a padded end.
  const Bytes long_value(100, 'v');
  const CommitInfo standard{.version = 3, .timestamp = 3, .committed_at = 1797467696581790,
                            .durability = engine::Durability::Standard, .put_count = 1, .delete_count = 0};
  const std::string standard_json =
      R"({"version":3,"timestamp":3,"committed_at":1797467696581790,"durability":"standard",)"
      R"("put_count":1,"delete_count":0})";
  CommitInfo widest = standard;
  // All four counters get 2^64 - 1, the largest 64-bit value with 20 digits. A writer that went
  // through a signed integer or a double would not reproduce it.
  widest.version = widest.timestamp = widest.put_count = widest.delete_count = 18446744073709551615u;
  widest.committed_at = std::nullopt;
  widest.durability = engine::Durability::NotDurable;
  const std::string widest_json =
      R"({"version":18446744073709551615,"timestamp":18446744073709551615,"committed_at":null,)"
      R"("durability":"not_durable","put_count":18446744073709551615,"delete_count":18446744073709551615})";
  // The effects are spelled out by hand instead of being produced by the writer, so a mistake in
  // the writer cannot also appear in the expectation.
  const std::string created = R"({"applied":true,"kind":"created","matched":false,"affected_count":1})";
  const std::string updated = R"({"applied":true,"kind":"updated","matched":true,"affected_count":1})";
  const std::string deleted = R"({"applied":true,"kind":"deleted","matched":true,"affected_count":1})";
  const std::string not_found = R"({"applied":false,"kind":"not_found","matched":false,"affected_count":0})";

  EXPECT_EQ(json_of(KvWriteResult{key, WriteEffect{true, WriteEffectKind::Created, false, 1}, standard}),
            R"({"key":"a2V5","effect":)" + created + R"(,"commit":)" + standard_json + "}");
  // Seventeen bytes of ff are five full groups, giving 20 slashes, and two bytes over, giving
  // "//8=": 22 slashes, then "8=".
  EXPECT_EQ(json_of(KvWriteResult{Bytes(17, 0xFF), WriteEffect{true, WriteEffectKind::Updated, true, 1}, widest}),
            R"({"key":"//////////////////////8=","effect":)" + updated + R"(,"commit":)" + widest_json + "}");
  EXPECT_EQ(json_of(KvDeleteResult{key, WriteEffect{true, WriteEffectKind::Deleted, true, 1}, standard}),
            R"({"key":"a2V5","effect":)" + deleted + R"(,"commit":)" + standard_json + "}");
  // Without a commit the delete answer leaves the member out altogether. Batch results and batch
  // items write "commit":null instead, so the two conventions must not be merged.
  EXPECT_EQ(json_of(KvDeleteResult{key, WriteEffect{false, WriteEffectKind::NotFound, false, 0}, std::nullopt}),
            R"({"key":"a2V5","effect":)" + not_found + "}");
  // The expected text is built the way base64 groups its input: 33 times four characters and a
  // last padded group, 136 characters for 100 bytes.
  std::string long_value_text;
  for (int i = 0; i < 33; ++i) long_value_text += "dnZ2";  // "vvv"
  long_value_text += "dg==";                               // "v"
  EXPECT_EQ(json_of(Lookup<VersionedBytes>::hit(VersionedBytes{long_value, 7, 1700000000000000})),
            R"({"found":true,"value":{"value":")" + long_value_text + R"(","version":7,"timestamp":1700000000000000}})");
  // A stored value that is empty, with version and timestamp 0, is still a hit. Only the found
  // flag and the null in the miss below mark absence, so neither may be derived from emptiness.
  EXPECT_EQ(json_of(Lookup<VersionedBytes>::hit(VersionedBytes{{}, 0, 0})),
            R"({"found":true,"value":{"value":"","version":0,"timestamp":0}})");
  EXPECT_EQ(json_of(Lookup<VersionedBytes>::miss()), R"({"found":false,"value":null})");

  const std::pair<engine::Durability, const char*> durabilities[] = {
      {engine::Durability::NotDurable, "not_durable"},
      {engine::Durability::Standard, "standard"},
      {engine::Durability::Always, "always"},
      {engine::Durability::Uncertain, "uncertain"},
  };
  // Each round starts from a fresh copy of the standard commit, so only the durability word can
  // differ.
  for (const auto& [durability, name] : durabilities) {
    CommitInfo commit = standard;
    commit.durability = durability;
    EXPECT_EQ(json_of(commit), R"({"version":3,"timestamp":3,"committed_at":1797467696581790,"durability":")" +
                                   std::string(name) + R"(","put_count":1,"delete_count":0})");
  }
}

TEST(BatchItemResult, WritesAllSevenMembersEvenWhenEmpty) {
  // Pins the defaults as well as the layout: a new item has index 0, status ok and applied false,
  // and its four optional members are written as null.
  EXPECT_EQ(json_of(BatchItemResult<ExistsResult>{}),
            R"({"index":0,"status":"ok","applied":false,"effect":null,"commit":null,)"
            R"("result":null,"error":null})");
}

TEST(BatchItemResult, EmbedsTheErrorStatusObject) {
  ExecutorError error = ExecutorError::new_error("invalid_argument.executor.batch_item", "bad");
  BatchItemResult<ExistsResult> item{.index = 3,
                                     .status = BatchItemStatus::Error,
                                     .applied = false,
                                     .effect = WriteEffect{false, WriteEffectKind::Unchanged, false, 0},
                                     .commit = std::nullopt,
                                     .result = std::nullopt,
                                     .error = error};
  // The error's own JSON is spliced in without quotes, so it must appear as a nested object and
  // not as an escaped string. The effect is still written although the item failed.
  EXPECT_EQ(json_of(item),
            R"({"index":3,"status":"error","applied":false,)"
            R"("effect":{"applied":false,"kind":"unchanged","matched":false,"affected_count":0},)"
            R"("commit":null,"result":null,"error":)" +
                error.to_json_string() + "}");
}

TEST(BatchResult, WithoutCommitOrEntries) {
  // An empty list of items is written as [] and not as null, unlike the missing commit beside it.
  BatchResult<ExistsResult> result{BatchMode::Atomic, BatchStatus::Error, false, std::nullopt, {}};
  EXPECT_EQ(json_of(result),
            R"({"mode":"atomic","status":"error","applied":false,"commit":null,"items":[]})");
}

TEST(BatchResult, CommitIsWrittenOnTheBatchAndItsItems) {
  // Version, timestamp and committed_at are 7, 8 and 9, so that exchanging any two of them would
  // show in the text.
  CommitInfo commit{7, 8, 9, engine::Durability::Always, 1, 0};
  // The item sets only applied and commit; its index 0 and status ok in the expected text come
  // from the defaults.
  BatchResult<ExistsResult> result{
      BatchMode::Atomic, BatchStatus::Ok, true, commit,
      {BatchItemResult<ExistsResult>{.applied = true, .commit = commit}}};
  const std::string commit_json =
      R"({"version":7,"timestamp":8,"committed_at":9,"durability":"always",)"
      R"("put_count":1,"delete_count":0})";
  EXPECT_EQ(json_of(result), R"({"mode":"atomic","status":"ok","applied":true,"commit":)" +
                                 commit_json +
                                 R"(,"items":[{"index":0,"status":"ok","applied":true,)"
                                 R"("effect":null,"commit":)" +
                                 commit_json + R"(,"result":null,"error":null}]})");
}

TEST(Lookup, FoundOrNull) {
  EXPECT_EQ(json_of(Lookup<std::string>::miss()), R"({"found":false,"value":null})");
  EXPECT_EQ(json_of(Lookup<std::string>::hit("v")), R"({"found":true,"value":"v"})");
}

// An item whose writer fails, as a path that is not UTF-8 would.
struct UnwritableItem {
  WriterResult write(std::string& out) const {
    // The mark is written before the failure so that the tests can see from the output how many
    // items were tried.
    out += "?";
    return std::unexpected(WriterError{"path contains invalid UTF-8 characters"});
  }
};

TEST(NestedWriters, AFailingItemStopsTheRecordAndPassesItsErrorUp) {
  std::string out;
  auto page = Page<UnwritableItem, std::string>::last({UnwritableItem{}, UnwritableItem{}});
  auto written = write_json(out, page);
  // A fatal assertion is needed here, since the next check reads the error, which exists only if
  // the write failed.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");
  // A single "?" shows that the second item was not tried, and the missing brackets show that
  // nothing was closed. The partial text stays in the string, so a caller has to discard it after
  // a failure.
  EXPECT_EQ(out, R"({"items":[?)");

  // Removes the partial page, so that the search below looks only at what the batch wrote.
  out.clear();
  BatchResult<UnwritableItem> batch;
  batch.items.push_back({.result = UnwritableItem{}});
  ASSERT_FALSE(write_json(out, batch));
  // An item writes result before error. Since the failure happens inside result, the member name
  // "error" must not follow it.
  EXPECT_EQ(out.find("error"), std::string::npos) << "nothing is written after the failure";
}

TEST(FieldValues, FloatsKeepTheirWidthAndNonFiniteIsNull) {
  // The float 1e13f is really 9999999827968, so widening it to double before printing would show
  // those digits instead of 1e+13. NaN has no JSON spelling and becomes null.
  EXPECT_EQ(json_of(std::vector<float>{1.0f, 0.5f, 1e13f, std::numeric_limits<float>::quiet_NaN()}),
            "[1.0,0.5,1e+13,null]");
  // The switch to an exponent lies between these two values: 0.00001 is written out, 1e-6 is not.
  // Negative zero keeps its sign, and infinity becomes null like NaN.
  EXPECT_EQ(json_of(std::vector<double>{1e-6, 0.00001, -0.0,
                                        std::numeric_limits<double>::infinity()}),
            "[1e-6,0.00001,-0.0,null]");
}

}  // namespace
}  // namespace velmor::executor
