/*
 * Looks up and converts JSON members without failing, and builds the errors for answers that do
 * not parse and for requests refused before sending.
 */
#include "inference/provider/answer_fields.h"

#include "core/json/reader.h"
#include "inference/provider_kind.h"

namespace velmor::inference {

// Accepts null so lookups can be nested: in `member(member(&root, "error"), "message")` a missing
// `error` simply gives null again.
const json::Value* member(const json::Value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->find(key);
}

std::string text_or_empty(const json::Value* v) { return v != nullptr && v->is_string() ? v->as_string() : ""; }

// Negative and fractional numbers are not u64 and count as 0; 4294967297 keeps its low 32 bits and
// gives 1.
std::uint32_t count_u32(const json::Value* v) {
  if (v == nullptr || !v->is_u64()) return 0;
  return static_cast<std::uint32_t>(v->as_u64());
}

// The parser may store a number as any of three kinds, so 1, -1 and 1.0 each need their own case.
float number_f32(const json::Value* v) {
  if (v == nullptr) return 0.0f;
  switch (v->kind()) {
    case json::Kind::U64: return static_cast<float>(static_cast<double>(v->as_u64()));
    case json::Kind::I64: return static_cast<float>(static_cast<double>(v->as_i64()));
    case json::Kind::F64: return static_cast<float>(v->as_f64());
    default: return 0.0f;
  }
}

InferenceResult<json::Value> parse_answer(std::string_view label, std::string_view answer) {
  auto parsed = json::parse(answer);
  if (!parsed) {
    return std::unexpected(
        InferenceError::provider(std::string(label) + ": invalid JSON response: " + parsed.error().message));
  }
  return std::move(*parsed);
}

InferenceError grammar_refusal(std::string_view label) {
  return invalid_request(std::string(label) + ": GBNF `grammar` is local-only; use `response_format` for cloud models");
}

InferenceError invalid_request(std::string message) {
  return InferenceError::provider_failure(ProviderErrorKind::InvalidRequest, std::nullopt, std::move(message));
}

}  // namespace velmor::inference

namespace velmor::inference {

// Trimming serves the blank test only. The key is checked first, so when both are blank the error
// names the key.
std::expected<void, InferenceError> check_key_and_model(std::string_view label, std::string_view api_key,
                                                        std::string_view model) {
  if (trim_unicode_space(api_key).empty()) {
    return std::unexpected(InferenceError::provider(std::string(label) + " API key is empty"));
  }
  if (trim_unicode_space(model).empty()) {
    return std::unexpected(InferenceError::provider(std::string(label) + " model name is empty"));
  }
  return {};
}

}  // namespace velmor::inference
