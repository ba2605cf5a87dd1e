// The output envelope: {"type":<tag>,"data":<payload>} around every payload.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "executor/output/exists_result.h"
#include "executor/output/output.h"
#include "executor/output/scalar_payloads.h"

namespace velmor::executor {
namespace {

std::string envelope(const Output& output) {
  auto text = output.to_json_string();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string. On failure the empty string then shows up as a mismatch in the
  // calling test.
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(OutputTags, AreDistinctAndInKindOrder) {
  std::set<std::string_view> tags;
  for (std::size_t i = 0; i < kOutputKindCount; ++i) {
    tags.insert(output_tag(static_cast<OutputKind>(i)));
  }
  // The set drops duplicates, so its size equals the number of kinds only if no two kinds share a
  // tag.
  EXPECT_EQ(tags.size(), kOutputKindCount);
  EXPECT_EQ(output_tag(OutputKind::Pong), "pong");
  EXPECT_EQ(output_tag(OutputKind::Bool), "bool");
  EXPECT_EQ(output_tag(OutputKind::Uint), "uint");
  EXPECT_EQ(output_tag(OutputKind::ConfigValue), "config_value");
  // Pins a kind by its number: inserting or moving a kind ahead of it would shift this position
  // and fail here.
  EXPECT_EQ(output_tag(static_cast<OutputKind>(114)), "inference_status");
}

TEST(OutputEnvelope, ScalarPayloads) {
  // The edge cases are the largest 64-bit value, which must keep all its digits, an unset
  // optional, which becomes null, and text escaping. Newline and the 0x01 byte are escaped, while
  // the slash and the two-byte UTF-8 character pass through unchanged.
  const std::pair<Output, std::string_view> cases[] = {
      {Output::make(OutputKind::Bool, BoolPayload{true}), R"({"type":"bool","data":true})"},
      {Output::make(OutputKind::Bool, BoolPayload{false}), R"({"type":"bool","data":false})"},
      {Output::make(OutputKind::Uint, UintPayload{0}), R"({"type":"uint","data":0})"},
      {Output::make(OutputKind::Uint, UintPayload{18446744073709551615ull}),
       R"({"type":"uint","data":18446744073709551615})"},
      {Output::make(OutputKind::ConfigValue, OptionalTextPayload{}),
       R"({"type":"config_value","data":null})"},
      {Output::make(OutputKind::ConfigValue, OptionalTextPayload{"main"}),
       R"({"type":"config_value","data":"main"})"},
      {Output::make(OutputKind::InferenceText, TextPayload{"a\nb\x01/\xc3\xa9"}),
       "{\"type\":\"inference_text\",\"data\":\"a\\nb\\u0001/\xc3\xa9\"}"},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(envelope(output), expected);
}

TEST(OutputEnvelope, PlainValuesAreBoxed) {
  Output output = Output::make(OutputKind::Uint, std::uint64_t{7});
  EXPECT_EQ(envelope(output), R"({"type":"uint","data":7})");
  ASSERT_NE(output.payload_as<std::uint64_t>(), nullptr);
  EXPECT_EQ(*output.payload_as<std::uint64_t>(), 7u);
  // A payload is found only under the type it was made from; asking for another type gives null
  // instead of a conversion.
  EXPECT_EQ(output.payload_as<bool>(), nullptr);

  Output boxed = Output::make(OutputKind::Bool, BoolPayload{true});
  ASSERT_NE(boxed.payload_as<BoolPayload>(), nullptr);
  EXPECT_TRUE(boxed.payload_as<BoolPayload>()->value);
}

TEST(OutputEnvelope, SerializeAppendsWithoutClearing) {
  std::string buffer = "prefix:";
  ASSERT_TRUE(Output::make(OutputKind::Bool, BoolPayload{true}).serialize(buffer));
  EXPECT_EQ(buffer, R"(prefix:{"type":"bool","data":true})");
}

// Writes part of an array before it fails, so the tests can see what becomes of text already
// produced.
struct FailingPayload final : OutputPayload {
  std::expected<void, WriterError> write(std::string& out) const override {
    out += "[1,";
    return std::unexpected(WriterError{"path contains invalid UTF-8 characters"});
  }
};

TEST(OutputEnvelope, WriterErrorStopsAndLeavesPartialTextToTheCaller) {
  Output output = Output::make(OutputKind::InferenceModels, FailingPayload{});
  std::string buffer;
  auto written = output.serialize(buffer);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");
  // The envelope's opening and the partial payload stay in the buffer, with no closing brace. A
  // caller that reuses the buffer after an error has to cut it back itself.
  EXPECT_EQ(buffer, R"({"type":"inference_models","data":[1,)");

  auto text = output.to_json_string();
  // Here the partial text is not handed out: the caller gets the error in place of a string.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");
}

TEST(OutputEnvelope, ExistsBatchKindsDifferOnlyInType) {
  ExistsBatchResult result;
  result.mode = BatchMode::Itemwise;
  // No status is set for this item, and the expected text below shows the default as "ok". The
  // miss in the second item leaves the overall status at "ok" too.
  result.items.push_back({.index = 0, .result = ExistsResult{true}});
  result.items.push_back({.index = 1, .status = BatchItemStatus::Miss, .result = ExistsResult{false}});
  const std::string json = envelope(Output::make(OutputKind::JsonBatchExistsResults, result));
  const std::string vector = envelope(Output::make(OutputKind::VectorBatchExistsResults, result));
  const std::string data_prefix_json = R"({"type":"json_batch_exists_results","data":)";
  const std::string data_prefix_vector = R"({"type":"vector_batch_exists_results","data":)";
  ASSERT_TRUE(json.starts_with(data_prefix_json));
  ASSERT_TRUE(vector.starts_with(data_prefix_vector));
  // The two openings differ in length, so each is cut off by its own size before the rest is
  // compared. That rest includes the brace that closes the envelope, hence the final "}}" in the
  // expected text.
  EXPECT_EQ(json.substr(data_prefix_json.size()), vector.substr(data_prefix_vector.size()));
  EXPECT_EQ(json.substr(data_prefix_json.size()),
            R"({"mode":"itemwise","status":"ok","applied":false,"commit":null,"items":[)"
            R"({"index":0,"status":"ok","applied":false,"effect":null,"commit":null,)"
            R"("result":{"exists":true},"error":null},)"
            R"({"index":1,"status":"miss","applied":false,"effect":null,"commit":null,)"
            R"("result":{"exists":false},"error":null}]}})");
}

}  // namespace
}  // namespace velmor::executor
