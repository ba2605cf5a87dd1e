/*
 * Builds row keys and scan prefixes by appending to one byte buffer. The builders start with
 * start_row_key, directly or through a helper, and then add length-prefixed components and, for
 * some families, a raw tail at the end. A prefix builder passes the leading components of its full
 * key in the same order, which is what makes its result a byte prefix of those keys. The order of
 * the appends therefore has to change in neither without the other, while the computed sizes serve
 * only to reserve memory.
 */
#include "engine/persistence/row_key.h"

#include <initializer_list>
#include <string>

#include "core/panic.h"
#include "engine/persistence/key_components.h"

namespace velmor::engine {
namespace {

constexpr std::string_view kRowKeySpaceInvariant = "validated product space length";
constexpr std::string_view kIndexNameInvariant = "validated JSON index name length";
// One text serves every graph, vector, event type and binding component.
constexpr std::string_view kFieldInvariant = "validated vector key field length";

// The family prefix of the space, with room reserved for `extra` more bytes.
RowKey start_row_key(RowFamily family, std::string_view space, std::size_t extra) {
  // The space is written here without append_text_component, so its length needs its own check
  // before the cast to 16 bits.
  if (space.size() > kMaxTextComponentBytes) panic(std::string(kRowKeySpaceInvariant));
  RowKey key;
  // The 4 covers the format byte, the tag and the two length bytes. A KvPair key for space "ab"
  // starts 01 6B 00 02 61 62.
  key.reserve(4 + space.size() + extra);
  key.push_back(kRowKeyFormat);
  key.push_back(row_family_tag(family));
  append_u16_be(key, static_cast<std::uint16_t>(space.size()));
  append_raw(key, space);
  return key;
}

// Counts two length bytes for each component: "g1" and "n" need 4 + 3 = 7 bytes.
std::size_t components_size(std::initializer_list<std::string_view> components) {
  std::size_t size = 0;
  for (auto c : components) size += text_component_size(c);
  return size;
}

// Family prefix followed by text components.
RowKey text_components_key(RowFamily family, std::string_view space,
                           std::initializer_list<std::string_view> components) {
  RowKey key = start_row_key(family, space, components_size(components));
  // The list order is the key order, so a call with fewer leading components gives a prefix of the
  // longer key.
  for (auto c : components) append_text_component(key, c, kFieldInvariant);
  return key;
}

}  // namespace

RowKey build_row_key(RowFamily family, std::string_view space, storage::BytesView suffix) {
  RowKey key = start_row_key(family, space, suffix.size());
  // The suffix gets no length, so nothing could be appended after it and still be told apart.
  append_raw(key, suffix);
  return key;
}

RowKey build_row_key(RowFamily family, std::string_view space, std::string_view suffix) {
  return build_row_key(family, space, storage::view_of(suffix));
}

RowKey json_index_key(RowFamily family, std::string_view space, std::string_view index_name,
                      storage::BytesView tail) {
  RowKey key = start_row_key(family, space, text_component_size(index_name) + tail.size());
  append_text_component(key, index_name, kIndexNameInvariant);
  append_raw(key, tail);
  return key;
}

RowKey json_index_entry_key(std::string_view space, std::string_view index_name, storage::BytesView value_bytes,
                            std::string_view document_id) {
  RowKey key = start_row_key(RowFamily::JsonIndexEntry, space,
                             text_component_size(index_name) + value_bytes.size() + 1 + document_id.size());
  append_text_component(key, index_name, kIndexNameInvariant);
  append_raw(key, value_bytes);
  // Without this byte, value "x" with document "yz" and value "xy" with document "z" would give
  // the same key. The + 1 in the reserved size accounts for it.
  key.push_back(kJsonIndexValueTerminator);
  append_raw(key, document_id);
  return key;
}

void write_binding_target_components(storage::Bytes& buffer, const GraphBindingTarget& target) {
  append_text_component(buffer, primitive_kind_text(target.primitive), kFieldInvariant);
  // A missing branch still writes a component of length zero, two zero bytes, so the space and the
  // key keep their places as third and fourth component.
  append_text_component(buffer, target.branch ? std::string_view(*target.branch) : std::string_view(),
                        kFieldInvariant);
  append_text_component(buffer, target.space, kFieldInvariant);
  append_text_component(buffer, target.key, kFieldInvariant);
}

RowKey graph_binding_row_key(std::string_view space, const GraphBindingTarget& target, std::string_view graph,
                             std::string_view node_id) {
  // Lists the same four texts as write_binding_target_components, but only to reserve memory; the
  // bytes come from that function.
  const std::size_t target_size =
      components_size({primitive_kind_text(target.primitive), target.branch ? *target.branch : std::string_view(),
                       target.space, target.key});
  RowKey key = start_row_key(RowFamily::GraphBinding, space, target_size + components_size({graph, node_id}));
  // The target goes first, so all bindings of one target in a space are adjacent and share a
  // prefix, whatever graph or node they name.
  write_binding_target_components(key, target);
  append_text_component(key, graph, kFieldInvariant);
  append_text_component(key, node_id, kFieldInvariant);
  return key;
}

RowKey graph_edge_key_with_tag(RowFamily family, std::string_view space, std::string_view first,
                               std::string_view second, std::string_view third, std::string_view fourth) {
  return text_components_key(family, space, {first, second, third, fourth});
}

// Together with the reverse key this stores an edge under either end. An edge from "a" to "b" of
// type "knows" has a, knows, b after the graph here and b, knows, a there, so a prefix scan can
// start from the source or from the target.
RowKey graph_out_edge_row_key(std::string_view space, std::string_view graph, std::string_view source,
                              std::string_view edge_type, std::string_view target) {
  return graph_edge_key_with_tag(RowFamily::GraphOutEdge, space, graph, source, edge_type, target);
}

RowKey graph_reverse_edge_row_key(std::string_view space, std::string_view graph, std::string_view target,
                                  std::string_view edge_type, std::string_view source) {
  return graph_edge_key_with_tag(RowFamily::GraphReverseEdge, space, graph, target, edge_type, source);
}

RowKey vector_row_key(std::string_view space, std::string_view collection, std::string_view vector_key) {
  RowKey key = start_row_key(RowFamily::VectorRecord, space, text_component_size(collection) + vector_key.size());
  append_text_component(key, collection, kFieldInvariant);
  // The vector key is a raw tail, so within a collection the rows sort by plain byte order: "aa"
  // comes before "b", unlike in a text component.
  append_raw(key, vector_key);
  return key;
}

// The length bytes end the match at the exact name: the prefix for "c" holds 00 01 63 and does not
// match the rows of "cd", which hold 00 02 63 64.
RowKey vector_rows_prefix(std::string_view space, std::string_view collection) {
  return text_components_key(RowFamily::VectorRecord, space, {collection});
}

// Has the same components as vector_rows_prefix but another tag, and is a complete key, not a scan
// prefix.
RowKey vector_collection_row_key(std::string_view space, std::string_view collection) {
  return text_components_key(RowFamily::VectorCollection, space, {collection});
}

RowKey event_type_index_key(std::string_view space, std::string_view event_type, std::uint64_t sequence) {
  RowKey key = start_row_key(RowFamily::EventTypeIndex, space, text_component_size(event_type) + 8);
  append_text_component(key, event_type, kFieldInvariant);
  // The 8 big-endian bytes make byte order equal numeric order within one event type: 255 ends in
  // 00 FF and sorts before 256, which ends in 01 00.
  append_u64_be(key, sequence);
  return key;
}

RowKey graph_metadata_row_key(std::string_view space, std::string_view graph) {
  return text_components_key(RowFamily::GraphMetadata, space, {graph});
}

// Differs from the metadata key of the same graph in the tag byte alone.
RowKey graph_ontology_row_key(std::string_view space, std::string_view graph) {
  return text_components_key(RowFamily::GraphOntology, space, {graph});
}

// The node id carries its length, so nodes of a graph sort by id length first: "b" before "aa".
RowKey graph_node_row_key(std::string_view space, std::string_view graph, std::string_view node_id) {
  return text_components_key(RowFamily::GraphNode, space, {graph, node_id});
}

RowKey graph_node_prefix(std::string_view space, std::string_view graph) {
  return text_components_key(RowFamily::GraphNode, space, {graph});
}

RowKey graph_out_edge_prefix(std::string_view space, std::string_view graph) {
  return text_components_key(RowFamily::GraphOutEdge, space, {graph});
}

// Narrows the graph prefix to one source node; adding the edge type narrows it further.
RowKey graph_out_edge_node_prefix(std::string_view space, std::string_view graph, std::string_view node) {
  return text_components_key(RowFamily::GraphOutEdge, space, {graph, node});
}

RowKey graph_out_edge_type_prefix(std::string_view space, std::string_view graph, std::string_view node,
                                  std::string_view edge_type) {
  return text_components_key(RowFamily::GraphOutEdge, space, {graph, node, edge_type});
}

RowKey graph_reverse_edge_prefix(std::string_view space, std::string_view graph) {
  return text_components_key(RowFamily::GraphReverseEdge, space, {graph});
}

// The node here is the target of the edges, because the reverse key puts the target right after
// the graph.
RowKey graph_reverse_edge_node_prefix(std::string_view space, std::string_view graph, std::string_view node) {
  return text_components_key(RowFamily::GraphReverseEdge, space, {graph, node});
}

RowKey graph_reverse_edge_type_prefix(std::string_view space, std::string_view graph, std::string_view node,
                                      std::string_view edge_type) {
  return text_components_key(RowFamily::GraphReverseEdge, space, {graph, node, edge_type});
}

// The object type precedes the node id, so the nodes of one type are adjacent. Finding a node
// without knowing its type takes a scan over the graph's whole prefix.
RowKey graph_type_index_row_key(std::string_view space, std::string_view graph, std::string_view object_type,
                                std::string_view node_id) {
  return text_components_key(RowFamily::GraphTypeIndex, space, {graph, object_type, node_id});
}

RowKey graph_type_index_prefix(std::string_view space, std::string_view graph) {
  return text_components_key(RowFamily::GraphTypeIndex, space, {graph});
}

// Matches the exact type only: "Person" has length 6, so entries of "Persons" with length 7 fall
// outside.
RowKey graph_type_index_type_prefix(std::string_view space, std::string_view graph, std::string_view object_type) {
  return text_components_key(RowFamily::GraphTypeIndex, space, {graph, object_type});
}

}  // namespace velmor::engine
