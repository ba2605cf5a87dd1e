#pragma once
// Model specifications ("openai:gpt-4o-mini", "tinyllama:q8_0", "./m.gguf"),
// the built-in catalog of local models and the local models directory.
//
// Nothing here keeps state: the catalog is a constant table, and the models
// directory is passed in by the runtime, which chose it once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inference/inference_error.h"
#include "inference/provider_kind.h"

namespace velmor::inference {

struct ModelSpec {
  ProviderKind provider{};
  std::string model;  // never empty; trimmed
};

// "provider:model" for a recognised provider before the first colon, else a
// local name (colons included). Fails (InvalidInput) on an empty text or an
// empty model name after a provider prefix.
InferenceResult<ModelSpec> parse_model_spec(std::string_view text);
// Trimmed, ASCII case ignored: "anthropic", "openai", "google", "local".
InferenceResult<ProviderKind> parse_provider_kind(std::string_view text);

struct QuantEntry {
  std::string_view quant;  // lower case: "f16", "q4_k_m", ...
  std::string_view file;   // GGUF file name inside the models directory
  std::uint64_t size_bytes;
};

struct ModelCatalogEntry {
  std::string_view name;
  std::span<const std::string_view> aliases;
  std::string_view hf_repo;
  std::string_view default_quant;
  std::span<const QuantEntry> quants;
  std::string_view architecture;
  std::uint64_t embedding_dim;
  Task task;
};

std::span<const ModelCatalogEntry> model_catalog();

// The public model hub's web address of the entry's repository.
std::string model_hub_url(const ModelCatalogEntry& entry);

// Name or alias, compared after lower-casing.
const ModelCatalogEntry* find_catalog_entry(std::string_view name);

struct FileFacts {
  bool is_regular = false;
  std::uint64_t length = 0;
};

// Metadata of the path, links followed. Absent when the path or one of its
// directories does not exist; other failures are I/O errors.
InferenceResult<std::optional<FileFacts>> probe_model_file(const std::filesystem::path& path);
// A regular file of at least one byte.
bool is_present(const std::optional<FileFacts>& facts);

struct CatalogMatch {
  enum class Kind : std::uint8_t { Missing, QuantMissing, Found } kind = Kind::Missing;
  const ModelCatalogEntry* entry = nullptr;
  const QuantEntry* quant = nullptr;
  std::filesystem::path path;
  bool present = false;
};

// A catalog name with an optional ":quant" (names may hold a colon
// themselves: "qwen3:8b:q6_k").
InferenceResult<CatalogMatch> resolve_catalog_model(const std::filesystem::path& models_dir, std::string_view name);

struct ModelListing {
  std::string name;
  Task task{};
  std::string architecture;
  std::string default_quant;
  std::uint64_t embedding_dim = 0;
  bool is_local = false;
  bool runnable = false;
  std::optional<std::filesystem::path> local_path;
  std::uint64_t size_bytes = 0;
  std::string hf_repo;
};

ModelListing model_listing(const std::filesystem::path& models_dir, const ModelCatalogEntry& entry,
                           std::string_view quant);
std::optional<ModelListing> present_model_listing(const std::filesystem::path& models_dir,
                                                  const ModelCatalogEntry& entry);
std::vector<ModelListing> list_catalog_models(const std::filesystem::path& models_dir);
std::vector<ModelListing> list_present_models(const std::filesystem::path& models_dir);

// VELMOR_MODELS_DIR, else ".velmor/models" under HOME (or USERPROFILE), else
// the relative ".velmor/models".
std::filesystem::path default_models_dir();

// "949 B", "1 kB", "1.1 kB", "45 MB", "4.6 GB" (decimal units).
std::string format_size(std::uint64_t bytes);

}  // namespace velmor::inference
