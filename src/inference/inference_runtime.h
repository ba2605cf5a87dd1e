#pragma once
// The inference service one executor owns. It resolves model specifications
// against the catalog and the models directory, refuses what this build
// cannot serve (local execution, tokenizing, ranking, downloads) with
// availability errors, and sends generation and embedding work to the cloud
// providers.
//
// Calls arrive one at a time through the executor's mutex. The model cache is
// the only state and has its own lock; a panic while it is held leaves it
// poisoned, and the next user empties it and carries on.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/chat_records.h"
#include "inference/inference_error.h"
#include "inference/inference_settings.h"
#include "inference/model_catalog.h"
#include "inference/model_resolution.h"
#include "inference/result_records.h"

namespace velmor::inference {

struct InferenceRuntimeConfig {
  std::optional<std::filesystem::path> models_dir;  // none: the default models directory
  bool allow_network = true;
};

struct ModelCapability {
  ProviderKind provider{};
  std::string model;
  AvailabilityKind availability{};
  std::optional<std::string> pull_spec;
  std::optional<std::uint64_t> size_bytes;
  bool can_generate = false;
  bool can_tokenize = false;
  bool can_embed = false;
  bool can_rank = false;
  bool requires_network = false;
  bool requires_api_key = false;
  bool provider_feature_enabled = false;
  bool network_enabled = false;
  std::uint64_t embedding_dim = 0;
  bool supports_tools = false;
  bool supports_json_object = false;
  bool supports_json_schema = false;
  bool supports_logprobs = false;
};

struct PulledModel {
  std::string model;
  std::filesystem::path path;
};

struct ModelCacheStatus {
  std::vector<std::string> generation_models;
  std::vector<std::string> embedding_models;
  std::vector<std::string> ranking_models;
};

struct ProviderStatus {
  ProviderKind provider{};
  bool feature_enabled = false;
  bool requires_api_key = false;
  bool key_present = false;
  std::optional<std::string> key_env_var;
  std::optional<std::string> key_source;
  std::optional<std::string> base_url;
  std::optional<std::string> base_url_env_var;
  std::optional<std::string> base_url_source;
  bool ready = false;
  std::string model_prefix;
};

struct InferenceStatus {
  std::vector<ProviderStatus> providers;
  std::filesystem::path models_dir;
  std::string local_remedy;
  std::optional<ConfigFileInfo> config_file;
  std::uint64_t models_downloaded = 0;
  std::uint64_t models_catalogued = 0;
  bool local_execution = false;
  bool model_download = false;
};

// One passage's ranking outcome: a score, or an error code and message.
struct RankItem {
  std::uint64_t index = 0;
  std::optional<float> score;
  std::string code;
  std::string message;
};

// A cached local generation engine. This build has none, so the cache is
// always empty; its keys are still reported and unloaded.
struct LocalGenerationEngine;

class InferenceRuntime {
 public:
  InferenceRuntime(InferenceRuntimeConfig config, std::shared_ptr<const InferenceSettings> settings);
  ~InferenceRuntime();

  InferenceRuntime(const InferenceRuntime&) = delete;
  InferenceRuntime& operator=(const InferenceRuntime&) = delete;

  std::vector<ModelListing> models_list() const;
  std::vector<ModelListing> models_local() const;
  InferenceResult<PulledModel> models_pull(std::string_view spec) const;
  InferenceResult<ModelCapability> model_capability(std::string_view spec) const;
  InferenceResult<ChatResponse> generate(std::string_view spec, const ChatRequest& request) const;
  InferenceResult<std::vector<std::uint32_t>> tokenize(std::string_view spec, std::string_view text,
                                                       bool add_special) const;
  InferenceResult<std::string> detokenize(std::string_view spec, const std::vector<std::uint32_t>& ids) const;
  // Embeds the request's input texts through the model's cloud provider: one
  // L2-normalised vector per input, in input order. Thread-safe; the vector
  // handlers call it to embed texts for a collection.
  InferenceResult<EmbeddingsResponse> embed(std::string_view spec, const EmbeddingsRequest& request) const;
  InferenceResult<std::vector<RankItem>> rank(std::string_view spec, const RankRequest& request) const;
  bool unload(std::optional<std::string_view> spec) const;
  ModelCacheStatus cache_status() const;
  InferenceStatus status() const;

  const std::filesystem::path& models_dir() const { return models_dir_; }
  bool allow_network() const { return config_.allow_network; }
  const InferenceSettings& settings() const { return *settings_; }

  // The resolution every operation starts from.
  InferenceResult<ModelResolution> resolve(std::string_view spec, std::optional<RequestedTask> task) const;
  // The configured base URL of a cloud provider, else its default endpoint.
  std::string base_url(ProviderKind provider) const;
  // The configured API key of a cloud provider; MissingApiKey without one.
  InferenceResult<std::string> api_key(ProviderKind provider) const;

 private:
  class CacheLock;
  CacheLock lock_model_cache() const;

  std::filesystem::path models_dir_;
  InferenceRuntimeConfig config_;
  std::shared_ptr<const InferenceSettings> settings_;
  mutable std::mutex cache_mutex_;
  mutable bool cache_poisoned_ = false;
  mutable std::map<std::string, std::shared_ptr<LocalGenerationEngine>> model_cache_;
};

// Text form of the runtime's provider-status rows, in order openai,
// anthropic, google, local.
inline constexpr ProviderKind kStatusOrder[] = {ProviderKind::OpenAI, ProviderKind::Anthropic, ProviderKind::Google,
                                                 ProviderKind::Local};

}  // namespace velmor::inference
