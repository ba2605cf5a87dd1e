// The tagged vector scalar: object form with the tag anywhere, array form.

#include <gtest/gtest.h>

#include "executor/command/readers/vector_scalar_reader.h"
#include "readers_test_support.h"

namespace velmor::executor {
namespace {

using namespace testing;
using readers::read_vector_scalar;

// Gives the refusal message, or "<read>" on success, so that an input accepted by mistake shows up
// as a plain text mismatch in the table test.
std::string scalar_error(std::string_view text) {
  json::Value v = parse_json(text);
  auto r = read_vector_scalar(v);
  return r ? std::string("<read>") : r.error();
}

// A refusal is recorded as a failure together with its text, and a default scalar is returned
// because this helper has to return a value.
VectorScalar scalar_ok(std::string_view text) {
  json::Value v = parse_json(text);
  auto r = read_vector_scalar(v);
  if (!r) {
    ADD_FAILURE() << text << ": " << r.error();
    return {};
  }
  return *r;
}

// The value may come before the tag, so the reader cannot settle the value's type until the tag is
// known. The tag itself may be a string or a map with one key, as in {"string": {}}. Unknown keys
// such as `note` are ignored, and an integer is widened to a double for `number`.
TEST(VectorScalarReader, ReadsEveryVariantInBothForms) {
  EXPECT_EQ(scalar_ok(R"({"type": "null"})").kind(), VectorScalarKind::Null);
  EXPECT_EQ(scalar_ok(R"({"type": "null", "value": null})").kind(), VectorScalarKind::Null);
  EXPECT_EQ(std::get<double>(scalar_ok(R"({"value": 1.5, "type": "number"})").value), 1.5);
  EXPECT_EQ(std::get<bool>(scalar_ok(R"({"type": "bool", "value": true, "note": "x"})").value), true);
  EXPECT_EQ(std::get<std::string>(scalar_ok(R"({"type": {"string": {}}, "value": "s"})").value), "s");
  EXPECT_EQ(std::get<double>(scalar_ok(R"({"type": "number", "value": -3})").value), -3.0);
  // In the array form the tag may also be an index into null, bool, number, string: 2 selects
  // number, so the integer 1 is read as 1.0.
  EXPECT_EQ(std::get<double>(scalar_ok("[2, 1]").value), 1.0);
  EXPECT_EQ(std::get<std::string>(scalar_ok(R"(["string", ""])").value), "");
  EXPECT_EQ(scalar_ok(R"(["null", null])").kind(), VectorScalarKind::Null);
}

// An index is accepted as a tag only in the array form: {"type": 2} is refused, and [4, 1] is one
// past the last index, 3. Duplicates are caught whether they come before or after the scalar is
// complete, and a repeated `type` is reported ahead of the missing `value`. The null variant may
// omit its value, but a value that is given must be null.
TEST(VectorScalarReader, Refusals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type": "number"})", "missing field `value`"},
      {R"({"value": 3})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"other": 1})", "missing field `type`"},
      {R"({"type": "number", "value": 1, "value": 2})", "duplicate field `value`"},
      {R"({"type": "bool", "type": "bool"})", "duplicate field `type`"},
      {R"({"value": 1, "value": 2, "type": "number"})", "duplicate field `value`"},
      {R"({"type": "number", "value": 1, "type": "number"})", "duplicate field `type`"},
      {R"({"type": "null", "value": 0})", "invalid type: integer `0`, expected unit variant VectorScalar::Null"},
      {R"({"type": "number", "value": true})", "invalid type: boolean `true`, expected f64"},
      {R"({"type": "bool", "value": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type": "string", "value": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"type": "Number", "value": 1})", "unknown variant `Number`, expected one of `null`, `bool`, `number`, `string`"},
      {R"({"type": 2, "value": 1})", "invalid type: integer `2`, expected string or map"},
      {R"(["null"])", "invalid length 1, expected adjacently tagged enum VectorScalar"},
      {R"([])", "invalid length 0, expected adjacently tagged enum VectorScalar"},
      {R"(["bool", true, false])", "invalid length 3, expected 2 elements in sequence"},
      {R"([4, 1])", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"([true, 1])", "invalid type: boolean `true`, expected variant identifier"},
      {"7", "invalid type: integer `7`, expected adjacently tagged enum VectorScalar"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(scalar_error(text), message) << text;
}

}  // namespace
}  // namespace velmor::executor
