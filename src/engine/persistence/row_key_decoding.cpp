/*
 * Takes stored row keys apart into checked components. Most decoders follow one path:
 * strip_row_key_prefix matches the header and product space and hands back the suffix,
 * read_text_component peels length-prefixed texts off its front, each call starting at the rest
 * left by the one before, and the name rules then judge the texts. The pieces are views into the
 * caller's key until a decoder copies them into its result; among the decoders only
 * view_json_row_key returns a view. A failing step ends the decode with its error, and no state is
 * kept between calls.
 */
#include "engine/persistence/row_key_decoding.h"

#include <utility>

#include "engine/persistence/control_keys.h"
#include "engine/persistence/row_key.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/names.h"
#include "engine/validation/utf8_text.h"

namespace velmor::engine {
namespace {

constexpr std::string_view kFieldNotUtf8 = "stored vector row key field is not valid UTF-8";

std::unexpected<EngineError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(row_key_error(code, message));
}

}  // namespace

EngineError row_key_error(std::string_view code, std::string_view message) {
  return EngineError::new_error(code, std::string(message));
}

// The key is laid out as format byte, family tag, two-byte space length, space, suffix. For space
// "ab" the part before the suffix takes 6 bytes, so a 9-byte key yields a 3-byte suffix. The size
// checks must stay ahead of the reads they bound.
std::expected<storage::BytesView, EngineError> strip_row_key_prefix(std::string_view space, storage::BytesView key,
                                                                    RowFamily family, std::string_view code,
                                                                    std::string_view message) {
  if (key.size() <= 3) return fail(code, message);
  if (key[0] != kRowKeyFormat) return fail(code, message);
  if (key[1] != row_family_tag(family)) return fail(code, message);
  // High byte first: 0x01 0x2C gives 300. Two bytes hold at most 65535, so adding 4 below cannot
  // overflow.
  const std::size_t length = (std::size_t(key[2]) << 8) | key[3];
  if (key.size() < 4 + length) return fail(code, message);
  if (length != space.size() || storage::text_of(key.subspan(4, length)) != space) return fail(code, message);
  // A key that ends right after its space is refused here, so the decoders get at least one byte.
  // An empty event or JSON suffix therefore gets the not-valid message, not a more specific one.
  if (key.size() == 4 + length) return fail(code, message);
  return key.subspan(4 + length);
}

// The component is two big-endian length bytes, then that many bytes of text. From 00 03 66 6F 6F
// 00 01 78 it returns "foo" and leaves 00 01 78 as the rest for the next call. Both parts are
// views, so the key must outlive them.
std::expected<TextComponent, EngineError> read_text_component(storage::BytesView bytes, std::string_view code,
                                                              std::string_view missing_message) {
  if (bytes.size() < 2) return fail(code, missing_message);
  const std::size_t length = (std::size_t(bytes[0]) << 8) | bytes[1];
  if (bytes.size() < 2 + length) return fail(code, missing_message);
  const std::string_view text = storage::text_of(bytes.subspan(2, length));
  // Text is checked as it is read, so a component that is not UTF-8 is reported before a shortage
  // or trailing bytes further along the key.
  if (!is_valid_utf8(text)) return fail(code, kFieldNotUtf8);
  return TextComponent{text, bytes.subspan(2 + length)};
}

// The suffix goes to the KV rule as raw bytes: this family has no length header after the space,
// and no UTF-8 check is made here.
std::expected<storage::Bytes, EngineError> decode_kv_row_key(std::string_view space, storage::BytesView key) {
  auto suffix = strip_row_key_prefix(space, key, RowFamily::KvPair, kKvKeyCode,
                                     "stored KV row key is not valid for the selected product space");
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  return validate_kv_key(*suffix);
}

// The id has no length header and runs to the end of the key, so extra bytes cannot be told from
// the id itself. The caller has to keep the key's bytes alive and unchanged while it uses the
// result.
std::expected<std::string_view, EngineError> view_json_row_key(std::string_view space, storage::BytesView key) {
  auto suffix = strip_row_key_prefix(space, key, RowFamily::JsonDocument, kJsonKeyCode,
                                     "stored JSON row key is not valid for the selected product space");
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  const std::string_view id = storage::text_of(*suffix);
  if (!is_valid_utf8(id)) return fail(kJsonKeyCode, "stored JSON row key is not valid UTF-8");
  if (!json_document_id_rule(id)) return fail(kJsonKeyCode, "stored JSON row key is not a valid document id");
  return id;
}

std::expected<std::string, EngineError> decode_json_row_key(std::string_view space, storage::BytesView key) {
  auto id = view_json_row_key(space, key);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::string(*id);
}

// Reads the same length-then-text layout as read_text_component, but inline, which changes what is
// reported: a wrong length has messages of its own, and trailing bytes are found before the name
// is tested for UTF-8.
std::expected<std::string, EngineError> decode_json_index_definition_key(std::string_view space,
                                                                         storage::BytesView key) {
  constexpr std::string_view truncated = "stored JSON index metadata key is truncated";
  auto suffix = strip_row_key_prefix(space, key, RowFamily::JsonIndexDefinition, kJsonIndexKeyCode,
                                     "stored JSON index metadata key is not valid for the selected product space");
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  const storage::BytesView rest = *suffix;
  if (rest.size() < 2) return fail(kJsonIndexKeyCode, truncated);
  const std::size_t length = (std::size_t(rest[0]) << 8) | rest[1];
  // After the header 00 02, one more byte is truncated, two are exact and three leave a trailing
  // byte.
  if (rest.size() < 2 + length) return fail(kJsonIndexKeyCode, truncated);
  if (rest.size() > 2 + length) return fail(kJsonIndexKeyCode, "stored JSON index metadata key has trailing bytes");
  const std::string_view name = storage::text_of(rest.subspan(2, length));
  if (!is_valid_utf8(name)) return fail(kJsonIndexKeyCode, "stored JSON index metadata key is not valid UTF-8");
  if (!json_index_name_rule(name)) {
    return fail(kJsonIndexKeyCode, "stored JSON index metadata key is not a valid index name");
  }
  return std::string(name);
}

// Only the collection has a length header; the vector key is whatever follows it. For the suffix
// 00 02 61 62 78 79 the collection is "ab" and the vector key "xy".
std::expected<VectorRowKeyParts, EngineError> decode_vector_row_key(std::string_view space, storage::BytesView key) {
  auto suffix = strip_row_key_prefix(space, key, RowFamily::VectorRecord, kVectorKeyCode,
                                     "stored vector row key is not valid for the selected product space");
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  auto collection = read_text_component(*suffix, kVectorKeyCode, "stored vector row key is missing a collection name");
  if (!collection) return std::unexpected(std::move(collection.error()));
  // This is empty when the key ends with the collection name; that case is not refused here but
  // left to vector_key_rule.
  const std::string_view vector_key = storage::text_of(collection->rest);
  if (!is_valid_utf8(vector_key)) return fail(kVectorKeyCode, "stored vector row key contains a non-UTF-8 vector key");
  if (!vector_collection_name_rule(collection->text)) {
    return fail(kVectorKeyCode, "stored vector row key contains an invalid collection name");
  }
  if (!vector_key_rule(vector_key)) {
    return fail(kVectorKeyCode, "stored vector row key contains an invalid vector key");
  }
  return VectorRowKeyParts{std::string(collection->text), std::string(vector_key)};
}

std::expected<std::string, EngineError> decode_vector_collection_row_key(std::string_view space,
                                                                         storage::BytesView key) {
  constexpr std::string_view code = kVectorCollectionKeyCode;
  auto suffix = strip_row_key_prefix(space, key, RowFamily::VectorCollection, code,
                                     "stored vector collection row key is not valid for the selected product space");
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  auto collection = read_text_component(*suffix, code, "stored vector collection row key is truncated");
  if (!collection) return std::unexpected(std::move(collection.error()));
  if (!collection->rest.empty()) return fail(code, "stored vector collection row key has trailing bytes");
  if (!vector_collection_name_rule(collection->text)) {
    return fail(code, "stored vector collection row key contains an invalid collection name");
  }
  return std::string(collection->text);
}

std::expected<std::uint64_t, EngineError> decode_event_row_key(std::string_view space, storage::BytesView key) {
  auto suffix = strip_row_key_prefix(space, key, RowFamily::Event, kEventKeyCode,
                                     "stored event row key is not valid for the selected product space");
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  if (suffix->size() != 8) return fail(kEventKeyCode, "stored event row key has an invalid sequence length");
  std::uint64_t sequence = 0;
  // Each step moves the earlier bytes up and puts the next one at the bottom, so six zero bytes
  // followed by 01 02 give 258. The length check above matters here: a ninth byte would push the
  // first out of the 64 bits.
  for (std::uint8_t b : *suffix) sequence = (sequence << 8) | b;
  return sequence;
}

namespace {

// The messages that differ between the families with a single graph name, one for each failing
// step. A name that is not UTF-8 has no entry, because read_text_component reports it with its
// shared message.
struct SingleGraphNameMessages {
  std::string_view not_valid;
  std::string_view missing;
  std::string_view trailing;
  std::string_view invalid;
};

// The values are matched to fields by position and all have the same type, so a swapped pair would
// still compile and only show up as a misleading error.
constexpr SingleGraphNameMessages kGraphMetadataMessages{
    "stored graph metadata row key is not valid for the selected product space",
    "stored graph metadata row key is missing a graph name", "stored graph metadata row key has trailing bytes",
    "stored graph metadata row key contains an invalid graph name"};
constexpr SingleGraphNameMessages kGraphOntologyMessages{
    "stored graph ontology row key is not valid for the selected product space",
    "stored graph ontology row key is missing a graph name", "stored graph ontology row key has trailing bytes",
    "stored graph ontology row key contains an invalid graph name"};

// g and y: one graph name component.
std::expected<std::string, EngineError> decode_single_graph_name(std::string_view space, storage::BytesView key,
                                                                 RowFamily family,
                                                                 const SingleGraphNameMessages& messages) {
  // Both families report under kGraphKeyCode, so the message is what separates a metadata failure
  // from an ontology one.
  auto suffix = strip_row_key_prefix(space, key, family, kGraphKeyCode, messages.not_valid);
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  auto graph = read_text_component(*suffix, kGraphKeyCode, messages.missing);
  if (!graph) return std::unexpected(std::move(graph.error()));
  if (!graph->rest.empty()) return fail(kGraphKeyCode, messages.trailing);
  if (!graph_name_rule(graph->text)) return fail(kGraphKeyCode, messages.invalid);
  return std::string(graph->text);
}

}  // namespace

std::expected<std::string, EngineError> decode_graph_metadata_row_key(std::string_view space, storage::BytesView key) {
  return decode_single_graph_name(space, key, RowFamily::GraphMetadata, kGraphMetadataMessages);
}

std::expected<std::string, EngineError> decode_graph_ontology_row_key(std::string_view space, storage::BytesView key) {
  return decode_single_graph_name(space, key, RowFamily::GraphOntology, kGraphOntologyMessages);
}

// The suffix 00 01 67 00 02 6E 31 gives graph "g" and node "n1". A cut-off node id is reported
// even if the graph name breaks its rule, since the rules wait until the whole key has been read.
std::expected<GraphNodeKeyParts, EngineError> decode_graph_node_row_key(std::string_view space,
                                                                        storage::BytesView key) {
  constexpr std::string_view code = kGraphNodeKeyCode;
  auto suffix = strip_row_key_prefix(space, key, RowFamily::GraphNode, code,
                                     "stored graph node row key is not valid for the selected product space");
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  auto graph = read_text_component(*suffix, code, "stored graph node row key is missing a graph name");
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto node = read_text_component(graph->rest, code, "stored graph node row key is missing a node id");
  if (!node) return std::unexpected(std::move(node.error()));
  if (!node->rest.empty()) return fail(code, "stored graph node row key has trailing bytes");
  if (!graph_name_rule(graph->text)) {
    return fail(code, "stored graph node row key contains an invalid graph name");
  }
  if (!node_id_rule(node->text)) {
    return fail(code, "stored graph node row key contains an invalid node id");
  }
  return GraphNodeKeyParts{std::string(graph->text), std::string(node->text)};
}

// One layout serves both edge families, with the edge type between the two nodes. The caller must
// pass a family, code and message that belong together, as they are not compared here. Apart from
// the not-valid message the texts are the same for both families, so the code tells them apart.
std::expected<GraphEdgeKeyParts, EngineError> decode_graph_edge_row_key(std::string_view space,
                                                                        storage::BytesView key, RowFamily family,
                                                                        std::string_view code,
                                                                        std::string_view not_valid_message) {
  // Used for both nodes, so the error does not tell which of the two was cut off.
  constexpr std::string_view missing_node = "stored graph edge row key is missing a node id";
  auto suffix = strip_row_key_prefix(space, key, family, code, not_valid_message);
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  auto graph = read_text_component(*suffix, code, "stored graph edge row key is missing a graph");
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto first = read_text_component(graph->rest, code, missing_node);
  if (!first) return std::unexpected(std::move(first.error()));
  auto edge_type = read_text_component(first->rest, code, "stored graph edge row key is missing an edge type");
  if (!edge_type) return std::unexpected(std::move(edge_type.error()));
  auto second = read_text_component(edge_type->rest, code, missing_node);
  if (!second) return std::unexpected(std::move(second.error()));
  if (!second->rest.empty()) return fail(code, "stored graph edge row key has trailing bytes");
  if (!graph_name_rule(graph->text)) {
    return fail(code, "stored graph edge key contains an invalid graph name");
  }
  if (!node_id_rule(first->text)) {
    return fail(code, "stored graph edge key contains an invalid node id");
  }
  if (!graph_edge_type_rule(edge_type->text)) {
    return fail(code, "stored graph edge key contains an invalid edge type");
  }
  if (!node_id_rule(second->text)) {
    return fail(code, "stored graph edge key contains an invalid node id");
  }
  return GraphEdgeKeyParts{std::string(graph->text), std::string(first->text), std::string(edge_type->text),
                           std::string(second->text)};
}

// The object type stands before the node id, so in byte-wise key order the entries of one graph
// and type lie next to each other. Swapping the two reads would hand each text to the other's
// rule.
std::expected<GraphTypeIndexKeyParts, EngineError> decode_graph_type_index_row_key(std::string_view space,
                                                                                   storage::BytesView key) {
  constexpr std::string_view code = kGraphTypeIndexKeyCode;
  auto suffix = strip_row_key_prefix(space, key, RowFamily::GraphTypeIndex, code,
                                     "stored graph type index row key is not valid for the selected product space");
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  auto graph = read_text_component(*suffix, code, "stored graph type index row key is missing a graph name");
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto object_type = read_text_component(graph->rest, code, "stored graph type index row key is missing an object type");
  if (!object_type) return std::unexpected(std::move(object_type.error()));
  auto node = read_text_component(object_type->rest, code, "stored graph type index row key is missing a node id");
  if (!node) return std::unexpected(std::move(node.error()));
  if (!node->rest.empty()) return fail(code, "stored graph type index row key has trailing bytes");
  if (!graph_name_rule(graph->text)) {
    return fail(code, "stored graph type index row key contains an invalid graph name");
  }
  if (!type_name_rule(object_type->text)) {
    return fail(code, "stored graph type index row key contains an invalid object type");
  }
  if (!node_id_rule(node->text)) {
    return fail(code, "stored graph type index row key contains an invalid node id");
  }
  return GraphTypeIndexKeyParts{std::string(graph->text), std::string(object_type->text), std::string(node->text)};
}

// Holds six components: kind, branch, bound space, bound key, graph, node. The first four form the
// target and are judged before the graph is read; the graph and node rules wait for the
// trailing-bytes check. So an invalid branch hides trailing bytes, while trailing bytes hide an
// invalid graph name.
std::expected<GraphBindingKeyParts, EngineError> decode_graph_binding_row_key(std::string_view space,
                                                                              storage::BytesView key) {
  constexpr std::string_view code = kGraphBindingKeyCode;
  auto suffix = strip_row_key_prefix(space, key, RowFamily::GraphBinding, code,
                                     "stored graph binding row key is not valid for the selected product space");
  if (!suffix) return std::unexpected(std::move(suffix.error()));

  auto kind_text = read_text_component(*suffix, code, "stored graph binding row key is missing primitive kind");
  if (!kind_text) return std::unexpected(std::move(kind_text.error()));
  // The kind is stored as text and has to map to a known value at this point, because the target
  // check below dereferences it without another test.
  const auto kind = primitive_kind_from_text(kind_text->text);
  if (!kind) return fail(code, "stored graph binding row key contains an unknown primitive kind");

  auto branch = read_text_component(kind_text->rest, code, "stored graph binding row key is missing branch");
  if (!branch) return std::unexpected(std::move(branch.error()));
  // An empty branch component means that no branch is bound: this stays nullopt and the branch
  // rule is skipped. A component that is cut off is different and has already failed above.
  std::optional<std::string_view> bound_branch;
  if (!branch->text.empty()) {
    if (!validate_branch_name(branch->text)) {
      return fail(code, "stored graph binding row key contains an invalid branch");
    }
    bound_branch = branch->text;
  }

  auto bound_space = read_text_component(branch->rest, code, "stored graph binding row key is missing bound space");
  if (!bound_space) return std::unexpected(std::move(bound_space.error()));
  if (!validate_product_space(bound_space->text)) {
    return fail(code, "stored graph binding row key contains an invalid bound space");
  }

  auto bound_key = read_text_component(bound_space->rest, code, "stored graph binding row key is missing bound key");
  if (!bound_key) return std::unexpected(std::move(bound_key.error()));
  // The bound key was read as a text component, so one that is not UTF-8 has already failed before
  // this check sees it.
  auto target = validate_graph_binding_key_str(*kind, bound_branch, bound_space->text, bound_key->text);
  if (!target) return fail(code, "stored graph binding row key contains an invalid target");

  auto graph = read_text_component(bound_key->rest, code, "stored graph binding row key is missing a graph name");
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto node = read_text_component(graph->rest, code, "stored graph binding row key is missing a node id");
  if (!node) return std::unexpected(std::move(node.error()));
  if (!node->rest.empty()) return fail(code, "stored graph binding row key has trailing bytes");
  if (!graph_name_rule(graph->text)) {
    return fail(code, "stored graph binding row key contains an invalid graph name");
  }
  if (!node_id_rule(node->text)) {
    return fail(code, "stored graph binding row key contains an invalid node id");
  }
  return GraphBindingKeyParts{std::move(*target), std::string(graph->text), std::string(node->text)};
}

// This key has no family tag and no expected space to compare with: it starts with a constant
// prefix, and the product space is itself a component that is read out and returned. That is why
// the space goes through validate_product_space and strip_row_key_prefix is not used.
std::expected<VectorIndexManifestKeyParts, EngineError> decode_vector_index_manifest_key(storage::BytesView key) {
  constexpr std::string_view code = kVectorIndexManifestKeyCode;
  if (key.size() < kVectorIndexManifestKeyPrefix.size() ||
      storage::text_of(key.first(kVectorIndexManifestKeyPrefix.size())) != kVectorIndexManifestKeyPrefix) {
    return fail(code, "stored vector index manifest key has an invalid prefix");
  }
  auto space = read_text_component(key.subspan(kVectorIndexManifestKeyPrefix.size()), code,
                                   "stored vector index manifest key is missing a product space");
  if (!space) return std::unexpected(std::move(space.error()));
  auto collection = read_text_component(space->rest, code, "stored vector index manifest key is missing a collection name");
  if (!collection) return std::unexpected(std::move(collection.error()));
  if (!collection->rest.empty()) return fail(code, "stored vector index manifest key has trailing bytes");
  if (!validate_product_space(space->text)) {
    return fail(code, "stored vector index manifest key contains an invalid product space");
  }
  if (!vector_collection_name_rule(collection->text)) {
    return fail(code, "stored vector index manifest key contains an invalid collection name");
  }
  return VectorIndexManifestKeyParts{std::string(space->text), std::string(collection->text)};
}

}  // namespace velmor::engine
