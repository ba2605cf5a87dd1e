#pragma once
// Embedding of texts through a cloud provider (OpenAI or Google): requests of
// at most 64 texts, sent one after the other, and every vector returned at
// unit length.

#include <span>
#include <string>
#include <vector>

#include "inference/inference_error.h"
#include "inference/provider_kind.h"

namespace velmor::inference {

inline constexpr std::size_t kMaxEmbedBatch = 64;

class CloudEmbeddingEngine {
 public:
  // Refuses Anthropic and Local first, then a blank key, then a blank model.
  static InferenceResult<CloudEmbeddingEngine> create(ProviderKind provider, std::string api_key, std::string model);

  void set_base_url(std::string base_url) { base_url_ = std::move(base_url); }

  // No texts: no request. One text: the single form (30 s). Several: the
  // batch form (60 s), in chunks of 64; the first failing chunk fails all.
  InferenceResult<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) const;
  InferenceResult<std::vector<float>> embed_one(const std::string& text) const;
  InferenceResult<std::vector<std::vector<float>>> embed_batch(std::span<const std::string> texts) const;

 private:
  CloudEmbeddingEngine(ProviderKind provider, std::string api_key, std::string model, std::string base_url)
      : provider_(provider), api_key_(std::move(api_key)), model_(std::move(model)), base_url_(std::move(base_url)) {}

  InferenceResult<std::string> post(const std::string& url, const std::string& body, bool batch) const;

  ProviderKind provider_;
  std::string api_key_;
  std::string model_;
  std::string base_url_;
};

// Divides by the Euclidean norm (summed in single precision); a vector whose
// squared sum is not positive is left as it is.
void l2_normalize(std::vector<float>& vector);

}  // namespace velmor::inference
