// The two runtime operations that reach a cloud provider: generate and embed.
// A provider client or embedding engine lives for one call; nothing of it is
// cached.

#include <variant>

#include "core/log.h"
#include "core/panic.h"
#include "inference/cloud_embedding.h"
#include "inference/inference_runtime.h"
#include "inference/provider/anthropic.h"
#include "inference/provider/google.h"
#include "inference/provider/openai.h"

namespace velmor::inference {

namespace {

// Exactly one of the two inputs may be present. A request with a prompt and an empty message list
// gets the "not both" error, because that test comes first. Only the presence of the prompt is
// tested, so a prompt without text passes here.
std::expected<void, InferenceError> validate_chat_request(const ChatRequest& request) {
  if (request.messages && request.prompt) {
    return std::unexpected(InferenceError::invalid_input("set exactly one of `messages` or `prompt`, not both"));
  }
  if (request.messages && request.messages->empty()) {
    return std::unexpected(InferenceError::invalid_input("`messages` must not be empty"));
  }
  if (!request.messages && !request.prompt) {
    return std::unexpected(InferenceError::invalid_input("request must set either `messages` or `prompt`"));
  }
  return {};
}

using GenerationEngine = std::variant<AnthropicProvider, OpenAIProvider, GoogleProvider>;

// The base URL goes in through the setter because create takes only the key and the model. A
// refusal from create is passed on unchanged. Wrapping the client in the variant gives the three
// provider types one return type.
template <class Provider>
InferenceResult<GenerationEngine> make_engine(std::string api_key, const std::string& model, std::string base_url) {
  auto provider = Provider::create(std::move(api_key), model);
  if (!provider) return std::unexpected(std::move(provider.error()));
  provider->set_base_url(std::move(base_url));
  return GenerationEngine(std::move(*provider));
}

InferenceResult<GenerationEngine> cloud_engine(ProviderKind provider, std::string api_key, const std::string& model,
                                               std::string base_url) {
  // Starts as the refusal, so a provider whose case only breaks, as Local does, returns it. The
  // text contains the word "provider", which makes code() report inference.unsupported_provider.
  InferenceResult<GenerationEngine> engine = std::unexpected(InferenceError::not_supported(
      "the " + std::string(provider_name(provider)) + " provider is not built into this binary"));
  switch (provider) {
    case ProviderKind::Anthropic:
      engine = make_engine<AnthropicProvider>(std::move(api_key), model, std::move(base_url));
      break;
    case ProviderKind::OpenAI: engine = make_engine<OpenAIProvider>(std::move(api_key), model, std::move(base_url)); break;
    case ProviderKind::Google: engine = make_engine<GoogleProvider>(std::move(api_key), model, std::move(base_url)); break;
    case ProviderKind::Local: break;
  }
  // Logged once per successful call, since each generate builds a new engine. The fields are the
  // provider and the model; the key is left out.
  if (engine) {
    log_event(LogLevel::Info, "velmor_inference::generate", "Cloud generation engine ready",
              {{"provider", provider_name(provider)}, {"model", model}});
  }
  return engine;
}

}  // namespace

// The checks run from the request's shape through resolution and readiness to the key, and the
// first failure returns before the provider is called. A malformed request is therefore reported
// even when the model could not be resolved either.
InferenceResult<ChatResponse> InferenceRuntime::generate(std::string_view spec, const ChatRequest& request) const {
  if (auto valid = validate_chat_request(request); !valid) return std::unexpected(std::move(valid.error()));
  auto resolution = resolve(spec, RequestedTask::run(Task::Generate));
  if (!resolution) return std::unexpected(std::move(resolution.error()));
  if (auto ready = require_ready(*resolution); !ready) return std::unexpected(std::move(ready.error()));
  if (resolution->source.kind != ModelSource::Kind::Cloud) {
    panic("a local model passed the readiness check for generation in a build without local execution");
  }
  // api_key also registers the key with the redactor, so it has to run before a provider can
  // return an error text that repeats the key.
  auto key = api_key(resolution->provider);
  if (!key) return std::unexpected(std::move(key.error()));
  auto engine = cloud_engine(resolution->provider, std::move(*key), resolution->name, base_url(resolution->provider));
  if (!engine) return std::unexpected(std::move(engine.error()));
  // Each type in the variant needs a const generate, and all of them must return the same type, or
  // the visit does not compile.
  auto response = std::visit([&](const auto& provider) { return provider.generate(request); }, *engine);
  if (!response) return std::unexpected(std::move(response.error()));
  // The engine was given the resolved name, but the caller gets back the specification exactly as
  // it was passed in.
  response->model = std::string(spec);
  return response;
}

// A single string and a list both become one vector, so a list of one text takes the same path as
// a plain string. An empty list still goes through resolution, readiness and the key lookup, and
// can fail there although it would send no request.
InferenceResult<EmbeddingsResponse> InferenceRuntime::embed(std::string_view spec,
                                                            const EmbeddingsRequest& request) const {
  std::vector<std::string> texts;
  if (const auto* one = std::get_if<std::string>(&request.input)) {
    texts.push_back(*one);
  } else {
    texts = std::get<std::vector<std::string>>(request.input);
  }
  auto resolution = resolve(spec, RequestedTask::run(Task::Embed));
  if (!resolution) return std::unexpected(std::move(resolution.error()));
  if (auto ready = require_ready(*resolution); !ready) return std::unexpected(std::move(ready.error()));
  if (resolution->source.kind != ModelSource::Kind::Cloud) {
    panic("a local model passed the readiness check for embedding in a build without local execution");
  }
  auto key = api_key(resolution->provider);
  if (!key) return std::unexpected(std::move(key.error()));
  auto engine = CloudEmbeddingEngine::create(resolution->provider, std::move(*key), resolution->name);
  if (!engine) return std::unexpected(std::move(engine.error()));
  // Must precede embed, so that the configured endpoint is in place for the first request.
  engine->set_base_url(base_url(resolution->provider));
  auto vectors = engine->embed(texts);
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  EmbeddingsResponse response;
  response.model = std::string(spec);
  // Taken from the first vector only; the others are not compared with it. It has to be read
  // before the loop below moves the vectors out, and the empty case needs its own branch because
  // front() requires an element.
  response.dimension = vectors->empty() ? 0 : vectors->front().size();
  response.data.reserve(vectors->size());
  for (std::size_t i = 0; i < vectors->size(); ++i) {
    // The index is the position in the result, so three texts get 0, 1 and 2. This relies on embed
    // returning the vectors in input order.
    response.data.push_back(EmbeddingData{static_cast<std::uint32_t>(i), std::move((*vectors)[i])});
  }
  return response;
}

}  // namespace velmor::inference
