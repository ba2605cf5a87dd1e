// The reading rules every command reader shares: key matching, repeated and
// missing fields, the two forms, the value types and their messages.

#include <gtest/gtest.h>

#include "executor/command/readers/read_messages.h"
#include "executor/command/readers/value_readers.h"
#include "executor/command/records/kv_commands.h"
#include "readers_test_support.h"

namespace velmor::executor {
namespace {

using namespace testing;
using readers::expected_names;
using readers::lossy_utf8;

// The wording depends on how many names there are: one stands bare, two are joined with "or", and
// three or more follow "one of" with commas. The refusal texts in the later tests are compared
// whole, so a change to this joining breaks them as well.
TEST(ReaderMessages, ExpectedNamesListsOneTwoOrMany) {
  std::string_view one[] = {"branch"};
  std::string_view two[] = {"branch", "space"};
  std::string_view three[] = {"branch", "space", "entries"};
  EXPECT_EQ(expected_names(one), "`branch`");
  EXPECT_EQ(expected_names(two), "`branch` or `space`");
  EXPECT_EQ(expected_names(three), "one of `branch`, `space`, `entries`");
  // An empty name list takes its own ending, "there are no fields" or "there are no variants",
  // instead of an "expected" with nothing after it. Commands without fields, such as Ping, rely on
  // this.
  EXPECT_EQ(readers::unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(readers::unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  // An empty name is still quoted, so the message shows two adjacent backticks and the reader can
  // tell that the key was an empty text.
  EXPECT_EQ(readers::unknown_field("", two), "unknown field ``, expected `branch` or `space`");
}

TEST(ReaderMessages, InvalidUtf8KeysAreShownWithReplacementCharacters) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  // C3 A9 is a well-formed two-byte sequence and must come through unchanged; replacement is for
  // malformed bytes, not for everything outside ASCII.
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literal is split before "b" because a hex escape takes as many hex digits as follow it:
  // written together, \xFFb would be read as one escape. The replacement character itself is the
  // three bytes EF BF BD.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one maximal invalid subpart.
  EXPECT_EQ(lossy_utf8("\xE2\x82" "x"), "\xEF\xBF\xBDx");
  // A surrogate encoding is invalid byte by byte after the lead.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // F0 announces four bytes and only three are there. What is present is a proper beginning, so it
  // becomes one replacement character, not three.
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  std::string_view names[] = {"branch"};
  // The message builder cleans the key itself, so callers may pass the raw bytes. C0 cannot start
  // a well-formed sequence, hence the single replacement after "br".
  EXPECT_EQ(readers::unknown_field("br\xC0", names), "unknown field `br\xEF\xBF\xBD`, expected `branch`");
}

TEST(ReaderRules, KeysMatchExactlyAndTheFirstFaultWins) {
  // Each row gives a command kind, its content and the exact refusal. Most rows hold two faults or
  // a near miss, so they fix the order of the checks: entries are judged one by one as they come,
  // and only then are missing fields looked for.
  expect_refusals({
      {CommandKind::KvGet, R"({"Key": "YWJj"})",
       "unknown field `Key`, expected one of `branch`, `space`, `key`, `as_of`, `as_of_time`"},
      {CommandKind::KvGet, R"({"key ": "YWJj"})",
       "unknown field `key `, expected one of `branch`, `space`, `key`, `as_of`, `as_of_time`"},
      // An unknown key is reported before a missing required field.
      {CommandKind::KvPut, R"({"x": 1})", "unknown field `x`, expected one of `branch`, `space`, `key`, `value`"},
      // A field given as null still counts as given.
      {CommandKind::KvGet, R"({"branch": null, "key": "", "branch": "b"})", "duplicate field `branch`"},
      // The repeated key is refused before its value is looked at.
      {CommandKind::KvDelete, R"({"key": "", "key": 5})", "duplicate field `key`"},
      // Required fields are checked in declaration order after all entries.
      {CommandKind::KvPut, R"({})", "missing field `key`"},
      {CommandKind::KvPut, R"({"value": ""})", "missing field `key`"},
      {CommandKind::KvPut, R"({"key": ""})", "missing field `value`"},
      // Members are judged in order: a bad value before an unknown key wins.
      {CommandKind::KvGet, R"({"as_of": "1", "zzz": 1})", "invalid type: string \"1\", expected u64"},
  });
}

TEST(ReaderRules, ArrayFormCountsPositionsNotElements) {
  // When elements run out, the number reported is the position of the first required field that
  // got none, not the length of the array. KvGet has `key` at position 2, after two optional
  // fields, so [], [null] and [null, null] all report 2. When there are too many elements, the
  // number is the real length and the wording changes to "expected 5 elements in sequence".
  expect_refusals({
      {CommandKind::KvGet, R"([])", "invalid length 2, expected struct variant Command::KvGet with 5 elements"},
      {CommandKind::KvGet, R"([null])", "invalid length 2, expected struct variant Command::KvGet with 5 elements"},
      {CommandKind::KvGet, R"([null, null])", "invalid length 2, expected struct variant Command::KvGet with 5 elements"},
      {CommandKind::KvPut, R"([null, null, "YQ=="])",
       "invalid length 3, expected struct variant Command::KvPut with 4 elements"},
      {CommandKind::KvDelete, R"([null, null, "", null])", "invalid length 4, expected 3 elements in sequence"},
      {CommandKind::KvGet, R"([null, null, "", null, null, null])", "invalid length 6, expected 5 elements in sequence"},
      // Element types are judged before the array's length.
      {CommandKind::KvDelete, R"([1, null, "", null])", "invalid type: integer `1`, expected a string"},
  });
  // Optional fields after the last element may be left out: three elements fill branch, space and
  // key, and both time fields stay unset. A null in an optional position reads the same as an
  // absent one, so branch is unset too.
  auto get = read_ok<cmd::KvGet>(CommandKind::KvGet, R"([null, "s", [1, 2]])");
  EXPECT_FALSE(get.branch);
  EXPECT_EQ(get.space, "s");
  EXPECT_EQ(get.key, (Bytes{1, 2}));
  EXPECT_FALSE(get.as_of);
  EXPECT_FALSE(get.as_of_time);
}

TEST(ReaderRules, ContentThatIsNeitherObjectNorArrayNamesTheCommand) {
  // With no object or array to walk through, the refusal can only name the command. This holds
  // even for Ping, which has no fields: null does not stand in for an empty object.
  EXPECT_EQ(read_error(CommandKind::KvPut, "5"), "invalid type: integer `5`, expected struct variant Command::KvPut");
  EXPECT_EQ(read_error(CommandKind::Ping, "null"), "invalid type: null, expected struct variant Command::Ping");
}

TEST(ReaderValues, UnsignedIntegers) {
  // The two ends of the u64 range. The upper one, 2^64 - 1, would not survive a detour through a
  // signed integer or a double.
  expect_accepted(CommandKind::KvGet, {R"({"key": "", "as_of": 18446744073709551615})", R"({"key": "", "as_of": 0})"});
  // "Invalid value" means an integer outside the range, while "invalid type" means another kind of
  // value. A float is refused by kind even when it is whole: 1.0 is not taken as 1, and 1e2 is a
  // float that the message prints as 100.0. Null is refused for `version` because that field is
  // required; an optional number would take it as unset.
  expect_refusals({
      {CommandKind::KvGet, R"({"key": "", "as_of": -1})", "invalid value: integer `-1`, expected u64"},
      {CommandKind::KvGet, R"({"key": "", "as_of": 1.0})", "invalid type: floating point `1.0`, expected u64"},
      {CommandKind::KvGet, R"({"key": "", "as_of": 1e2})", "invalid type: floating point `100.0`, expected u64"},
      {CommandKind::KvGet, R"({"key": "", "as_of": "5"})", "invalid type: string \"5\", expected u64"},
      {CommandKind::KvGet, R"({"key": "", "as_of": true})", "invalid type: boolean `true`, expected u64"},
      {CommandKind::KvGet, R"({"key": "", "as_of": [1]})", "invalid type: sequence, expected u64"},
      {CommandKind::KvGet, R"({"key": "", "as_of": {}})", "invalid type: map, expected u64"},
      {CommandKind::BranchForkAtVersion, R"({"source": "a", "branch": "b", "version": null})",
       "invalid type: null, expected u64"},
      {CommandKind::HubListDatasets, R"({"limit": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {CommandKind::HubListDatasets, R"({"limit": -1})", "invalid value: integer `-1`, expected u32"},
      {CommandKind::HubListDatasets, R"({"offset": 2.5})", "invalid type: floating point `2.5`, expected u32"},
  });
  // 2^32 - 1 is the last value a u32 field takes; the refusals above include 2^32, one more. A
  // limit must therefore be checked against its own width and not just read as a u64 and cut down.
  expect_accepted(CommandKind::HubListDatasets, {R"({"limit": 4294967295, "offset": 0})"});
}

TEST(ReaderValues, TextsAndBooleans) {
  // Nothing is converted to fit: a number is not turned into text, and neither "true" nor 1 counts
  // as a boolean. Whether null is allowed depends on the command, not on the name of the field:
  // `branch` may be null in KvGet, where it is optional, but not in BranchGet, where it is
  // required.
  expect_refusals({
      {CommandKind::KvPut, R"({"branch": 5, "key": "", "value": ""})", "invalid type: integer `5`, expected a string"},
      {CommandKind::BranchGet, R"({"branch": null})", "invalid type: null, expected a string"},
      {CommandKind::ConfigureGetKey, R"({"key": 1.5})", "invalid type: floating point `1.5`, expected a string"},
      {CommandKind::ConfigureGetKey, R"({"key": false})", "invalid type: boolean `false`, expected a string"},
      {CommandKind::ConfigureGetKey, R"({"key": ["a"]})", "invalid type: sequence, expected a string"},
      {CommandKind::SpaceDelete, R"({"space": "s", "force": "true"})", "invalid type: string \"true\", expected a boolean"},
      {CommandKind::SpaceDelete, R"({"space": "s", "force": 1})", "invalid type: integer `1`, expected a boolean"},
      {CommandKind::SpaceDelete, R"({"space": "s", "force": null})", "invalid type: null, expected a boolean"},
  });
  // Texts pass as given: empty, blank-padded, any case, any character.
  expect_accepted(CommandKind::BranchGet, {R"({"branch": ""})", R"({"branch": " Main "})", R"({"branch": "a\"b\u0000"})"});
}

TEST(ReaderValues, StringsInMessagesAreQuotedWithEscapes) {
  EXPECT_EQ(read_error(CommandKind::KvGet, R"({"key": "", "as_of": "a\"b\\c\n\t\r\u0000"})"),
            R"(invalid type: string "a\"b\\c\n\t\r\0", expected u64)");
}

// Byte values: padded standard base64 or an array of byte numbers.
TEST(ReaderValues, ByteValuesFromBase64OrByteArrays) {
  // The key is kept as a piece of JSON, quotes included, so that one table can hold both the text
  // form and the array form.
  struct Case {
    std::string_view key_json;
    Bytes bytes;
  };
  // The pairs show that both forms give the same bytes, down to the empty key. "+/8=" uses the
  // symbols for 62 and 63: 62, 63, 60 are the bits 111110 111111 111100, whose first sixteen make
  // FB FF. The arrays reach both ends of a byte, 0 and 255.
  const Case accepted[] = {
      {R"("")", {}},
      {R"([])", {}},
      {R"("YWJj")", {'a', 'b', 'c'}},
      {R"([97, 98, 99])", {'a', 'b', 'c'}},
      {R"("YQ==")", {'a'}},
      {R"("YWI=")", {'a', 'b'}},
      {R"("+/8=")", {0xFB, 0xFF}},
      {R"([0, 255])", {0, 255}},
  };
  // The piece is set into a whole KvDelete object because the byte reader is tested through a
  // command here. The piece is printed on a mismatch, since the line number alone would not tell
  // which row failed.
  for (const Case& c : accepted) {
    auto del = read_ok<cmd::KvDelete>(CommandKind::KvDelete, R"({"key": )" + std::string(c.key_json) + "}");
    EXPECT_EQ(del.key, c.bytes) << c.key_json;
  }
  // The decoder is strict, and symbols are reported by character code and offset from zero. In
  // "YQ===" the "=" (61) at offset 2 is the fault. In "YR==" the R stands for 17, or 010001, and
  // its last four bits belong to no byte, so they have to be zero. The URL alphabet's "-" (45),
  // blanks and line ends are refused too. Faults in an array name u8, because there each element
  // is judged as a number.
  expect_refusals({
      {CommandKind::KvDelete, R"({"key": "YQ"})", "invalid base64 bytes: Invalid padding"},
      {CommandKind::KvDelete, R"({"key": "YQ="})", "invalid base64 bytes: Invalid padding"},
      {CommandKind::KvDelete, R"({"key": "YQ==="})", "invalid base64 bytes: Invalid symbol 61, offset 2."},
      {CommandKind::KvDelete, R"({"key": "Y"})", "invalid base64 bytes: Invalid input length: 1"},
      {CommandKind::KvDelete, R"({"key": "YR=="})", "invalid base64 bytes: Invalid last symbol 82, offset 1."},
      {CommandKind::KvDelete, R"({"key": "YWJj\n"})", "invalid base64 bytes: Invalid symbol 10, offset 4."},
      {CommandKind::KvDelete, R"({"key": "a-_b"})", "invalid base64 bytes: Invalid symbol 45, offset 1."},
      {CommandKind::KvDelete, R"({"key": "YW Jj"})", "invalid base64 bytes: Invalid symbol 32, offset 2."},
      {CommandKind::KvDelete, R"({"key": [256]})", "invalid value: integer `256`, expected u8"},
      {CommandKind::KvDelete, R"({"key": [1, -1]})", "invalid value: integer `-1`, expected u8"},
      {CommandKind::KvDelete, R"({"key": [1.5]})", "invalid type: floating point `1.5`, expected u8"},
      {CommandKind::KvDelete, R"({"key": ["a"]})", "invalid type: string \"a\", expected u8"},
      {CommandKind::KvDelete, R"({"key": true})",
       "invalid type: boolean `true`, expected a base64 string or an array of byte values"},
      {CommandKind::KvDelete, R"({"key": {}})", "invalid type: map, expected a base64 string or an array of byte values"},
      {CommandKind::KvDelete, R"({"key": null})",
       "invalid type: null, expected a base64 string or an array of byte values"},
      {CommandKind::KvDelete, R"({"key": 7})", "invalid type: integer `7`, expected a base64 string or an array of byte values"},
  });
}

TEST(ReaderValues, EnumerationsByWordOrSingleKeyObject) {
  struct Case {
    std::string_view strategy_json;
    std::string_view message;  // "<read>" when accepted
  };
  // A variant can be given as a word or as an object with that word as its one key. The value
  // under the key has to be null or an empty object; an empty array does not pass. The number of
  // keys matters before their names do: two known words together still get the "single key"
  // message.
  const Case cases[] = {
      {R"("source_wins")", "<read>"},
      {R"({"source_wins": null})", "<read>"},
      {R"({"source_wins": {}})", "<read>"},
      {R"("SOURCE_WINS")", "unknown variant `SOURCE_WINS`, expected `strict` or `source_wins`"},
      {R"("source-wins")", "unknown variant `source-wins`, expected `strict` or `source_wins`"},
      {R"("")", "unknown variant ``, expected `strict` or `source_wins`"},
      {R"({"source_wins": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"source_wins": []})", "invalid type: sequence, expected unit"},
      {R"({"source_wins": {"a": 1}})", "invalid type: map, expected unit"},
      // The word is matched before the value under it is looked at.
      {R"({"Strict": 1})", "unknown variant `Strict`, expected `strict` or `source_wins`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"strict": null, "source_wins": null})", "invalid value: map, expected map with a single key"},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(["strict"])", "invalid type: sequence, expected string or map"},
      {R"(true)", "invalid type: boolean `true`, expected string or map"},
  };
  for (const Case& c : cases) {
    // Source and target are filled in correctly so that `strategy` is the only field that can
    // cause a refusal.
    const std::string content = R"({"source": "a", "target": "b", "strategy": )" + std::string(c.strategy_json) + "}";
    EXPECT_EQ(read_error(CommandKind::BranchMerge, content), c.message) << c.strategy_json;
  }
}

// The tag reader is narrower than the full enumeration reader in one way and wider in another: it
// takes no single-key object, but it does take a number as the position in the word list.
TEST(ReaderValues, TagsReadDirectlyTakeAWordOrAnIndex) {
  using readers::read_variant_tag;
  // The parsed value ends with the lambda, so the result must not point into it.
  auto read = [](std::string_view text) {
    json::Value v = parse_json(text);
    return read_variant_tag<GraphBatchOperationKind>(v);
  };
  EXPECT_EQ(read(R"("upsert_edge")").value(), GraphBatchOperationKind::UpsertEdge);
  // Positions count from zero in the order of the word list: upsert_node is 0, delete_node 1,
  // upsert_edge 2. Reordering that list would change what a number means.
  EXPECT_EQ(read("2").value(), GraphBatchOperationKind::UpsertEdge);
  // With four words the last index is 3. An index of 4 has the right kind but a bad value, whereas
  // -1 is refused by type, unlike the negative numbers given to u64 fields above.
  EXPECT_EQ(read("4").error(), "invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(read("true").error(), "invalid type: boolean `true`, expected variant identifier");
  EXPECT_EQ(read("-1").error(), "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(read(R"({"upsert_node": null})").error(), "invalid type: map, expected variant identifier");
  EXPECT_EQ(read(R"("Upsert_node")").error(),
            "unknown variant `Upsert_node`, expected one of `upsert_node`, `delete_node`, `upsert_edge`, `delete_edge`");
}

TEST(ReaderValues, EnumerationWordListsKeepTheirOwnOrder) {
  using readers::read_enum;
  // The argument serves only to pick the type, which decltype takes from it; its value is not
  // used. The word "nope" is in none of the lists, so each call returns the message that spells
  // out the full list.
  auto unknown = [](auto tag) {
    using E = decltype(tag);
    json::Value v = parse_json(R"("nope")");
    return read_enum<E>(v).error();
  };
  EXPECT_EQ(unknown(VectorMetric{}), "unknown variant `nope`, expected one of `cosine`, `euclidean`, `dot_product`");
  EXPECT_EQ(unknown(VectorFilterOp{}), "unknown variant `nope`, expected `eq`");
  EXPECT_EQ(unknown(GraphDeletePolicy{}), "unknown variant `nope`, expected one of `cascade`, `detach`, `keep_dangling`");
  // This list and the next two hold the same five words in three different orders, so they cannot
  // be merged into one shared list without changing messages.
  EXPECT_EQ(unknown(GraphBindingPrimitive{}), "unknown variant `nope`, expected one of `kv`, `json`, `vector`, `event`, `graph`");
  EXPECT_EQ(unknown(ArrowImportTarget{}), "unknown variant `nope`, expected one of `kv`, `json`, `vector`, `graph`, `event`");
  EXPECT_EQ(unknown(ArrowExportPrimitive{}), "unknown variant `nope`, expected one of `kv`, `json`, `event`, `vector`, `graph`");
  EXPECT_EQ(unknown(ArrowFormat{}), "unknown variant `nope`, expected one of `parquet`, `csv`, `jsonl`");
  EXPECT_EQ(unknown(HubDatasetSort{}), "unknown variant `nope`, expected one of `downloads`, `recent`, `name`, `size`");
  EXPECT_EQ(unknown(Role{}), "unknown variant `nope`, expected one of `system`, `user`, `assistant`, `tool`");
  EXPECT_EQ(unknown(EmbedInputType{}), "unknown variant `nope`, expected `query` or `document`");
  EXPECT_EQ(unknown(Pooling{}), "unknown variant `nope`, expected one of `mean`, `cls`, `last`, `rank`");
  // "graph" is the fourth word for ArrowImportTarget and the fifth for the other two types.
  // Reading it through each type catches a table whose words and enumerators have slipped out of
  // step, which the message checks above would not notice.
  json::Value graph = parse_json(R"("graph")");
  EXPECT_EQ(read_enum<ArrowImportTarget>(graph).value(), ArrowImportTarget::Graph);
  // The text is parsed afresh before each read, so no check depends on the state in which an
  // earlier read left the value.
  graph = parse_json(R"("graph")");
  EXPECT_EQ(read_enum<ArrowExportPrimitive>(graph).value(), ArrowExportPrimitive::Graph);
  graph = parse_json(R"({"graph": {}})");
  EXPECT_EQ(read_enum<GraphBindingPrimitive>(graph).value(), GraphBindingPrimitive::Graph);
}

TEST(ReaderValues, ListsKeepOrderAndRepetitionsAndStopAtTheFirstBadElement) {
  // Each element picks its own form, so "YQ==" and [97] may stand side by side and give the same
  // key. Equal keys are not merged and the empty key is kept: four elements in, four keys out, in
  // the same places.
  auto get = read_ok<cmd::KvBatchGet>(CommandKind::KvBatchGet, R"({"keys": ["YQ==", [97], "YQ==", ""]})");
  EXPECT_EQ(get.keys, (std::vector<Bytes>{{'a'}, {'a'}, {'a'}, {}}));
  // In the last row both "Y" and 5 are bad, and the message is the one for "Y": reading stops
  // there and the 5 is not judged. The good first element does not save the command. Null is not
  // an empty list.
  expect_refusals({
      {CommandKind::KvBatchGet, R"({"keys": null})", "invalid type: null, expected a sequence"},
      {CommandKind::KvBatchGet, R"({"keys": {}})", "invalid type: map, expected a sequence"},
      {CommandKind::KvBatchGet, R"({"keys": "YQ=="})", "invalid type: string \"YQ==\", expected a sequence"},
      {CommandKind::KvBatchGet, R"({"keys": ["YQ==", "Y", 5]})", "invalid base64 bytes: Invalid input length: 1"},
  });
}

TEST(ReaderValues, LargeListsAreReadWhole) {
  // Longer than the reservation covers: the list grows past it.
  std::string keys = R"({"keys": [)";
  // This count has to stay above what the list reader reserves in advance; if the reservation is
  // ever raised past it, the test still passes but no longer covers the growth.
  constexpr int kCount = 70000;
  // The comma goes in front of every element but the first, which keeps the text proper JSON
  // without a trailing comma. Each key is the single byte 1 in array form.
  for (int i = 0; i < kCount; ++i) keys += i ? ",[1]" : "[1]";
  keys += "]}";
  auto get = read_ok<cmd::KvBatchGet>(CommandKind::KvBatchGet, keys);
  EXPECT_EQ(get.keys.size(), static_cast<std::size_t>(kCount));
}

}  // namespace
}  // namespace velmor::executor
