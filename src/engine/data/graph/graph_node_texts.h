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

}  // namespace velmor::engine
