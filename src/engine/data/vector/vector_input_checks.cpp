// Turning command input into the values the vector service takes: embeddings
// narrowed to f32, collection configs, metadata patches.

#include <algorithm>
#include <utility>

#include "engine/codec/vector_records.h"
#include "engine/data/vector/vector_service.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/payload_limits.h"

namespace velmor::engine {

// Every component is narrowed before validate_vector_embedding sees the list, so that check judges
// the f32 values and not the doubles given. An empty list passes the loop untouched and is left to
// it.
std::expected<std::vector<float>, EngineError> embedding_from_f64(std::vector<double> values) {
  std::vector<float> narrowed(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double value = values[i];
    narrowed[i] = narrow_to_f32(value);
    // A value lost to zero: the check says why.
    if (narrowed[i] == 0.0f && value != 0.0) {
      // Reached by a value such as 1e-60, nonzero as a double but below the smallest f32; a given
      // 0.0 or -0.0 never gets here. If the check accepts the value, its answer replaces the zero.
      auto converted = check_embedding_f32_underflow(value);
      if (!converted) return std::unexpected(std::move(converted.error()));
      narrowed[i] = *converted;
    }
  }
  return validate_vector_embedding(std::move(narrowed));
}

std::expected<VectorCollectionConfig, EngineError> check_collection_dimension(std::uint64_t dimension,
                                                                              VectorMetric metric) {
  // Both bounds are themselves accepted.
  if (dimension < kMinEmbeddingDimension || dimension > kMaxEmbeddingDimension) {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.vector_dimension",
                                                  "vector collection dimension is outside the supported range"));
  }
  // The embedding model starts out absent; with_embedding_model fills it in.
  return VectorCollectionConfig{std::nullopt, dimension, metric};
}

VectorCollectionConfig with_embedding_model(VectorCollectionConfig config, std::string model) {
  config.embedding_model = std::move(model);
  return config;
}

std::expected<json::Object, EngineError> check_metadata_patch(json::Value patch) {
  constexpr std::string_view kCode = "invalid_argument.engine.vector_metadata_patch";
  if (!patch.is_object()) {
    return std::unexpected(EngineError::new_error(kCode, "vector metadata patch must be a JSON object"));
  }
  if (patch.as_object().empty()) {
    return std::unexpected(EngineError::new_error(kCode, "vector metadata patch must contain at least one field"));
  }
  // These pointers refer to names inside `patch`, so the loop over them must finish before `patch`
  // is moved into validate_vector_metadata.
  std::vector<const std::string*> names;
  names.reserve(patch.as_object().size());
  for (const auto& [name, value] : patch.as_object()) names.push_back(&name);
  // Sorting makes the reported error independent of the object's iteration order: with several bad
  // names, the smallest one is named.
  std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  for (const std::string* name : names) {
    if (auto checked = validate_metadata_field_name(*name); !checked) return std::unexpected(std::move(checked.error()));
  }
  auto checked = validate_vector_metadata(std::move(patch));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::move(checked->as_object());
}

}  // namespace velmor::engine
