#pragma once
// The node and edge files of a graph import: their columns, cells and rows.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/json/value.h"
#include "engine/data/graph/graph_service.h"
#include "executor/command/records/graph_records.h"
#include "executor/errors/executor_error.h"
#include "executor/io/arrow_input.h"

namespace velmor::executor::io {

// The first column named `name`, or "graph import file is missing the `{}`
// column".
std::expected<int, ExecutorError> require_graph_column(const arrow::Schema& schema, std::string_view name);

// A Utf8 cell that must not be null.
std::expected<std::string, ExecutorError> graph_id_cell(const arrow::Array& array, int column, std::int64_t row);

// A Float64 cell; a null cell leaves the weight absent.
std::expected<std::optional<double>, ExecutorError> graph_weight_cell(const arrow::Array& array, int column,
                                                                      std::int64_t row);

// The text of a Utf8 cell of `array` (the batch's array at `column`), a view
// into the array; none without a column or for a null cell.
std::expected<std::optional<std::string_view>, ExecutorError> graph_json_text_cell(const arrow::Array* array,
                                                                                   std::optional<int> column,
                                                                                   std::int64_t row);

std::expected<std::optional<json::Value>, ExecutorError> graph_properties_cell(const arrow::Array* array,
                                                                               std::optional<int> column,
                                                                               std::int64_t row);

// The binding written as {"target":{"primitive","branch"?,"space","key"}}.
std::expected<GraphEntityBinding, ExecutorError> graph_binding_from_text(std::string_view text);

// Every node row in file order (node_id, properties and binding columns).
std::expected<std::vector<GraphBulkNode>, ExecutorError> graph_node_rows(const ArrowInput& nodes);
// Every edge row in file order (src, edge_type, dst, weight, properties).
std::expected<std::vector<GraphBulkEdge>, ExecutorError> graph_edge_rows(const ArrowInput& edges);

// The rows of both files as graph_node_rows and graph_edge_rows read them,
// with the first refusal of theirs, and then checked as graph_bulk_insert
// checks its request (the graph name, then each node, then each edge),
// with its first refusal: each row is checked as it is read instead of
// after every row is read and handed over. Properties already in stored
// form are kept as that text rather than read into a tree.
struct CheckedGraphRows {
  std::vector<engine::GraphBulkNode> nodes;
  std::vector<engine::GraphBulkEdge> edges;
  std::string graph;
};
std::expected<CheckedGraphRows, ExecutorError> checked_graph_rows(const ArrowInput& nodes, const ArrowInput& edges,
                                                                  std::string graph);
// The node and edge rows the two files hold.
std::size_t graph_file_rows(const ArrowInput& nodes, const ArrowInput& edges);

}  // namespace velmor::executor::io
