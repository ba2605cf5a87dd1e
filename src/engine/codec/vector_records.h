#pragma once
// The two stored records of the vector primitive.
//
// Vector record ('v' row), version 1 (the only one):
//   0x01 | {"collection","key","vector_revision","embedding","metadata"}
//   "metadata" is always written (null when absent); a reader takes a missing
//   member or null as absent. Embedding elements are written as the shortest
//   text that reads back to the same 32-bit float.
// Collection config ('c' row), version 1 (the only one):
//   0x01 | {"collection","dimension","metric","embedding_model"}
//   "embedding_model" is left out when the collection has none.
//
// Writers fail with "invalid_argument.engine.vector_record" /
// "invalid_argument.engine.vector_collection"; readers with
// "data_loss.engine.vector_record" / "data_loss.engine.vector_collection". A
// rule checked after decoding drops the rule's own error and reports a fixed
// data-loss message naming what broke.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "engine/error/engine_error.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

enum class VectorMetric : std::uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

// "cosine", "euclidean", "dot_product".
std::string_view vector_metric_name(VectorMetric metric);

// The settings of one collection; the name comes from the row key.
struct VectorCollectionConfig {
  std::optional<std::string> embedding_model;
  std::uint64_t dimension = 0;
  VectorMetric metric = VectorMetric::Cosine;

  friend bool operator==(const VectorCollectionConfig&, const VectorCollectionConfig&) = default;
};

struct StoredVectorRecord {
  std::string collection;
  std::string key;
  std::uint64_t vector_revision = 0;
  std::vector<float> embedding;
  std::optional<json::Value> metadata;

  friend bool operator==(const StoredVectorRecord&, const StoredVectorRecord&) = default;
};

std::expected<storage::Bytes, EngineError> encode_stored_vector_record(std::string_view collection,
                                                                       std::string_view key,
                                                                       std::uint64_t vector_revision,
                                                                       std::span<const float> embedding,
                                                                       const std::optional<json::Value>& metadata);
// The same bytes appended to `out`, for a write that encodes many records
// into one buffer; on failure `out` is left as it was.
std::expected<void, EngineError> append_stored_vector_record(std::string& out, std::string_view collection,
                                                             std::string_view key, std::uint64_t vector_revision,
                                                             std::span<const float> embedding,
                                                             const std::optional<json::Value>& metadata);
// The same with the metadata given as the text of an object in stored form
// (what writing its tree gives), copied as it stands.
std::expected<void, EngineError> append_stored_vector_record(std::string& out, std::string_view collection,
                                                             std::string_view key, std::uint64_t vector_revision,
                                                             std::span<const float> embedding,
                                                             std::string_view metadata_text);

// Decodes the value of the vector row of (row_collection, row_key) and checks
// it against the engine's rules and its row key: collection name, key,
// identity, embedding (1 to 32768 finite values), metadata (an object within
// the metadata limit).
std::expected<StoredVectorRecord, EngineError> decode_stored_vector_record_row(std::string_view row_collection,
                                                                               std::string_view row_key,
                                                                               storage::BytesView value);

// {"embedding":[...],"metadata":...} of a stored record, what a merge preview
// compares: each element widened to its 64-bit value (non-finite written
// null), the metadata or null. Only the envelope and the body are read; no
// name, key or limit is checked.
std::expected<storage::Bytes, EngineError> vector_record_merge_content(storage::BytesView value);

std::expected<storage::Bytes, EngineError> encode_stored_collection_config(std::string_view collection,
                                                                           const VectorCollectionConfig& config);

// Decodes the value of the collection row of `row_collection`: the name must
// pass the collection name rule and equal the row's, the dimension must lie in
// 1 to 32768, a stored embedding model must pass the model rule.
std::expected<VectorCollectionConfig, EngineError> decode_stored_collection_config(std::string_view row_collection,
                                                                                   storage::BytesView value);

// The nearest 32-bit float, an infinity beyond the float range (NaN stays NaN).
float narrow_to_f32(double value);

// One 64-bit value as the nearest 32-bit float; a non-zero value that becomes
// zero is "vector embedding value underflows to zero in f32". NaN and values
// that overflow to infinity pass (the value check refuses them).
std::expected<float, EngineError> check_embedding_f32_underflow(double value);

}  // namespace velmor::engine
