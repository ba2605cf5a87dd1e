/*
 * Resolves model specifications, looks up keys and endpoints, and reports what the runtime can do.
 * Operations on a model start in resolve, which is given a check for whether a key exists rather
 * than the key itself; tokenize, detokenize and rank then end in a refusal. The settings are
 * shared and read-only, while the model cache is reached only through CacheLock, which also tracks
 * whether a panic interrupted its last holder. The status and capability records are filled in
 * anew on each call.
 */
#include "inference/inference_runtime.h"

#include <algorithm>
#include <exception>

#include "core/log.h"
#include "core/panic.h"
#include "inference/chat_records.h"
#include "inference/redactor.h"

namespace velmor::inference {

// Completes the type that the header only declares; it has no state.
struct LocalGenerationEngine {};

// Holds the model cache's mutex. A panic that unwinds through it leaves the
// cache marked poisoned: the next lock drops everything cached.
class InferenceRuntime::CacheLock {
 public:
  // The members are initialised in declaration order, so the mutex is already held when the body
  // reads the poison flag. The number of exceptions in flight is kept as a baseline for the
  // destructor.
  explicit CacheLock(const InferenceRuntime& runtime)
      : runtime_(runtime), lock_(runtime.cache_mutex_), exceptions_(std::uncaught_exceptions()) {
    if (!runtime_.cache_poisoned_) return;
    log_event(LogLevel::Warn, "velmor_inference::runtime",
              "model cache lock was poisoned by a panic on another thread; dropping its cached models",
              {{"cache", "generation"}, {"dropped_models", std::to_string(runtime_.model_cache_.size())}});
    // Cleared after the log line, which reports how many entries are dropped. Resetting the flag
    // next makes this happen once per poisoning.
    runtime_.model_cache_.clear();
    runtime_.cache_poisoned_ = false;
  }
  // Compares with the baseline rather than with zero. A lock taken during an unwinding that had
  // already begun starts at 1, still sees 1 on a normal exit, and does not poison the cache. This
  // body runs before lock_ is destroyed, so the flag is written under the mutex.
  ~CacheLock() {
    if (std::uncaught_exceptions() > exceptions_) runtime_.cache_poisoned_ = true;
  }
  // The reference may be used only while this lock object lives.
  std::map<std::string, std::shared_ptr<LocalGenerationEngine>>& cache() const { return runtime_.model_cache_; }

 private:
  const InferenceRuntime& runtime_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// models_dir_ is declared before config_ and so is initialised first, while config is still whole.
// Swapping the two declarations would read the directory from a moved-from config.
InferenceRuntime::InferenceRuntime(InferenceRuntimeConfig config, std::shared_ptr<const InferenceSettings> settings)
    : models_dir_(config.models_dir ? *config.models_dir : default_models_dir()),
      config_(std::move(config)),
      settings_(std::move(settings)) {}

InferenceRuntime::~InferenceRuntime() = default;

// CacheLock can be neither copied nor moved, so it is constructed directly in the caller's
// variable. Keep it in a named local: a discarded result would release the mutex at once. The
// mutex is not recursive, so a thread must not lock it twice.
InferenceRuntime::CacheLock InferenceRuntime::lock_model_cache() const { return CacheLock(*this); }

// The callback reports only whether a key is configured. Without a task, as in models_pull and
// model_capability, the specification is resolved for no particular operation.
InferenceResult<ModelResolution> InferenceRuntime::resolve(std::string_view spec,
                                                           std::optional<RequestedTask> task) const {
  const KeyCheck has_key = [this](ProviderKind provider) { return settings_->api_key(provider).has_value(); };
  return resolve_model_spec(models_dir_, config_.allow_network, has_key, spec, task);
}

// A configured URL wins over the provider's default; a provider without metadata gets an empty
// string.
std::string InferenceRuntime::base_url(ProviderKind provider) const {
  if (auto configured = settings_->base_url(provider)) return std::move(configured->value);
  const ProviderMetadata* meta = provider_metadata(provider);
  return meta ? std::string(meta->default_endpoint) : std::string();
}

InferenceResult<std::string> InferenceRuntime::api_key(ProviderKind provider) const {
  if (auto key = settings_->api_key(provider)) {
    // A provider may echo the key in an error text; the redactor hides it by value.
    remember_secret(key->value);
    // Moved only after remember_secret has read it; in the reverse order the redactor would be
    // handed a moved-from string.
    return std::move(key->value);
  }
  const ProviderMetadata* meta = provider_metadata(provider);
  const std::string_view env_var = meta ? meta->api_key_env : std::string_view();
  // The kind is set explicitly, so the code is inference.missing_api_key whatever the message
  // says.
  return std::unexpected(InferenceError::provider_failure(ProviderErrorKind::MissingApiKey, std::nullopt,
                                                          key_missing_message(provider, env_var)));
}

std::vector<ModelListing> InferenceRuntime::models_list() const { return list_catalog_models(models_dir_); }

std::vector<ModelListing> InferenceRuntime::models_local() const { return list_present_models(models_dir_); }

// Succeeds only for a model file that is already there, returning its path. Errors from resolution
// and planning are passed on as they are.
InferenceResult<PulledModel> InferenceRuntime::models_pull(std::string_view spec) const {
  auto resolution = resolve(spec, std::nullopt);
  if (!resolution) return std::unexpected(std::move(resolution.error()));
  auto plan = plan_model_pull(*resolution, config_.allow_network);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // The message below dereferences plan->quant and plan->entry, so a plan of any other kind must
  // carry both.
  if (plan->kind == PullPlan::Kind::Present) return PulledModel{resolution->requested, plan->path};
  // No downloader in this build: say where the file has to go instead.
  std::string message = "model download is not built into this binary: " + std::string(kLocalRemedy) +
                        " To use `" + resolution->requested + "` anyway, place `" + std::string(plan->quant->file) +
                        "` from " + model_hub_url(*plan->entry) +
                        " in the models directory yourself \xE2\x80\x94 `velmor inference status` shows the directory.";
  return std::unexpected(InferenceError::registry_failure(RegistryErrorKind::DownloadDisabled,
                                                          availability_details(*resolution), std::move(message)));
}

// Does not call require_ready, so a model that cannot run at present is still described, with its
// availability in the record. Only a failed resolution gives an error.
InferenceResult<ModelCapability> InferenceRuntime::model_capability(std::string_view spec) const {
  auto resolution = resolve(spec, std::nullopt);
  if (!resolution) return std::unexpected(std::move(resolution.error()));
  const AvailabilityDetails details = availability_details(*resolution);
  const ProviderKind p = resolution->provider;
  const bool cloud = p != ProviderKind::Local;
  ModelCapability c;
  c.provider = p;
  c.model = resolution->name;
  c.availability = details.availability;
  c.pull_spec = details.pull_spec;
  c.size_bytes = details.size_bytes;
  // These flags follow from the provider, not from the individual model. An OpenAI model gets true
  // for both generating and embedding; an Anthropic model gets can_embed false, in line with
  // CloudEmbeddingEngine::create, which refuses that provider.
  c.can_generate = cloud;
  c.can_tokenize = false;
  c.can_embed = p == ProviderKind::OpenAI || p == ProviderKind::Google;
  c.can_rank = false;
  c.requires_network = cloud;
  c.requires_api_key = cloud;
  c.provider_feature_enabled = cloud;
  c.network_enabled = config_.allow_network;
  // Only a catalog model with an entry has a known dimension here; for others, cloud models
  // included, the field keeps its 0.
  if (resolution->source.kind == ModelSource::Kind::Catalog && resolution->source.entry != nullptr) {
    c.embedding_dim = resolution->source.entry->embedding_dim;
  }
  c.supports_tools = true;
  c.supports_json_object = p != ProviderKind::Anthropic;
  c.supports_json_schema = true;
  c.supports_logprobs = p == ProviderKind::OpenAI || p == ProviderKind::Google;
  return c;
}

namespace {

// tokenize, detokenize and rank: every resolution is refused here; one that
// were accepted would be a defect of the resolution rules.
template <class T>
InferenceResult<T> refuse_unserved(InferenceResult<ModelResolution> resolution) {
  if (!resolution) return std::unexpected(std::move(resolution.error()));
  auto ready = require_ready(*resolution);
  if (ready) panic("a model passed the readiness check for an operation this build cannot run");
  // Reading error() is valid only because panic does not return when the model is ready.
  return std::unexpected(std::move(ready.error()));
}

}  // namespace

// The text and the flag are unnamed because the refusal depends on the specification alone.
// detokenize asks for the same tokenizing task, so both give the same refusal for a model.
InferenceResult<std::vector<std::uint32_t>> InferenceRuntime::tokenize(std::string_view spec, std::string_view,
                                                                       bool) const {
  return refuse_unserved<std::vector<std::uint32_t>>(resolve(spec, RequestedTask::tokenizing()));
}

InferenceResult<std::string> InferenceRuntime::detokenize(std::string_view spec,
                                                          const std::vector<std::uint32_t>&) const {
  return refuse_unserved<std::string>(resolve(spec, RequestedTask::tokenizing()));
}

InferenceResult<std::vector<RankItem>> InferenceRuntime::rank(std::string_view spec, const RankRequest&) const {
  return refuse_unserved<std::vector<RankItem>>(resolve(spec, RequestedTask::run(Task::Rank)));
}

// Returns whether anything was removed, so a second call for the same model gives false.
bool InferenceRuntime::unload(std::optional<std::string_view> spec) const {
  CacheLock lock = lock_model_cache();
  auto& cache = lock.cache();
  // The key is compared as whole text after trimming, without resolving the specification: " m "
  // removes the entry "m".
  if (spec) return cache.erase(std::string(trim_unicode_space(*spec))) > 0;
  // Has to be read before clear, which would make the answer false every time.
  const bool had_any = !cache.empty();
  cache.clear();
  return had_any;
}

// The names are copied while the lock is held, so the result stays valid after it is released.
// Only the generation list is filled.
ModelCacheStatus InferenceRuntime::cache_status() const {
  ModelCacheStatus status;
  CacheLock lock = lock_model_cache();
  for (const auto& [key, engine] : lock.cache()) status.generation_models.push_back(key);
  std::sort(status.generation_models.begin(), status.generation_models.end());
  return status;
}

InferenceStatus InferenceRuntime::status() const {
  InferenceStatus s;
  for (ProviderKind p : kStatusOrder) {
    const ProviderMetadata* meta = provider_metadata(p);
    ProviderStatus row;
    row.provider = p;
    row.feature_enabled = p != ProviderKind::Local;
    row.requires_api_key = p != ProviderKind::Local;
    // The row takes the key's presence and source, not its value.
    const auto key = settings_->api_key(p);
    row.key_present = key.has_value();
    if (key) row.key_source = key->source.text();
    if (meta != nullptr) {
      row.key_env_var = std::string(meta->api_key_env);
      row.base_url_env_var = std::string(meta->base_url_env);
      if (auto configured = settings_->base_url(p)) {
        row.base_url = std::move(configured->value);
        row.base_url_source = configured->source.text();
      } else {
        // base_url_source stays unset here, which tells a default endpoint from a configured one.
        row.base_url = std::string(meta->default_endpoint);
      }
    }
    // A cloud row is ready once it has a key. The local row needs no key but stays not ready,
    // because its feature_enabled is false.
    row.ready = row.feature_enabled && (row.key_present || !row.requires_api_key);
    row.model_prefix = std::string(provider_name(p)) + ":";
    s.providers.push_back(std::move(row));
  }
  s.models_dir = models_dir_;
  s.models_downloaded = models_local().size();
  s.models_catalogued = models_list().size();
  s.local_remedy = std::string(kLocalRemedy);
  s.config_file = settings_->config_file_status();
  // Fixed values, matching the refusal in models_pull and the panics on a local model in generate
  // and embed.
  s.local_execution = false;
  s.model_download = false;
  return s;
}

}  // namespace velmor::inference
