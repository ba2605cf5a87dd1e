#pragma once
// The Anthropic provider: generation through the Messages API. It offers no
// embeddings.

#include <string>
#include <string_view>

#include "inference/chat_records.h"
#include "inference/inference_error.h"
#include "inference/result_records.h"

namespace velmor::inference {

class AnthropicProvider {
 public:
  static InferenceResult<AnthropicProvider> create(std::string api_key, std::string model);

  void set_base_url(std::string base_url) { base_url_ = std::move(base_url); }

  // Translate, send to base_url + "/v1/messages", read the answer.
  InferenceResult<ChatResponse> generate(const ChatRequest& request) const;

 private:
  AnthropicProvider(std::string api_key, std::string model, std::string base_url)
      : api_key_(std::move(api_key)), model_(std::move(model)), base_url_(std::move(base_url)) {}

  std::string api_key_;
  std::string model_;
  std::string base_url_;
};

InferenceResult<std::string> build_anthropic_request(std::string_view model, const ChatRequest& request);
// `schema_tool` names the tool that carries a json_schema answer, if any.
InferenceResult<ChatResponse> parse_anthropic_response(std::string_view answer, std::string_view model,
                                                       std::optional<std::string_view> schema_tool);

}  // namespace velmor::inference
