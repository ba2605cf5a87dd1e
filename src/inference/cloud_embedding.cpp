/*
 * Turns texts into vectors scaled to unit length through the OpenAI or Google embedding service.
 * create refuses unsupported providers and checks the key and model before an engine exists. embed
 * then sends one text through embed_one and several through embed_batch. Both build a
 * provider-specific body, send it with post, parse the answer and normalize it. Errors from any
 * step are passed up unchanged.
 */
#include "inference/cloud_embedding.h"

#include <cmath>

#include "inference/post_json.h"
#include "inference/provider/answer_fields.h"
#include "inference/provider/google.h"
#include "inference/provider/openai.h"

namespace velmor::inference {

// Scales in place: {3, 4} has a square sum of 25 and a norm of 5, and becomes {0.6, 0.8}.
void l2_normalize(std::vector<float>& vector) {
  float sum = 0.0f;
  for (float x : vector) sum += x * x;
  // Leaves empty and all-zero vectors as they are, avoiding a division by zero. Written as a
  // negation so that a NaN sum returns here too.
  if (!(sum > 0.0f)) return;
  const float norm = std::sqrt(sum);
  for (float& x : vector) x /= norm;
}

InferenceResult<CloudEmbeddingEngine> CloudEmbeddingEngine::create(ProviderKind provider, std::string api_key,
                                                                   std::string model) {
  // The methods below treat every provider other than OpenAI as Google, so a kind that fits
  // neither has to be refused here.
  if (provider == ProviderKind::Anthropic) {
    return std::unexpected(InferenceError::not_supported("Anthropic does not offer an embedding API"));
  }
  if (provider == ProviderKind::Local) {
    return std::unexpected(
        InferenceError::not_supported("use EmbeddingEngine for local models, not CloudEmbeddingEngine"));
  }
  // Runs before the moves below, while api_key and model still hold their values.
  if (auto checked = check_key_and_model(provider_name(provider), api_key, model); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const ProviderMetadata* meta = provider_metadata(provider);
  return CloudEmbeddingEngine(provider, std::move(api_key), std::move(model), std::string(meta->default_endpoint));
}

InferenceResult<std::string> CloudEmbeddingEngine::post(const std::string& url, const std::string& body,
                                                        bool batch) const {
  const bool openai = provider_ == ProviderKind::OpenAI;
  // OpenAI takes the key as a bearer token, Google takes it bare in its own header. The local
  // keeps the text alive until post_json returns.
  const std::string value = openai ? "Bearer " + api_key_ : api_key_;
  const HttpHeader headers[] = {{openai ? "Authorization" : "x-goog-api-key", value}};
  return post_json(PostJsonRequest{openai ? "OpenAI" : "Google", url, headers, body,
                                   batch ? batch_embed_timeout() : provider_request_timeout()});
}

InferenceResult<std::vector<float>> CloudEmbeddingEngine::embed_one(const std::string& text) const {
  std::vector<float> vector;
  if (provider_ == ProviderKind::OpenAI) {
    // The span presents the single text as a list of one without copying it, so the same body
    // builder serves both paths.
    auto answer = post(base_url_ + "/embeddings", openai_embeddings_body(model_, std::span(&text, 1)), false);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto vectors = parse_openai_embeddings(*answer);
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    vector = std::move(vectors->front());
  } else {
    auto answer = post(google_method_url(base_url_, model_, "embedContent"), google_embed_body(text), false);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto parsed = parse_google_embedding(*answer);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    vector = std::move(*parsed);
  }
  l2_normalize(vector);
  return vector;
}

InferenceResult<std::vector<std::vector<float>>> CloudEmbeddingEngine::embed_batch(
    std::span<const std::string> texts) const {
  // Each chunk is at most kMaxEmbedBatch long, so the recursion goes one level deep. Twice the
  // limit plus one text makes three requests, the last with a single text. They run one after
  // another and are appended in input order. If one fails, the vectors already collected are
  // dropped and its error is returned.
  if (texts.size() > kMaxEmbedBatch) {
    std::vector<std::vector<float>> all;
    all.reserve(texts.size());
    for (std::size_t start = 0; start < texts.size(); start += kMaxEmbedBatch) {
      auto chunk = embed_batch(texts.subspan(start, std::min(kMaxEmbedBatch, texts.size() - start)));
      if (!chunk) return std::unexpected(std::move(chunk.error()));
      for (auto& v : *chunk) all.push_back(std::move(v));
    }
    return all;
  }
  InferenceResult<std::vector<std::vector<float>>> vectors;
  if (provider_ == ProviderKind::OpenAI) {
    auto answer = post(base_url_ + "/embeddings", openai_embeddings_body(model_, texts), true);
    if (!answer) return std::unexpected(std::move(answer.error()));
    vectors = parse_openai_embeddings(*answer);
  } else {
    auto answer = post(google_method_url(base_url_, model_, "batchEmbedContents"),
                       google_batch_embed_body(model_, texts), true);
    if (!answer) return std::unexpected(std::move(answer.error()));
    vectors = parse_google_batch_embeddings(*answer);
  }
  // A parse error skips this step and is returned as it stands.
  if (vectors) {
    for (auto& v : *vectors) l2_normalize(v);
  }
  return vectors;
}

InferenceResult<std::vector<std::vector<float>>> CloudEmbeddingEngine::embed(std::span<const std::string> texts) const {
  // No texts means an empty result with no request sent.
  if (texts.empty()) return std::vector<std::vector<float>>{};
  // A single text uses the provider's ordinary request timeout instead of the batch one, and its
  // vector is wrapped in a list of one.
  if (texts.size() == 1) {
    auto one = embed_one(texts.front());
    if (!one) return std::unexpected(std::move(one.error()));
    std::vector<std::vector<float>> out;
    out.push_back(std::move(*one));
    return out;
  }
  return embed_batch(texts);
}

}  // namespace velmor::inference
