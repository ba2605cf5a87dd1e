#pragma once
// Limits on the JSON payloads that reach the engine (event payloads, graph
// properties, vector metadata, JSON documents and paths) and the finite-number
// checks on edge weights and embeddings.
//
// A payload's size is the byte length of its compact JSON encoding. The
// encoder refuses non-finite numbers: a NaN or an infinity has no JSON form
// and would not read back as the same value, so it is never accepted for
// storage.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.h"
#include "engine/error/engine_error.h"
#include "engine/validation/name_rules.h"

namespace velmor::engine {

inline constexpr std::size_t kMaxPayloadEncodedBytes = 16777216;  // 16 MiB
inline constexpr std::size_t kMaxJsonDocumentDepth = 100;          // containers at depth 0..99
inline constexpr std::size_t kMaxJsonArrayLength = 1000000;
inline constexpr std::size_t kMaxJsonPathSegments = 256;
inline constexpr std::size_t kMinEmbeddingDimension = 1;
inline constexpr std::size_t kMaxEmbeddingDimension = 32768;

// The size of the value's compact text (members in their order), or the
// encoder's error text (a non-finite number anywhere in the value).
std::expected<std::size_t, std::string> compact_json_size(const json::Value& value);

// Event payload: a JSON object; encodable; at most 16 MiB encoded.
std::expected<json::Value, EngineError> validate_event_payload(json::Value payload);
// Graph properties: the same three checks with the graph messages.
std::expected<json::Value, EngineError> validate_graph_properties(json::Value properties);
// Vector metadata: the same three checks with the vector messages.
std::expected<json::Value, EngineError> validate_vector_metadata(json::Value metadata);

// JSON document: nesting depth (no array or object at depth 100 or more);
// encodable; at most 16 MiB encoded; no array longer than 1000000 elements.
// Any JSON value may be a document.
std::expected<void, EngineError> validate_json_document_limits(const json::Value& document);
// The greatest length of any array anywhere in the value; 0 without arrays.
// It recurses: a value of unchecked depth goes through the depth check first,
// as validate_json_document_limits does.
std::uint64_t max_array_length(const json::Value& value);

// The path-length half of the JSON path limits.
std::expected<void, EngineError> check_json_path_segment_count(std::size_t segments);

// Edge weight: finite. Hands the weight back with the (already checked) edge
// properties.
std::expected<std::pair<double, json::Value>, EngineError> validate_graph_edge_weight(double weight,
                                                                                       json::Value properties);

// Embedding values: 1 to 32768 of them, then every value finite.
std::expected<void, EngineError> validate_embedding_values(std::span<const float> values);
std::expected<std::vector<float>, EngineError> validate_vector_embedding(std::vector<float> values);

// JSON path limits: at most 256 segments, then every key segment through the
// JSON path key rule (index segments are not checked). `key_of(segment)`
// returns a pointer to the segment's key text, or null for an index segment.
// A path of no segments (the document root) passes.
template <class Segments, class KeyOf>
std::expected<Segments, EngineError> validate_json_path_limits(Segments segments, KeyOf key_of) {
  if (auto counted = check_json_path_segment_count(std::size(segments)); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  for (const auto& segment : segments) {
    if (const std::string* key = key_of(segment)) {
      if (auto checked = validate_json_path_key(*key); !checked) return std::unexpected(std::move(checked.error()));
    }
  }
  return segments;
}

}  // namespace velmor::engine
