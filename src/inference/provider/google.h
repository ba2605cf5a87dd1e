#pragma once
// The Google provider: generation through generateContent, and the bodies and
// answer readers of embedContent and batchEmbedContents (used by the cloud
// embedding engine).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "inference/chat_records.h"
#include "inference/inference_error.h"
#include "inference/result_records.h"

namespace velmor::inference {

class GoogleProvider {
 public:
  static InferenceResult<GoogleProvider> create(std::string api_key, std::string model);

  void set_base_url(std::string base_url) { base_url_ = std::move(base_url); }

  InferenceResult<ChatResponse> generate(const ChatRequest& request) const;

 private:
  GoogleProvider(std::string api_key, std::string model, std::string base_url)
      : api_key_(std::move(api_key)), model_(std::move(model)), base_url_(std::move(base_url)) {}

  std::string api_key_;
  std::string model_;
  std::string base_url_;
};

// base_url + "/v1beta/models/" + model + ":" + method. One leading "models/"
// is dropped, and the name enters the URL as one segment: every byte outside
// A-Z a-z 0-9 - . _ ~ is percent-encoded, so no name can change the path.
std::string google_method_url(std::string_view base_url, std::string_view model, std::string_view method);
// "<label> (code N): <message>" from an answer's "error" member.
std::string google_api_error_text(std::string_view label, const json::Value& error);

InferenceResult<std::string> build_google_request(const ChatRequest& request);
InferenceResult<ChatResponse> parse_google_response(std::string_view answer, std::string_view model);

std::string google_embed_body(std::string_view text);
std::string google_batch_embed_body(std::string_view model, std::span<const std::string> texts);
InferenceResult<std::vector<float>> parse_google_embedding(std::string_view answer);
InferenceResult<std::vector<std::vector<float>>> parse_google_batch_embeddings(std::string_view answer);

}  // namespace velmor::inference
