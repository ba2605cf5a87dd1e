#pragma once
// Readers of single members of a provider's JSON answer, shared by the three
// providers. Every reader is lenient: a missing member or one of another kind
// gives the neutral value the answer formats call for.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "inference/inference_error.h"

namespace velmor::inference {

// The member `key` of an object, or null when `v` is not an object or has none.
const json::Value* member(const json::Value* v, std::string_view key);
// A text member's value, else the empty text.
std::string text_or_empty(const json::Value* v);
// A token count: the low 32 bits of a non-negative integer, else 0.
std::uint32_t count_u32(const json::Value* v);
// Any JSON number to the nearest 32-bit float, else 0.
float number_f32(const json::Value* v);

// The answer parsed as JSON, or Provider "<label>: invalid JSON response: ...".
InferenceResult<json::Value> parse_answer(std::string_view label, std::string_view answer);

// "<label>: GBNF `grammar` is local-only; use `response_format` for cloud models".
InferenceError grammar_refusal(std::string_view label);
// A request the provider's API cannot express, refused before sending.
InferenceError invalid_request(std::string message);

}  // namespace velmor::inference

namespace velmor::inference {

// "<label> API key is empty" / "<label> model name is empty" when either is
// blank after trimming; the texts themselves are kept untrimmed.
std::expected<void, InferenceError> check_key_and_model(std::string_view label, std::string_view api_key,
                                                        std::string_view model);

}  // namespace velmor::inference
