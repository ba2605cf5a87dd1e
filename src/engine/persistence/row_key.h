#pragma once
// The key of every data row of the engine:
//
//   0x01 | family tag (1 byte) | space length (u16 BE) | space | family suffix
//
// The suffix components of each family are fixed below. Within one storage
// space storage returns rows in ascending byte order of their keys, so rows of
// a family sort by space, then component by component (a text component first
// by its length, then by its bytes). These layouts are stored data: every byte
// is binding.
//
// Text arguments must already have passed their rule (names.h,
// name_rules.h). Raw tails (kv keys, JSON document ids, vector keys) carry no
// length and no limit here.

#include <cstdint>
#include <string_view>

#include "engine/persistence/engine_storage_space.h"
#include "engine/validation/graph_binding_target.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

using RowKey = storage::Bytes;

inline constexpr std::uint8_t kRowKeyFormat = 0x01;
// Suffix of the one event log metadata row of a space.
inline constexpr std::string_view kEventMetadataSuffix = "meta";
// Separates the indexed value from the document id in a JSON index entry.
inline constexpr std::uint8_t kJsonIndexValueTerminator = 0xFF;

// 0x01, tag, space length, space, suffix. With an empty suffix this is the
// family prefix of the space. The k, j, e and E keys are built directly with
// it: the kv key, the document id, sequence_bytes(sequence) or "meta".
RowKey build_row_key(RowFamily family, std::string_view space, storage::BytesView suffix = {});
RowKey build_row_key(RowFamily family, std::string_view space, std::string_view suffix);

// Family prefix of the space, then the index name as a text component, then
// the tail unchanged. With `m` and an empty tail: the index definition key;
// with `i` and an empty tail: the prefix of every entry of the index.
RowKey json_index_key(RowFamily family, std::string_view space, std::string_view index_name,
                      storage::BytesView tail = {});

// json_index_key(i, space, index name, value bytes, 0xFF, document id). All
// entries of one index and one value share the prefix that ends with 0xFF.
RowKey json_index_entry_key(std::string_view space, std::string_view index_name, storage::BytesView value_bytes,
                            std::string_view document_id);

// The four text components of a binding target: the primitive kind text, the
// branch (an empty component without branch), the space and the key.
void write_binding_target_components(storage::Bytes& buffer, const GraphBindingTarget& target);

// b: binding target components, graph, node id.
RowKey graph_binding_row_key(std::string_view space, const GraphBindingTarget& target, std::string_view graph,
                             std::string_view node_id);

// Four text components after the space.
RowKey graph_edge_key_with_tag(RowFamily family, std::string_view space, std::string_view first,
                               std::string_view second, std::string_view third, std::string_view fourth);
// o: graph, source, edge type, target.
RowKey graph_out_edge_row_key(std::string_view space, std::string_view graph, std::string_view source,
                              std::string_view edge_type, std::string_view target);
// r: graph, target, edge type, source.
RowKey graph_reverse_edge_row_key(std::string_view space, std::string_view graph, std::string_view target,
                                  std::string_view edge_type, std::string_view source);

// v: collection, vector key (raw tail).
RowKey vector_row_key(std::string_view space, std::string_view collection, std::string_view vector_key);
// v: collection.
RowKey vector_rows_prefix(std::string_view space, std::string_view collection);
// c: collection.
RowKey vector_collection_row_key(std::string_view space, std::string_view collection);
// t: event type, sequence.
RowKey event_type_index_key(std::string_view space, std::string_view event_type, std::uint64_t sequence);

// g: graph.
RowKey graph_metadata_row_key(std::string_view space, std::string_view graph);
// y: graph.
RowKey graph_ontology_row_key(std::string_view space, std::string_view graph);
// n: graph, node id.
RowKey graph_node_row_key(std::string_view space, std::string_view graph, std::string_view node_id);
// n: graph.
RowKey graph_node_prefix(std::string_view space, std::string_view graph);
// o: graph / graph, node / graph, node, edge type.
RowKey graph_out_edge_prefix(std::string_view space, std::string_view graph);
RowKey graph_out_edge_node_prefix(std::string_view space, std::string_view graph, std::string_view node);
RowKey graph_out_edge_type_prefix(std::string_view space, std::string_view graph, std::string_view node,
                                  std::string_view edge_type);
// r: graph / graph, node / graph, node, edge type.
RowKey graph_reverse_edge_prefix(std::string_view space, std::string_view graph);
RowKey graph_reverse_edge_node_prefix(std::string_view space, std::string_view graph, std::string_view node);
RowKey graph_reverse_edge_type_prefix(std::string_view space, std::string_view graph, std::string_view node,
                                      std::string_view edge_type);
// T: graph, object type, node id / graph / graph, object type.
RowKey graph_type_index_row_key(std::string_view space, std::string_view graph, std::string_view object_type,
                                std::string_view node_id);
RowKey graph_type_index_prefix(std::string_view space, std::string_view graph);
RowKey graph_type_index_type_prefix(std::string_view space, std::string_view graph, std::string_view object_type);

}  // namespace velmor::engine
