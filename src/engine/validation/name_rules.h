#pragma once
// One validator per kind of name or key. Each returns the accepted value
// unchanged (an owned input is handed back, a borrowed one is copied) or the
// EngineError of the first check that failed; the order of the checks is part
// of each rule. The same rules run again when stored keys and records are
// decoded, so data that breaks a rule is refused on write and reported on read.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error/engine_error.h"
#include "engine/validation/graph_binding_target.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

inline constexpr std::size_t kMaxJsonDocumentIdBytes = 65535;
inline constexpr std::size_t kMaxJsonIndexNameBytes = 256;
inline constexpr std::size_t kMaxJsonPathKeyBytes = 65535;
inline constexpr std::size_t kMaxGraphNameBytes = 256;
inline constexpr std::size_t kMaxGraphNodeIdBytes = 1024;
inline constexpr std::size_t kMaxGraphEdgeTypeBytes = 256;
inline constexpr std::size_t kMaxGraphBindingKeyBytes = 1024;
inline constexpr std::size_t kMaxGraphTypeNameBytes = 256;
inline constexpr std::size_t kMaxGraphPropertyNameBytes = 256;
inline constexpr std::size_t kMaxLinkCardinalityBytes = 256;
inline constexpr std::size_t kMaxVectorCollectionNameBytes = 256;
inline constexpr std::size_t kMaxVectorKeyBytes = 1024;
inline constexpr std::size_t kMaxVectorMetadataFieldBytes = 1024;
inline constexpr std::size_t kMaxEmbeddingModelBytes = 256;
inline constexpr std::size_t kMaxEventTypeBytes = 256;
inline constexpr std::size_t kMaxArtifactComponentBytes = 1024;

// The rules alone, for callers that only need the verdict (the key and
// record decoders, which replace a rule's error with their own).
std::expected<void, EngineError> json_document_id_rule(std::string_view id);
// json_document_id_rule for an id known to hold only ASCII bytes other than
// NUL and line feed (the bytes the rule refuses): only its length is left.
inline bool json_document_id_length_ok(std::string_view id) {
  return !id.empty() && id.size() <= kMaxJsonDocumentIdBytes;
}
std::expected<void, EngineError> json_index_name_rule(std::string_view name);
std::expected<void, EngineError> graph_name_rule(std::string_view name);
std::expected<void, EngineError> node_id_rule(std::string_view id);
std::expected<void, EngineError> graph_edge_type_rule(std::string_view edge_type);
std::expected<void, EngineError> graph_binding_key_rule(std::string_view key);
std::expected<void, EngineError> type_name_rule(std::string_view name);
std::expected<void, EngineError> vector_collection_name_rule(std::string_view name);
std::expected<void, EngineError> vector_key_rule(std::string_view key);
std::expected<void, EngineError> event_type_rule(std::string_view event_type);

// KV key: not empty; no maximum; every byte value (0x00 included) accepted.
std::expected<storage::Bytes, EngineError> validate_kv_key(storage::BytesView key);
std::expected<storage::Bytes, EngineError> validate_kv_key_copy(storage::Bytes key);

// JSON document id: identifier rule, 65535 bytes.
std::expected<std::string, EngineError> validate_json_document_id(std::string_view id);

// JSON index name: identifier rule, 256 bytes, then no leading "_".
std::expected<std::string, EngineError> validate_json_index_name(std::string name);
std::expected<std::string, EngineError> validate_json_index_name_str(std::string_view name);

// One key segment of a JSON path: identifier rule, 65535 bytes.
std::expected<void, EngineError> validate_json_path_key(std::string_view key);

// Graph name: graph name rule, 256 bytes; then no leading "_"; then no "/".
std::expected<std::string, EngineError> validate_graph_name(std::string name);
std::expected<std::string, EngineError> validate_graph_name_str(std::string_view name);

// Graph node id: graph name rule, 1024 bytes.
std::expected<std::string, EngineError> validate_node_id(std::string id);
std::expected<std::string, EngineError> validate_node_id_str(std::string_view id);

// Graph edge type: graph name rule, 256 bytes; then no leading "_" (a slash
// is accepted).
std::expected<std::string, EngineError> validate_graph_edge_type(std::string edge_type);
std::expected<std::string, EngineError> validate_graph_edge_type_str(std::string_view edge_type);

// Graph binding key: graph name rule, 1024 bytes, on the key only; primitive,
// branch and space pass through into the target unchecked.
std::expected<GraphBindingTarget, EngineError> validate_graph_binding_key(
    PrimitiveKind primitive, std::optional<std::string> branch, std::string space, std::string key);
std::expected<GraphBindingTarget, EngineError> validate_graph_binding_key_str(
    PrimitiveKind primitive, std::optional<std::string_view> branch, std::string_view space,
    std::string_view key);

// Graph type name (object types, link types, link endpoints): graph name
// rule, 256 bytes; then no leading "_".
std::expected<std::string, EngineError> validate_type_name(std::string name);
std::expected<std::string, EngineError> validate_type_name_str(std::string_view name);

// Graph property name: graph name rule, 256 bytes.
std::expected<void, EngineError> validate_graph_property_name(std::string_view name);

// Link cardinality hint: graph name rule, 256 bytes; then exactly one of
// "one-to-one", "one-to-many", "many-to-one", "many-to-many".
std::expected<void, EngineError> validate_link_cardinality_hint(std::string_view hint);

// Vector collection name: bounded text rule, 256 bytes, empty refused; then no
// leading "_"; then no "/".
std::expected<std::string, EngineError> validate_vector_collection_name(std::string name);
std::expected<std::string, EngineError> validate_vector_collection_name_str(std::string_view name);

// Vector key: bounded text rule, 1024 bytes, empty accepted.
std::expected<std::string, EngineError> validate_vector_key(std::string key);
std::expected<std::string, EngineError> validate_vector_key_str(std::string_view key);

// Vector metadata field of a filter condition: bounded text rule, 1024 bytes,
// empty refused; then no "." and no "/" anywhere.
std::expected<void, EngineError> validate_metadata_field_name(std::string_view field);

// Embedding model: empty; more than 256 bytes; a NUL or LF byte.
std::expected<std::string, EngineError> validate_embedding_model(std::string model);

// Event type: empty or whitespace-only; more than 256 bytes; a NUL byte.
std::expected<std::string, EngineError> validate_event_type(std::string event_type);
std::expected<std::string, EngineError> validate_event_type_str(std::string_view event_type);

// Artifact source id: 1 to 1024 bytes without a NUL byte; one message for
// every refusal.
std::expected<std::string, EngineError> validate_artifact_identity_component(std::string component);

}  // namespace velmor::engine
