#pragma once
// The OpenAI provider: chat completions, and the body and answer reader of
// the embeddings method (used by the cloud embedding engine).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "inference/chat_records.h"
#include "inference/inference_error.h"
#include "inference/result_records.h"

namespace velmor::inference {

class OpenAIProvider {
 public:
  // Refuses a blank key ("OpenAI API key is empty"), then a blank model.
  static InferenceResult<OpenAIProvider> create(std::string api_key, std::string model);

  void set_base_url(std::string base_url) { base_url_ = std::move(base_url); }
  const std::string& base_url() const { return base_url_; }

  // Translate, send to base_url + "/chat/completions", read the answer.
  InferenceResult<ChatResponse> generate(const ChatRequest& request) const;

 private:
  OpenAIProvider(std::string api_key, std::string model, std::string base_url)
      : api_key_(std::move(api_key)), model_(std::move(model)), base_url_(std::move(base_url)) {}

  std::string api_key_;
  std::string model_;
  std::string base_url_;
};

// The chat-completions body; refuses a grammar before anything else.
InferenceResult<std::string> build_openai_request(std::string_view model, const ChatRequest& request);
InferenceResult<ChatResponse> parse_openai_chat_response(std::string_view answer, std::string_view model);
std::optional<ToolCall> parse_openai_tool_call(const json::Value& item);
std::optional<ChoiceLogprobs> parse_openai_logprobs(const json::Value* logprobs);

std::string openai_embeddings_body(std::string_view model, std::span<const std::string> inputs);
// The vectors ordered by the answer's indexes (a stable sort).
InferenceResult<std::vector<std::vector<float>>> parse_openai_embeddings(std::string_view answer);

}  // namespace velmor::inference
