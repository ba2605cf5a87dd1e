#pragma once
// Taking stored row keys apart again. Before a key's components are used the
// engine checks that the key belongs to the family and product space it was
// read for, reads its components and applies their rules. A key that does not
// match is damaged data: every failure here is an EngineError of class
// data_loss with the family's code and a fixed message, never an
// invalid-argument error, and no message quotes the stored bytes. A rule's own
// error is dropped whole and replaced by the family's message.
//
// Each decoder reads every component and makes its trailing-bytes check before
// any rule runs, so a key with trailing bytes reports the trailing bytes even
// when a component is also invalid.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/error/engine_error.h"
#include "engine/persistence/engine_storage_space.h"
#include "engine/validation/graph_binding_target.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

// Family codes.
inline constexpr std::string_view kKvKeyCode = "data_loss.engine.kv_key";
inline constexpr std::string_view kJsonKeyCode = "data_loss.engine.json_key";
inline constexpr std::string_view kJsonIndexKeyCode = "data_loss.engine.json_index_key";
inline constexpr std::string_view kJsonIndexCode = "data_loss.engine.json_index";
inline constexpr std::string_view kVectorKeyCode = "data_loss.engine.vector_key";
inline constexpr std::string_view kVectorCollectionKeyCode = "data_loss.engine.vector_collection_key";
inline constexpr std::string_view kEventKeyCode = "data_loss.engine.event_key";
inline constexpr std::string_view kGraphKeyCode = "data_loss.engine.graph_key";
inline constexpr std::string_view kGraphNodeKeyCode = "data_loss.engine.graph_node_key";
inline constexpr std::string_view kGraphEdgeKeyCode = "data_loss.engine.graph_edge_key";
inline constexpr std::string_view kGraphReverseEdgeKeyCode = "data_loss.engine.graph_reverse_edge_key";
inline constexpr std::string_view kGraphBindingKeyCode = "data_loss.engine.graph_binding_key";
inline constexpr std::string_view kGraphTypeIndexKeyCode = "data_loss.engine.graph_type_index_key";
inline constexpr std::string_view kVectorIndexManifestKeyCode = "data_loss.engine.vector_index_manifest_key";

// The not-valid messages the two edge families pass to decode_graph_edge_row_key.
inline constexpr std::string_view kGraphEdgeKeyNotValid =
    "stored graph edge row key is not valid for the selected product space";
inline constexpr std::string_view kGraphReverseEdgeKeyNotValid =
    "stored graph reverse edge row key is not valid for the selected product space";

// The error (code, message) without details, hints or source.
EngineError row_key_error(std::string_view code, std::string_view message);

// The suffix of a key of the given family and space. Passes when the key has
// more than 3 bytes, begins with 0x01 and the tag, its u16 space length fits
// the key, the space equals `space`, and at least one byte follows; any other
// key gives (code, message).
std::expected<storage::BytesView, EngineError> strip_row_key_prefix(std::string_view space, storage::BytesView key,
                                                                    RowFamily family, std::string_view code,
                                                                    std::string_view message);

struct TextComponent {
  std::string_view text;    // views the key bytes
  storage::BytesView rest;  // the bytes after the component
};

// One text component from the front: too short for its header or its length
// gives (code, missing message); bytes that are not UTF-8 give (code, "stored
// vector row key field is not valid UTF-8"), the one message for every family.
// An empty component is a valid empty text.
std::expected<TextComponent, EngineError> read_text_component(storage::BytesView bytes, std::string_view code,
                                                              std::string_view missing_message);

struct VectorRowKeyParts {
  std::string collection;
  std::string vector_key;
  friend bool operator==(const VectorRowKeyParts&, const VectorRowKeyParts&) = default;
};

struct GraphNodeKeyParts {
  std::string graph;
  std::string node_id;
  friend bool operator==(const GraphNodeKeyParts&, const GraphNodeKeyParts&) = default;
};

// In key order: for `o` the first node is the source and the second the
// target; for `r` the reverse.
struct GraphEdgeKeyParts {
  std::string graph;
  std::string first_node;
  std::string edge_type;
  std::string second_node;
  friend bool operator==(const GraphEdgeKeyParts&, const GraphEdgeKeyParts&) = default;
};

struct GraphTypeIndexKeyParts {
  std::string graph;
  std::string object_type;
  std::string node_id;
  friend bool operator==(const GraphTypeIndexKeyParts&, const GraphTypeIndexKeyParts&) = default;
};

struct GraphBindingKeyParts {
  GraphBindingTarget target;
  std::string graph;
  std::string node_id;
  friend bool operator==(const GraphBindingKeyParts&, const GraphBindingKeyParts&) = default;
};

struct VectorIndexManifestKeyParts {
  std::string space;
  std::string collection;
  friend bool operator==(const VectorIndexManifestKeyParts&, const VectorIndexManifestKeyParts&) = default;
};

// k: the prefix check, then the KV key rule (whose error passes unchanged).
std::expected<storage::Bytes, EngineError> decode_kv_row_key(std::string_view space, storage::BytesView key);
// j: the whole suffix is the document id (UTF-8, then the document id rule).
std::expected<std::string, EngineError> decode_json_row_key(std::string_view space, storage::BytesView key);
// The same id as a view of `key`'s bytes.
std::expected<std::string_view, EngineError> view_json_row_key(std::string_view space, storage::BytesView key);
// m: the index name of an index definition key (UTF-8, then the index name rule).
std::expected<std::string, EngineError> decode_json_index_definition_key(std::string_view space,
                                                                         storage::BytesView key);
// v: collection name, then the vector key as the raw rest (no trailing check).
std::expected<VectorRowKeyParts, EngineError> decode_vector_row_key(std::string_view space, storage::BytesView key);
// c: collection name.
std::expected<std::string, EngineError> decode_vector_collection_row_key(std::string_view space,
                                                                         storage::BytesView key);
// e: exactly 8 bytes after the space, the big-endian sequence.
std::expected<std::uint64_t, EngineError> decode_event_row_key(std::string_view space, storage::BytesView key);
// g: graph name.
std::expected<std::string, EngineError> decode_graph_metadata_row_key(std::string_view space, storage::BytesView key);
// y: graph name.
std::expected<std::string, EngineError> decode_graph_ontology_row_key(std::string_view space, storage::BytesView key);
// n: graph name, node id.
std::expected<GraphNodeKeyParts, EngineError> decode_graph_node_row_key(std::string_view space,
                                                                        storage::BytesView key);
// o or r: the caller passes the family, its code and its not-valid message;
// every error of the call carries that code.
std::expected<GraphEdgeKeyParts, EngineError> decode_graph_edge_row_key(std::string_view space,
                                                                        storage::BytesView key, RowFamily family,
                                                                        std::string_view code,
                                                                        std::string_view not_valid_message);
// T: graph name, object type, node id.
std::expected<GraphTypeIndexKeyParts, EngineError> decode_graph_type_index_row_key(std::string_view space,
                                                                                   storage::BytesView key);
// b: binding target, graph name, node id (reads and rules interleave).
std::expected<GraphBindingKeyParts, EngineError> decode_graph_binding_row_key(std::string_view space,
                                                                              storage::BytesView key);
// The vector index manifest control key: product space and collection name.
std::expected<VectorIndexManifestKeyParts, EngineError> decode_vector_index_manifest_key(storage::BytesView key);

}  // namespace velmor::engine
