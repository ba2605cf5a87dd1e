#pragma once
// Resolution of a model specification to where the model lives and whether it
// can serve the requested task now (its Availability), and the refusals that
// tell the user what to do when it cannot. This is where the build's limits
// (no local execution, no downloader) become user-visible answers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "inference/availability_details.h"
#include "inference/inference_error.h"
#include "inference/model_catalog.h"

namespace velmor::inference {

// What an operation asks of a model: running a task, or tokenizing.
struct RequestedTask {
  bool tokenize = false;
  Task task = Task::Generate;  // when not tokenize

  static RequestedTask run(Task t) { return RequestedTask{false, t}; }
  static RequestedTask tokenizing() { return RequestedTask{true, Task::Generate}; }
  // "embed", "generate", "rank" or "tokenize".
  std::string_view text() const { return tokenize ? "tokenize" : task_name(task); }
};

// The text a cloud-only build answers for every local model.
extern const std::string_view kLocalRemedy;

struct ModelSource {
  enum class Kind : std::uint8_t { Catalog, File, Uncatalogued, Cloud } kind = Kind::Cloud;
  std::filesystem::path path;                 // Catalog (expected file) and File
  const ModelCatalogEntry* entry = nullptr;   // Catalog; Uncatalogued when the quant missed
  const QuantEntry* quant = nullptr;          // Catalog
};

struct Availability {
  AvailabilityKind kind = AvailabilityKind::Ready;
  std::optional<RequestedTask> requested;  // TaskNotSupported
  std::string_view env_var;                // KeyMissing
  std::string config_key;                  // KeyMissing
  std::string pull_spec;                   // NotDownloaded
  std::uint64_t size_bytes = 0;            // NotDownloaded
};

struct ModelResolution {
  std::string requested;  // the model specification as given, trimmed
  std::string name;       // the model name it names
  ModelSource source;
  Availability availability;
  ProviderKind provider{};
};

using KeyCheck = std::function<bool(ProviderKind)>;

InferenceResult<ModelResolution> resolve_model_spec(const std::filesystem::path& models_dir, bool allow_network,
                                                    const KeyCheck& has_key, std::string_view spec,
                                                    std::optional<RequestedTask> task);

AvailabilityDetails availability_details(const ModelResolution& resolution);

// Nothing on Ready; otherwise the refusal with the resolution's details.
std::expected<void, InferenceError> require_ready(const ModelResolution& resolution);

struct PullPlan {
  enum class Kind : std::uint8_t { Present, Fetch } kind = Kind::Present;
  std::filesystem::path path;                // Present
  const ModelCatalogEntry* entry = nullptr;  // Fetch
  const QuantEntry* quant = nullptr;         // Fetch
};

InferenceResult<PullPlan> plan_model_pull(const ModelResolution& resolution, bool allow_network);

// "OPENAI_API_KEY is not set: the openai API key is missing. Get a key at ..."
std::string key_missing_message(ProviderKind provider, std::string_view env_var);

}  // namespace velmor::inference
