#pragma once
// The node listing as an export reads it: each node's properties as the text
// the file holds, copied as stored when the row already holds them in that
// form, so that no tree is built for them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/function_ref.h"
#include "engine/data/graph/graph_service.h"

namespace velmor::engine {

// A listed node with its properties as text: compact, members in key order
// (as json::write_value writes them sorted), none without properties. The
// entry's data holds its binding and type, never its properties.
struct GraphNodeTextEntry {
  GraphNodeEntry node;
  std::optional<std::string> properties_text;
};

struct GraphNodeTextPage {
  std::vector<GraphNodeTextEntry> nodes;
  std::optional<std::string> next_cursor;
  bool has_more = false;
};

// The page list_graph_nodes gives, with the same checks and errors, each
// node's properties as text.
std::expected<GraphNodeTextPage, EngineError> list_graph_node_texts(const DataScope& scope, std::string_view graph,
                                                                    std::optional<std::string_view> prefix,
                                                                    std::optional<std::string_view> cursor,
                                                                    std::uint64_t limit, AsOfPoint at);

// A node of the whole-graph listing below: views that live only during the
// call. A node read in full (one with a binding or a type, or properties
// stored in another spelling) comes with its entry, whose data holds its
// binding and type, never its properties.
struct GraphNodeTextView {
  std::string_view graph;
  std::string_view node_id;
  std::optional<std::string_view> properties_text;
  const GraphNodeEntry* entry = nullptr;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
};

// Every node of the graph at `at`, as list_graph_node_texts pages list them
// from the first page to the last (ids in byte order), read by one scan of
// the node rows: a row in the writer's plain form is read from its bytes.
// False, with none visited, when a row does not read: the pages then give
// the answer or the error.
std::expected<bool, EngineError> visit_graph_node_texts(const DataScope& scope, std::string_view graph, AsOfPoint at,
                                                        FunctionRef<void(const GraphNodeTextView&)> visit);

}  // namespace velmor::engine
