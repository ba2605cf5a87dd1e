// Readers of the JSON-document commands.

#include <gtest/gtest.h>

#include "executor/command/records/json_commands.h"
#include "readers_test_support.h"

namespace velmor::executor {
namespace {

using namespace testing;

// Key is required throughout, path for set, get and delete, and value for set alone; branch and
// space may be left out.
TEST(JsonReaders, PointCommands) {
  // A null value satisfies the required field and is stored as a JSON null. For key or path, which
  // are strings, null is an error.
  auto set = read_ok<cmd::JsonSet>(CommandKind::JsonSet, R"({"key": "d1", "path": "$", "value": null})");
  EXPECT_EQ(set.key, "d1");
  EXPECT_EQ(set.path, "$");
  EXPECT_TRUE(set.value.is_null());
  EXPECT_FALSE(set.branch || set.space);
  // Empty strings for key and path pass the reader; it checks types, not content.
  auto sorted = read_ok<cmd::JsonSet>(CommandKind::JsonSet, R"({"key": "", "path": "", "value": {"b": 1, "a": 2, "a": 3}})");
  // Inside the free value a repeated key is allowed and the last one wins, so a ends as 3. The
  // same repetition among the command's own fields is refused.
  EXPECT_EQ(sorted.value, parse_json(R"({"a": 3, "b": 1})"));
  // A key written with an escape is the same key.
  EXPECT_EQ(read_ok<cmd::JsonExists>(CommandKind::JsonExists, R"({"k\u0065y": "d"})").key, "d");
  EXPECT_EQ(read_ok<cmd::JsonHistory>(CommandKind::JsonHistory, R"([null, null, "d1"])").key, "d1");
  // The array ends with the path at index 3; as_of and as_of_time would be elements 4 and 5 and
  // may be left off.
  auto get = read_ok<cmd::JsonGet>(CommandKind::JsonGet, R"([null, null, "d1", "$"])");
  EXPECT_FALSE(get.as_of || get.as_of_time);

  // The number -0 is read as the floating point value -0.0, hence a type error for u64 and not a
  // range error. In the delete case the second key is refused as a duplicate before its integer is
  // looked at. The value of set is required even in an array, so four elements are one short. In
  // [1] the integer lands on the branch, the first position, and fails there.
  expect_refusals({
      {CommandKind::JsonSet, R"({"key": "d1", "path": "$"})", "missing field `value`"},
      {CommandKind::JsonSet, R"({"value": 1})", "missing field `key`"},
      {CommandKind::JsonGet, R"({"key": "d1"})", "missing field `path`"},
      {CommandKind::JsonGet, R"({"key": "d", "path": "$", "as_of": -0})", "invalid type: floating point `-0.0`, expected u64"},
      {CommandKind::JsonGet, R"({"key": "d", "path": null})", "invalid type: null, expected a string"},
      {CommandKind::JsonGet, R"({"key": [1], "path": "$"})", "invalid type: sequence, expected a string"},
      {CommandKind::JsonDelete, R"({"key": "a", "key": 5, "path": "$"})", "duplicate field `key`"},
      {CommandKind::JsonExists, R"({"Key": "d"})", "unknown field `Key`, expected one of `branch`, `space`, `key`"},
      {CommandKind::JsonSet, R"({"x": 1})", "unknown field `x`, expected one of `branch`, `space`, `key`, `path`, `value`"},
      {CommandKind::JsonGet, R"({"x": 1})",
       "unknown field `x`, expected one of `branch`, `space`, `key`, `path`, `as_of`, `as_of_time`"},
      {CommandKind::JsonDelete, R"({"x": 1})", "unknown field `x`, expected one of `branch`, `space`, `key`, `path`"},
      {CommandKind::JsonHistory, R"(["main"])", "invalid length 2, expected struct variant Command::JsonHistory with 3 elements"},
      {CommandKind::JsonGet, R"([null, null, "d1"])", "invalid length 3, expected struct variant Command::JsonGet with 6 elements"},
      {CommandKind::JsonSet, R"([null, null, "d1", "$"])", "invalid length 4, expected struct variant Command::JsonSet with 5 elements"},
      {CommandKind::JsonSet, R"([null, null, "d1", "$", 1, 2])", "invalid length 6, expected 5 elements in sequence"},
      {CommandKind::JsonDelete, R"([null, null, "d1"])", "invalid length 3, expected struct variant Command::JsonDelete with 4 elements"},
      {CommandKind::JsonExists, R"([1])", "invalid type: integer `1`, expected a string"},
  });
}

// The batch commands refuse unknown keys of their own, while the entries inside skip them. The
// required list may be empty but not null.
TEST(JsonReaders, BatchCommandsAndTheirEntries) {
  // The first entry repeats the unknown key x with two different types; skipped keys are not
  // checked for duplicates.
  auto set = read_ok<cmd::JsonBatchSet>(CommandKind::JsonBatchSet,
                                        R"({"entries": [{"key": "d1", "path": "$", "value": null, "x": 1, "x": [2]},
                                                        ["d1", "$", {"b": 1}], ["d1", "$", {"b": 1}]]})");
  ASSERT_EQ(set.entries.size(), 3u);
  EXPECT_TRUE(set.entries[0].value.is_null());
  // Equal entries are both kept, so the list has as many elements as were sent and positions still
  // match the request.
  EXPECT_EQ(set.entries[1], set.entries[2]);
  auto get = read_ok<cmd::JsonBatchGet>(CommandKind::JsonBatchGet, R"({"entries": [{"key": "d1", "path": "$", "value": 5}]})");
  ASSERT_EQ(get.entries.size(), 1u);
  // The value sent with this get entry is not a field of its record and is dropped, which lets an
  // entry shaped for a set be read here.
  EXPECT_EQ(get.entries[0], (BatchJsonGetEntry{"d1", "$"}));
  auto exists = read_ok<cmd::JsonBatchExists>(CommandKind::JsonBatchExists, R"({"keys": []})");
  EXPECT_TRUE(exists.keys.empty());
  EXPECT_FALSE(exists.branch || exists.space);
  expect_accepted(CommandKind::JsonBatchDelete, {R"({"entries": []})", R"([null, null, [["d", "$"]]])"});
  // Entries is at index 2 and may end the array; the 7 and 5 that follow are as_of and as_of_time.
  expect_accepted(CommandKind::JsonBatchGet, {R"([null, null, []])", R"([null, null, [], 7, 5])"});

  // Because entries skip unknown keys, a misspelt Key is passed over and shows up as a missing key
  // instead. Skipping does not extend to arrays: a third element in a get entry is refused. One
  // bad entry, even the last of three, refuses the whole batch. A lone string in the outer array
  // is taken as the branch, so the gap is found at entries, index 2.
  expect_refusals({
      {CommandKind::JsonBatchExists, "{}", "missing field `keys`"},
      {CommandKind::JsonBatchExists, R"({"keys": null})", "invalid type: null, expected a sequence"},
      {CommandKind::JsonBatchExists, R"({"keys": "d1"})", "invalid type: string \"d1\", expected a sequence"},
      {CommandKind::JsonBatchExists, R"({"keys": ["d1", 2]})", "invalid type: integer `2`, expected a string"},
      {CommandKind::JsonBatchExists, R"({"Keys": []})", "unknown field `Keys`, expected one of `branch`, `space`, `keys`"},
      {CommandKind::JsonBatchSet, R"({"entry": []})", "unknown field `entry`, expected one of `branch`, `space`, `entries`"},
      {CommandKind::JsonBatchGet, R"({"x": []})",
       "unknown field `x`, expected one of `branch`, `space`, `entries`, `as_of`, `as_of_time`"},
      {CommandKind::JsonBatchSet, R"({"entries": [{"key": "d1", "path": "$"}]})", "missing field `value`"},
      {CommandKind::JsonBatchGet, R"({"entries": [{"Key": "d1", "path": "$"}]})", "missing field `key`"},
      {CommandKind::JsonBatchGet, R"({"entries": [{"key": "d1"}]})", "missing field `path`"},
      {CommandKind::JsonBatchDelete, R"({"entries": [{"key": "d1", "key": "d2", "path": "$"}]})", "duplicate field `key`"},
      {CommandKind::JsonBatchSet, R"({"entries": [["d1", "$"]]})", "invalid length 2, expected struct BatchJsonEntry with 3 elements"},
      {CommandKind::JsonBatchGet, R"({"entries": [["d1", "$", 1]]})", "invalid length 3, expected 2 elements in sequence"},
      {CommandKind::JsonBatchDelete, R"({"entries": [[]]})",
       "invalid length 0, expected struct BatchJsonDeleteEntry with 2 elements"},
      {CommandKind::JsonBatchGet, R"({"entries": ["d1"]})", "invalid type: string \"d1\", expected struct BatchJsonGetEntry"},
      {CommandKind::JsonBatchDelete, R"({"entries": [null]})", "invalid type: null, expected struct BatchJsonDeleteEntry"},
      {CommandKind::JsonBatchSet, R"({"entries": [{"key": "a", "path": "$", "value": 1}, {"key": "b", "path": "$", "value": 1}, 3]})",
       "invalid type: integer `3`, expected struct BatchJsonEntry"},
      // The entries are read whole before the next member is judged.
      {CommandKind::JsonBatchSet, R"({"entries": [{"key": 1}], "note": 1})", "invalid type: integer `1`, expected a string"},
      {CommandKind::JsonBatchDelete, R"(["json_batch_delete"])",
       "invalid length 2, expected struct variant Command::JsonBatchDelete with 3 elements"},
      {CommandKind::JsonBatchDelete, R"([null, null])",
       "invalid length 2, expected struct variant Command::JsonBatchDelete with 3 elements"},
      {CommandKind::JsonBatchGet, R"([null, null, [], 1, 2, 3])", "invalid length 6, expected 5 elements in sequence"},
      {CommandKind::JsonBatchGet, R"({"entries": [], "as_of_time": 1.5})", "invalid type: floating point `1.5`, expected u64"},
  });
}

TEST(JsonReaders, ListingAndSampling) {
  // The positions are branch, space, prefix, cursor, limit, as_of and as_of_time. The null in
  // fourth place holds the cursor's slot so that 50 lands on limit.
  auto list = read_ok<cmd::JsonList>(CommandKind::JsonList, R"([null, null, "user:", null, 50])");
  EXPECT_EQ(list.prefix, "user:");
  EXPECT_EQ(list.limit, 50u);
  EXPECT_FALSE(list.cursor || list.as_of || list.as_of_time);
  auto sample = read_ok<cmd::JsonSample>(CommandKind::JsonSample, R"({"count": 3})");
  EXPECT_EQ(sample.count, 3u);
  // No field of the list command is required, so the empty object and the empty array are both
  // complete commands. The limit shown is the largest u64, 2 to the power of 64 minus 1, and must
  // pass without overflow.
  expect_accepted(CommandKind::JsonList, {"{}", "[]", R"({"limit": 18446744073709551615, "prefix": ""})"});
  // Both as_of and as_of_time may be given together; the reader does not make them exclude each
  // other.
  expect_accepted(CommandKind::JsonCount, {"{}", R"({"as_of": 7, "as_of_time": 9})"});
  expect_accepted(CommandKind::JsonScan, {"{}", R"({"start": "d5"})"});
  // This command has only branch and space, so the two strings fill it and a third element is
  // refused below.
  expect_accepted(CommandKind::JsonListIndexes, {"{}", "[]", R"(["b", "s"])"});
  // A null limit still uses up its key, so the second limit is a duplicate. Eight nulls are
  // refused against seven fields: the length counts even if no element carries a value. Numbers in
  // quotes are not converted to u64. With just two known names the message joins them with or
  // instead of listing them.
  expect_refusals({
      {CommandKind::JsonList, R"({"limit": null, "limit": 5})", "duplicate field `limit`"},
      {CommandKind::JsonList, R"({"cursor": 5})", "invalid type: integer `5`, expected a string"},
      {CommandKind::JsonList, R"({"limit": "10"})", "invalid type: string \"10\", expected u64"},
      {CommandKind::JsonList, "[null, null, null, null, null, null, null, null]", "invalid length 8, expected 7 elements in sequence"},
      {CommandKind::JsonScan, R"({"start": 5})", "invalid type: integer `5`, expected a string"},
      {CommandKind::JsonSample, R"({"limit": 3})", "unknown field `limit`, expected one of `branch`, `space`, `prefix`, `count`"},
      {CommandKind::JsonCount, R"({"x": 3})", "unknown field `x`, expected one of `branch`, `space`, `prefix`, `as_of`, `as_of_time`"},
      {CommandKind::JsonListIndexes, R"({"name": "x"})", "unknown field `name`, expected `branch` or `space`"},
      {CommandKind::JsonListIndexes, R"(["main", "default", "x"])", "invalid length 3, expected 2 elements in sequence"},
  });
}

// Name, field_path and index_type are required, at indexes 2 to 4 of the array form; dropping an
// index needs the name alone.
TEST(JsonReaders, IndexCommands) {
  auto created = read_ok<cmd::JsonCreateIndex>(CommandKind::JsonCreateIndex,
                                               R"({"name": "n", "field_path": "$.a", "index_type": "numeric"})");
  EXPECT_EQ(created.name, "n");
  EXPECT_EQ(created.field_path, "$.a");
  EXPECT_EQ(created.index_type, JsonIndexType::Numeric);
  EXPECT_EQ(read_ok<cmd::JsonCreateIndex>(CommandKind::JsonCreateIndex, R"([null, null, "n", "$", "text"])").index_type,
            JsonIndexType::Text);
  // The variant is written as a map with an empty payload. The empty name and field_path are
  // accepted, so any rule on their content has to be enforced after reading.
  EXPECT_EQ(read_ok<cmd::JsonCreateIndex>(CommandKind::JsonCreateIndex,
                                          R"({"name": "", "field_path": "", "index_type": {"tag": {}}})")
                .index_type,
            JsonIndexType::Tag);
  EXPECT_EQ(read_ok<cmd::JsonDropIndex>(CommandKind::JsonDropIndex, R"([null, null, "n"])").name, "n");
  // A bad index_type is reported even though name and field_path are absent, whereas a valid one
  // leads on to the missing name and then the missing field_path. In the map form the variant name
  // is judged before its payload: Text with 1 fails on the name, text with 1 on the payload. Two
  // keys are refused even if both payloads are null.
  expect_refusals({
      {CommandKind::JsonCreateIndex, R"({"index_type": "tag"})", "missing field `name`"},
      {CommandKind::JsonCreateIndex, R"({"index_type": "tag", "name": "n"})", "missing field `field_path`"},
      {CommandKind::JsonCreateIndex, R"({"name": "n", "field_path": "$"})", "missing field `index_type`"},
      {CommandKind::JsonCreateIndex, R"({"index_type": "Numeric"})", "unknown variant `Numeric`, expected one of `numeric`, `tag`, `text`"},
      {CommandKind::JsonCreateIndex, R"({"index_type": {"Text": 1}})", "unknown variant `Text`, expected one of `numeric`, `tag`, `text`"},
      {CommandKind::JsonCreateIndex, R"({"index_type": {"text": 1}})", "invalid type: integer `1`, expected unit"},
      {CommandKind::JsonCreateIndex, R"({"index_type": {"tag": null, "text": null}})", "invalid value: map, expected map with a single key"},
      {CommandKind::JsonCreateIndex, R"({"index_type": null})", "invalid type: null, expected string or map"},
      {CommandKind::JsonCreateIndex, R"({"x": 1})",
       "unknown field `x`, expected one of `branch`, `space`, `name`, `field_path`, `index_type`"},
      {CommandKind::JsonCreateIndex, "[]", "invalid length 2, expected struct variant Command::JsonCreateIndex with 5 elements"},
      // Without the leading nulls the name is taken as the branch.
      {CommandKind::JsonCreateIndex, R"(["n", "$", "text"])",
       "invalid length 3, expected struct variant Command::JsonCreateIndex with 5 elements"},
      {CommandKind::JsonCreateIndex, R"([null, null, "n", "$"])",
       "invalid length 4, expected struct variant Command::JsonCreateIndex with 5 elements"},
      {CommandKind::JsonDropIndex, R"(["n"])", "invalid length 2, expected struct variant Command::JsonDropIndex with 3 elements"},
      {CommandKind::JsonDropIndex, R"({"name": null})", "invalid type: null, expected a string"},
      {CommandKind::JsonDropIndex, R"({"x": null})", "unknown field `x`, expected one of `branch`, `space`, `name`"},
  });
}

}  // namespace
}  // namespace velmor::executor
