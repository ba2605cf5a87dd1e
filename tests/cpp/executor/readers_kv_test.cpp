// Readers of the kv commands: single key, batch and listing.

#include <gtest/gtest.h>

#include "executor/command/records/kv_commands.h"
#include "readers_test_support.h"

namespace velmor::executor {
namespace {

using namespace testing;

// The bytes behind the base64 text "YWJj". The array [97, 98, 99] spells the same three bytes, so
// both input forms are compared with this one constant.
const Bytes kAbc = {'a', 'b', 'c'};

// A byte field takes two spellings: here the key is base64 text and the value an array of numbers.
// Leaving out `branch` and `space` leaves them empty instead of filling in a default name.
TEST(KvReaders, PutReadsKeyAndValueAsBytes) {
  auto put = read_ok<cmd::KvPut>(CommandKind::KvPut, R"({"key": "YWJj", "value": [1, 2, 3]})");
  EXPECT_FALSE(put.branch);
  EXPECT_FALSE(put.space);
  EXPECT_EQ(put.key, kAbc);
  EXPECT_EQ(put.value, (Bytes{1, 2, 3}));
  // The array form is positional: branch, space, key, value. An empty array and an empty string
  // both give zero bytes, so the reader lets an empty key through and leaves any rule about it to
  // others.
  auto arr = read_ok<cmd::KvPut>(CommandKind::KvPut, R"(["b", "s", [], ""])");
  EXPECT_EQ(arr.branch, "b");
  EXPECT_EQ(arr.space, "s");
  EXPECT_TRUE(arr.key.empty());
  EXPECT_TRUE(arr.value.empty());
  // A short array is reported by the index of the first required element it lacks, not by its own
  // length. For "[]" the optional branch and space are passed over and the key at index 2 is
  // missing, hence "invalid length 2". An array that is too long reports its real length, 5
  // against 4. Null is fine for branch and space but is a type fault for the value.
  expect_refusals({
      {CommandKind::KvPut, R"({"key": "YWJj"})", "missing field `value`"},
      {CommandKind::KvPut, R"({"key": "YWJj", "value": {"a": 1}})",
       "invalid type: map, expected a base64 string or an array of byte values"},
      {CommandKind::KvPut, R"({"key": "YWJj", "value": null})",
       "invalid type: null, expected a base64 string or an array of byte values"},
      {CommandKind::KvPut, R"([null, null, "", "", null])", "invalid length 5, expected 4 elements in sequence"},
      {CommandKind::KvPut, "[]", "invalid length 2, expected struct variant Command::KvPut with 4 elements"},
  });
}

// The two time fields may come together; the reader stores both and does not treat the pair as a
// conflict.
TEST(KvReaders, GetReadsBothTimeFieldsWithoutJudgingThem) {
  auto get = read_ok<cmd::KvGet>(CommandKind::KvGet, R"({"key": [], "as_of": 7, "as_of_time": 9})");
  EXPECT_EQ(get.as_of, 7u);
  EXPECT_EQ(get.as_of_time, 9u);
  // Zero is a value and null is an absence: `as_of` must come back holding 0, while `as_of_time`
  // must be empty. Testing the number for truth instead of testing for presence would lose this
  // difference.
  auto zero = read_ok<cmd::KvGet>(CommandKind::KvGet, R"({"key": [], "as_of": 0, "as_of_time": null})");
  EXPECT_EQ(zero.as_of, 0u);
  EXPECT_FALSE(zero.as_of_time);
  // Digits inside a string are not converted to a number.
  EXPECT_EQ(read_error(CommandKind::KvGet, R"({"key": "", "as_of_time": "9"})"),
            "invalid type: string \"9\", expected u64");
}

// The three kinds take branch, space and key, so one loop runs the same cases on each. Only the
// variant name in the length message differs between them.
TEST(KvReaders, DeleteExistsHistoryShareOneFieldSet) {
  struct Names {
    CommandKind kind;
    std::string_view variant;
  };
  for (const Names& n : {Names{CommandKind::KvDelete, "KvDelete"}, Names{CommandKind::KvExists, "KvExists"},
                         Names{CommandKind::KvHistory, "KvHistory"}}) {
    expect_accepted(n.kind, {R"({"key": "YWJj"})", R"([null, "default", "YWJj"])"});
    // `value` is refused here although KvPut accepts it: unknown keys are judged against the field
    // set of the kind being read, and the message lists that set in its positional order.
    expect_refusals({
        {n.kind, R"({"key": "", "value": ""})", "unknown field `value`, expected one of `branch`, `space`, `key`"},
        {n.kind, R"({"key": "", "key": ""})", "duplicate field `key`"},
        {n.kind, "{}", "missing field `key`"},
        {n.kind, R"([null, null, "", null])", "invalid length 4, expected 3 elements in sequence"},
    });
    // The lone string lands in the branch position, not in the key. Space may be absent, so the
    // read fails at index 2, where the key should be.
    EXPECT_EQ(read_error(n.kind, R"(["YWJj"])"),
              "invalid length 2, expected struct variant Command::" + std::string(n.variant) + " with 3 elements");
  }
  // The loop above compares messages only, so one of the kinds is read into its record to show
  // that the positions reach the right fields.
  auto h = read_ok<cmd::KvHistory>(CommandKind::KvHistory, R"([null, "default", "YWJj"])");
  EXPECT_FALSE(h.branch);
  EXPECT_EQ(h.space, "default");
  EXPECT_EQ(h.key, kAbc);
}

// Entries are looser than the command around them: an unknown key such as `ttl` is skipped with
// its nested value, while an unknown key beside `entries` is refused. The three entries cover an
// object, an array and an object with its keys reversed.
TEST(KvReaders, BatchPutEntriesSkipUnknownKeys) {
  auto put = read_ok<cmd::KvBatchPut>(
      CommandKind::KvBatchPut,
      R"({"entries": [{"key": "YWJj", "value": [1], "ttl": {"x": [1]}}, ["YWJj", ""], {"value": "", "key": []}]})");
  ASSERT_EQ(put.entries.size(), 3u);
  EXPECT_EQ(put.entries[0], (BatchKvEntry{kAbc, {1}}));
  EXPECT_EQ(put.entries[1], (BatchKvEntry{kAbc, {}}));
  EXPECT_EQ(put.entries[2], (BatchKvEntry{{}, {}}));
  // `entries` is required but may be an empty list.
  EXPECT_TRUE(read_ok<cmd::KvBatchPut>(CommandKind::KvBatchPut, R"([null, null, []])").entries.empty());

  // One bad entry refuses the whole command, even after a good one, as with the trailing 5. An
  // entry has no optional fields, so its short arrays report 0 or 1, whereas "[]" for the command
  // itself reports 2 because branch and space are passed over. When an entry lacks both fields,
  // the key is the one named. A single base64 character is refused for its length.
  expect_refusals({
      {CommandKind::KvBatchPut, R"({"entries": null})", "invalid type: null, expected a sequence"},
      {CommandKind::KvBatchPut, R"({"entries": {}})", "invalid type: map, expected a sequence"},
      {CommandKind::KvBatchPut, "{}", "missing field `entries`"},
      {CommandKind::KvBatchPut, R"({"entry": []})", "unknown field `entry`, expected one of `branch`, `space`, `entries`"},
      {CommandKind::KvBatchPut, R"({"keys": []})", "unknown field `keys`, expected one of `branch`, `space`, `entries`"},
      {CommandKind::KvBatchPut, R"({"entries": [], "entries": []})", "duplicate field `entries`"},
      {CommandKind::KvBatchPut, R"({"entries": [{"key": "", "key": ""}]})", "duplicate field `key`"},
      {CommandKind::KvBatchPut, R"({"entries": [{}]})", "missing field `key`"},
      {CommandKind::KvBatchPut, R"({"entries": [{"value": ""}]})", "missing field `key`"},
      {CommandKind::KvBatchPut, R"({"entries": [{"key": ""}]})", "missing field `value`"},
      {CommandKind::KvBatchPut, R"({"entries": [{"key": "", "value": ""}, 5]})",
       "invalid type: integer `5`, expected struct BatchKvEntry"},
      {CommandKind::KvBatchPut, R"({"entries": ["YWJj"]})", "invalid type: string \"YWJj\", expected struct BatchKvEntry"},
      {CommandKind::KvBatchPut, R"({"entries": [null]})", "invalid type: null, expected struct BatchKvEntry"},
      {CommandKind::KvBatchPut, R"({"entries": [[]]})", "invalid length 0, expected struct BatchKvEntry with 2 elements"},
      {CommandKind::KvBatchPut, R"({"entries": [[""]]})", "invalid length 1, expected struct BatchKvEntry with 2 elements"},
      {CommandKind::KvBatchPut, R"({"entries": [["", "", ""]]})", "invalid length 3, expected 2 elements in sequence"},
      {CommandKind::KvBatchPut, R"({"entries": [{"key": "Y", "value": ""}]})",
       "invalid base64 bytes: Invalid input length: 1"},
      {CommandKind::KvBatchPut, R"([null, null])", "invalid length 2, expected struct variant Command::KvBatchPut with 3 elements"},
      {CommandKind::KvBatchPut, R"([])", "invalid length 2, expected struct variant Command::KvBatchPut with 3 elements"},
      {CommandKind::KvBatchPut, R"([null, null, [], null])", "invalid length 4, expected 3 elements in sequence"},
  });
}

TEST(KvReaders, BatchKeyCommands) {
  for (CommandKind kind : {CommandKind::KvBatchGet, CommandKind::KvBatchDelete, CommandKind::KvBatchExists}) {
    // The same key may appear twice in one request; the reader does not reject repeats.
    expect_accepted(kind, {R"({"keys": []})", R"({"branch": null, "space": null, "keys": ["YWJj", "YWJj"]})"});
    expect_refusals({
        {kind, "{}", "missing field `keys`"},
        {kind, R"({"keys": [], "key": ""})", "unknown field `key`, expected one of `branch`, `space`, `keys`"},
        {kind, R"({"keys": [null]})", "invalid type: null, expected a base64 string or an array of byte values"},
        // A lone array in the branch position is a type fault, not a short array.
        {kind, R"([["YWJj"]])", "invalid type: sequence, expected a string"},
    });
  }
  // The list may mix base64 text with byte arrays. Both elements decode to the same bytes and both
  // are kept, so the result has two keys, not one.
  auto exists = read_ok<cmd::KvBatchExists>(CommandKind::KvBatchExists, R"([null, "s", ["YWJj", [97, 98, 99]]])");
  EXPECT_EQ(exists.keys, (std::vector<Bytes>{kAbc, kAbc}));
  EXPECT_EQ(exists.space, "s");
}

// With nothing required, both "{}" and "[]" read as complete commands. Seven nulls fill the
// positions of KvList exactly; the refusals below show that an eighth is too many.
TEST(KvReaders, ListingCommandsHaveOnlyOptionalFields) {
  expect_accepted(CommandKind::KvList, {"{}", "[]", "[null, null, null, null, null, null, null]"});
  expect_accepted(CommandKind::KvScan, {"{}", "[]"});
  expect_accepted(CommandKind::KvCount, {"{}", "[]", R"({"as_of": 1, "as_of_time": 2})"});
  expect_accepted(CommandKind::KvSample, {"{}", "[]"});

  auto list = read_ok<cmd::KvList>(CommandKind::KvList, R"({"prefix": "YWJj", "limit": 2, "cursor": null})");
  EXPECT_EQ(list.prefix, kAbc);
  EXPECT_EQ(list.limit, 2u);
  EXPECT_FALSE(list.cursor);
  EXPECT_EQ(read_ok<cmd::KvList>(CommandKind::KvList, R"({"prefix": [97, 98, 99]})").prefix, kAbc);
  // A limit of 0 stays 0 and is not turned into "no limit given".
  EXPECT_EQ(read_ok<cmd::KvList>(CommandKind::KvList, R"({"limit": 0})").limit, 0u);
  // The third position means `start` for KvScan but `prefix` for KvList, KvSample and KvCount, so
  // array texts cannot be moved freely between the kinds.
  auto scan = read_ok<cmd::KvScan>(CommandKind::KvScan, R"([null, null, "YWJj", 3])");
  EXPECT_EQ(scan.start, kAbc);
  EXPECT_EQ(scan.limit, 3u);
  auto sample = read_ok<cmd::KvSample>(CommandKind::KvSample, R"([null, "default", null, 5])");
  EXPECT_EQ(sample.space, "default");
  EXPECT_FALSE(sample.prefix);
  EXPECT_EQ(sample.count, 5u);
  // An array may stop early once only optional fields remain: three elements are given here and
  // `as_of` stays empty.
  auto count = read_ok<cmd::KvCount>(CommandKind::KvCount, R"(["b", "s", "YWJj"])");
  EXPECT_EQ(count.prefix, kAbc);
  EXPECT_FALSE(count.as_of);

  // A key counts as seen even when its value is null, so the second `cursor` is a duplicate. For a
  // limit, -1 has the right type but is out of range ("invalid value"), while 2.5 has the wrong
  // type ("invalid type"). The text "abc" uses valid base64 characters but lacks the padding that
  // a length of 3 needs.
  expect_refusals({
      {CommandKind::KvList, R"({"cursor": null, "cursor": "YQ=="})", "duplicate field `cursor`"},
      {CommandKind::KvList, R"({"limit": -1})", "invalid value: integer `-1`, expected u64"},
      {CommandKind::KvList, R"({"limit": 2.5})", "invalid type: floating point `2.5`, expected u64"},
      {CommandKind::KvList, R"({"prefix": "abc"})", "invalid base64 bytes: Invalid padding"},
      {CommandKind::KvList, R"({"start": ""})",
       "unknown field `start`, expected one of `branch`, `space`, `prefix`, `cursor`, `limit`, `as_of`, `as_of_time`"},
      {CommandKind::KvList, "[null, null, null, null, null, null, null, null]",
       "invalid length 8, expected 7 elements in sequence"},
      {CommandKind::KvScan, R"({"prefix": ""})", "unknown field `prefix`, expected one of `branch`, `space`, `start`, `limit`"},
      {CommandKind::KvScan, "[null, null, null, null, null]", "invalid length 5, expected 4 elements in sequence"},
      {CommandKind::KvCount, R"({"limit": 1})",
       "unknown field `limit`, expected one of `branch`, `space`, `prefix`, `as_of`, `as_of_time`"},
      {CommandKind::KvCount, "[null, null, null, null, null, null]", "invalid length 6, expected 5 elements in sequence"},
      {CommandKind::KvSample, R"({"limit": 1})", "unknown field `limit`, expected one of `branch`, `space`, `prefix`, `count`"},
      {CommandKind::KvSample, R"([null, "default", null, 5, null])", "invalid length 5, expected 4 elements in sequence"},
  });
}

}  // namespace
}  // namespace velmor::executor
