// Whole command texts through the intake and the kind readers.

#include <gtest/gtest.h>

#include "executor/command/intake.h"
#include "executor/command/records/all_commands.h"

namespace velmor::executor {
namespace {

// Returns the refusal, or the marker "<read>" when the text was accepted. A text that is wrongly
// accepted thus shows up as a plain mismatch, and error() is not called on a success.
std::string text_error(std::string_view text) {
  auto r = deserialize_command(text);
  return r ? std::string("<read>") : r.error();
}

TEST(CommandTexts, ObjectAndArrayFormsReadTheSameRecord) {
  // `type` need not come first in an object, whereas in an array the command name has to lead and
  // the fields follow in declared order. The byte fields swap forms between the two texts: "YWJj"
  // is [97, 98, 99] and "AQID" is [1, 2, 3].
  auto obj = deserialize_command(R"({"key":"YWJj","type":"kv_put","value":[1,2,3],"space":"s"})");
  auto arr = deserialize_command(R"(["kv_put", null, "s", [97, 98, 99], "AQID"])");
  ASSERT_TRUE(obj) << obj.error();
  ASSERT_TRUE(arr) << arr.error();
  // The kind is asserted before as<>() is used, so that a wrongly chosen command stops the test
  // here.
  ASSERT_EQ(obj->kind, CommandKind::KvPut);
  ASSERT_EQ(arr->kind, CommandKind::KvPut);
  const auto& a = obj->as<cmd::KvPut>();
  const auto& b = arr->as<cmd::KvPut>();
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.value, b.value);
  EXPECT_EQ(a.space, b.space);
  EXPECT_EQ(a.branch, b.branch);
  EXPECT_EQ(a.value, (Bytes{1, 2, 3}));

  // After the name, positions count from zero again: 12 is element 3 of the text but field 2 of
  // the command.
  auto exists = deserialize_command(R"(["event_exists", null, null, 12])");
  ASSERT_TRUE(exists) << exists.error();
  EXPECT_EQ(exists->as<cmd::EventExists>().sequence, 12u);
  // The name alone is enough when a command has only optional fields; compare ["kv_get"] below,
  // which lacks its key.
  auto count = deserialize_command(R"(["event_count"])");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(count->kind, CommandKind::EventCount);
}

TEST(CommandTexts, ReaderMessagesCarryNoPosition) {
  // Messages are compared whole, so a line or column added by the intake would fail here. `type`
  // is neither refused as unknown nor listed among the expected names, and the array's leading
  // name is left out of the reported length: ["kv_get"] gives 2, as [] does for the reader alone.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"health","branch":"b","x":1})", "unknown field `x`, expected `branch`"},
      {R"({"type":"ping","branch":"main"})", "unknown field `branch`, there are no fields"},
      {R"({"type":"kv_put","key":"YWJj"})", "missing field `value`"},
      {R"(["kv_get"])", "invalid length 2, expected struct variant Command::KvGet with 5 elements"},
      {R"({"type":"kv_get","key":"Y"})", "invalid base64 bytes: Invalid input length: 1"},
      {R"({"type":"branch_merge","source":"a","target":"b","strategy":"theirs"})",
       "unknown variant `theirs`, expected `strict` or `source_wins`"},
      {R"({"type":"vector_query","collection":"c"})", "missing field `k`"},
      {R"({"type":"graph_create","graph":"g","x":1})", "unknown field `x`, expected one of `branch`, `space`, `graph`"},
      {R"({"type":"inference_status","model":"m"})", "unknown field `model`, there are no fields"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(text_error(text), message) << text;
}

TEST(CommandTexts, DynamicValuesAreOrderedAndNumbersKeepTheirKind) {
  // The repeated "z" and the unsorted keys are deliberate input: the object keeps one entry per
  // key, the last value winning, and sorts the entries at each depth.
  auto r = deserialize_command(
      R"({"type":"json_set","key":"d","path":"$","value":{"z":1,"a":[1.0,-2,{"y":null,"b":true}],"z":2}})");
  ASSERT_TRUE(r) << r.error();
  const json::Value& v = r->as<cmd::JsonSet>().value;
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.as_object().size(), 2u);
  EXPECT_EQ(v.as_object()[0].first, "a");
  EXPECT_EQ(v.as_object()[1].first, "z");
  // A whole number without a sign is held as unsigned, 1.0 stays a float and -2 is signed. The
  // comparison therefore spells out the unsigned type.
  EXPECT_EQ(v.as_object()[1].second, json::Value(std::uint64_t{2}));
  const json::Array& a = v.as_object()[0].second.as_array();
  EXPECT_TRUE(a[0].is_f64());
  EXPECT_TRUE(a[1].is_i64());
  EXPECT_EQ(a[2].as_object()[0].first, "b");
}

}  // namespace
}  // namespace velmor::executor
