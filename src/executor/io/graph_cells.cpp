/*
 * Reads the node and edge batches of a graph import into rows and stops at the first cell that
 * does not read. One walker for nodes and one for edges look up the columns by name, go through
 * the batches in file order and hand each complete row to a callback, which decides what is kept.
 * The plain row functions only collect, while the checked one also validates each row and builds
 * the engine's own row types. Cell texts travel as views into the batches' arrays, so the input
 * must outlive the walk, and names are copied into strings when a row is stored.
 */
#include "executor/io/graph_cells.h"

#include <arrow/api.h>

#include "core/json/reader.h"
#include "engine/codec/canonical_json.h"
#include "engine/validation/name_rules.h"
#include "executor/command/readers/graph_binding_readers.h"
#include "executor/io/column_mapping.h"
#include "executor/validation/graph_input.h"

namespace velmor::executor::io {

namespace {

constexpr std::string_view kGraphCode = "invalid_argument.executor.arrow_graph";

// Every refusal worded in this namespace's cell readers gets the same code, so callers can tell
// them apart by message only. Errors from the validation helpers pass through with their own
// codes.
std::unexpected<ExecutorError> refuse(std::string message) {
  return std::unexpected(ExecutorError::from_message(kGraphCode, std::move(message)));
}

// The batch's array at `column`, none without a column (the batch keeps it
// alive).
const arrow::Array* column_or_none(const arrow::RecordBatch& batch, std::optional<int> column) {
  // The pointer is null exactly when the column is absent, which is why graph_json_text_cell tests
  // the column before it touches the array.
  return column ? batch.column(*column).get() : nullptr;
}

// Adds up the batch lengths without reading a cell; an input without batches gives 0. The row
// functions reserve with it so their vectors need not regrow.
std::size_t total_rows(const ArrowInput& input) {
  std::size_t rows = 0;
  for (const auto& batch : input.batches) rows += static_cast<std::size_t>(batch->num_rows());
  return rows;
}

// A properties cell's text read into a tree.
std::expected<std::optional<json::Value>, ExecutorError> properties_value(std::optional<std::string_view> text) {
  // An absent text is a success without a value. The text null is different: it parses, and gives
  // a filled optional that holds a JSON null.
  if (!text) return std::optional<json::Value>();
  auto value = json::parse(*text);
  if (!value) return refuse("graph import properties cell is not valid JSON: " + value.error().message);
  return std::optional<json::Value>(std::move(*value));
}

// The text of an id cell as a view into the array, refused when the column
// is not Utf8 or the cell is null; `plain` says the array is Utf8 without
// nulls, whose cells then need no check each.
std::expected<std::string_view, ExecutorError> id_view(const arrow::Array& array, int column, std::int64_t row,
                                                       bool plain) {
  // The unchecked cast and GetView hold only because the caller worked out `plain` from this same
  // array; a flag carried over from another batch would break that.
  if (plain) return static_cast<const arrow::StringArray&>(array).GetView(row);
  // The type is tested before the null, so a column of another type is refused for its type even
  // where the cell is null.
  if (array.type_id() != arrow::Type::STRING) {
    return refuse("graph import expects a string column at index " + std::to_string(column));
  }
  if (array.IsNull(row)) return refuse("graph import requires a non-null id at column index " + std::to_string(column));
  return static_cast<const arrow::StringArray&>(array).GetView(row);
}

}  // namespace

// Works on the schema alone, so a missing column is refused even when the file has no rows.
std::expected<int, ExecutorError> require_graph_column(const arrow::Schema& schema, std::string_view name) {
  if (auto index = find_arrow_column(schema, name)) return *index;
  return refuse("graph import file is missing the `" + std::string(name) + "` column");
}

// Passes `plain` as false because a single call knows nothing about the rest of the array, and
// copies the view so that the result does not depend on the array's lifetime.
std::expected<std::string, ExecutorError> graph_id_cell(const arrow::Array& array, int column, std::int64_t row) {
  auto id = id_view(array, column, row, false);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::string(*id);
}

std::expected<std::optional<double>, ExecutorError> graph_weight_cell(const arrow::Array& array, int column,
                                                                      std::int64_t row) {
  // Nothing is converted: a column of Int64 or of the Null type is refused here, even at a null
  // cell, because the type test comes first.
  if (array.type_id() != arrow::Type::DOUBLE) {
    return refuse("graph import expects a float64 weight column at index " + std::to_string(column));
  }
  if (array.IsNull(row)) return std::optional<double>();
  return std::optional<double>(static_cast<const arrow::DoubleArray&>(array).Value(row));
}

std::expected<std::optional<std::string_view>, ExecutorError> graph_json_text_cell(const arrow::Array* array,
                                                                                   std::optional<int> column,
                                                                                   std::int64_t row) {
  if (!column) return std::optional<std::string_view>();
  // Here the null test comes before the type test, the reverse of id_view. A column of only nulls,
  // typed Null, therefore reads as absent cells, and an Int64 column is refused only at its first
  // non-null cell.
  if (array->IsNull(row)) return std::optional<std::string_view>();
  if (array->type_id() != arrow::Type::STRING) {
    return refuse("graph import expects a JSON string column at index " + std::to_string(*column));
  }
  return std::optional<std::string_view>(static_cast<const arrow::StringArray&>(*array).GetView(row));
}

// Any JSON value passes, an array or a number as well as an object, since only a text that does
// not parse is refused.
std::expected<std::optional<json::Value>, ExecutorError> graph_properties_cell(const arrow::Array* array,
                                                                               std::optional<int> column,
                                                                               std::int64_t row) {
  auto text = graph_json_text_cell(array, column, row);
  if (!text) return std::unexpected(std::move(text.error()));
  return properties_value(*text);
}

// Parses the text, tests the shape of the outer value and of the primitive, and leaves the
// remaining fields to the shared reader. Each failure is worded with the same prefix, so a caller
// sees one kind of message whichever step refused.
std::expected<GraphEntityBinding, ExecutorError> graph_binding_from_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return refuse("graph import binding cell is not valid JSON: " + value.error().message);
  if (!value->is_object()) {
    return refuse("graph import binding cell is not valid JSON: " + json::describe_unexpected(*value) +
                  ", expected struct GraphEntityBinding");
  }
  // The primitive written as an object carries null, never another value:
  // {"kv": null} names kv, {"kv": {}} names nothing.
  if (const auto* target = value->find("target"); target && target->is_object()) {
    // A primitive written as a plain string skips this loop. With
    // {"target":{"primitive":{"kv":1}}} the member 1 is not null and the text is refused with
    // "expected unit"; an empty object passes the loop and is left to the reader below.
    if (const auto* primitive = target->find("primitive"); primitive && primitive->is_object()) {
      for (const auto& [name, member] : primitive->as_object()) {
        if (!member.is_null()) {
          return refuse("graph import binding cell is not valid JSON: invalid type: " + json::describe_unexpected(member) +
                        ", expected unit");
        }
      }
    }
  }
  auto binding = readers::read_graph_entity_binding(*value);
  if (!binding) return refuse("graph import binding cell is not valid JSON: " + binding.error());
  return std::move(*binding);
}

namespace {

// The binding cell of a node row: none without a column or for a null cell.
std::expected<std::optional<GraphEntityBinding>, ExecutorError> graph_binding_cell(const arrow::Array* array,
                                                                                   std::optional<int> column,
                                                                                   std::int64_t row) {
  auto text = graph_json_text_cell(array, column, row);
  if (!text) return std::unexpected(std::move(text.error()));
  // Only a null cell or a missing column means no binding. A cell holding the text null goes on to
  // graph_binding_from_text and is refused there, as it is not an object.
  if (!*text) return std::optional<GraphEntityBinding>();
  auto read = graph_binding_from_text(**text);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<GraphEntityBinding>(std::move(*read));
}

// Every node row in file order, its cells read in the row's order: the id,
// the properties cell's text (given to `read_properties`, which makes of it
// what the caller keeps), then the binding; then `take(id, properties,
// binding)`. The first cell that does not read ends it.
template <class ReadProperties, class Take>
std::expected<void, ExecutorError> each_node_row(const ArrowInput& nodes, ReadProperties&& read_properties,
                                                 Take&& take) {
  // The id column is required, the other two are optional. The indexes come from the input's
  // schema once and are used for each batch, so the batches must have that schema's column order.
  auto id_column = require_graph_column(*nodes.schema, "node_id");
  if (!id_column) return std::unexpected(std::move(id_column.error()));
  const auto properties_column = find_arrow_column(*nodes.schema, "properties");
  const auto binding_column = find_arrow_column(*nodes.schema, "binding");
  for (const auto& batch : nodes.batches) {
    // The batch's arrays, looked up once rather than per cell.
    const arrow::Array& ids = *batch->column(*id_column);
    // Decided per batch: a single null id sends the whole batch through the checked path, while
    // the next batch without nulls takes the quick one again.
    const bool plain_ids = ids.type_id() == arrow::Type::STRING && ids.null_count() == 0;
    const arrow::Array* properties_array = column_or_none(*batch, properties_column);
    const arrow::Array* binding_array = column_or_none(*batch, binding_column);
    for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
      auto id = id_view(ids, *id_column, row, plain_ids);
      if (!id) return std::unexpected(std::move(id.error()));
      auto text = graph_json_text_cell(properties_array, properties_column, row);
      if (!text) return std::unexpected(std::move(text.error()));
      // Called for an absent text too, so the callback must accept none. As properties are read
      // before the binding, a row with both cells malformed reports the properties.
      auto properties = read_properties(*text);
      if (!properties) return std::unexpected(std::move(properties.error()));
      auto binding = graph_binding_cell(binding_array, binding_column, row);
      if (!binding) return std::unexpected(std::move(binding.error()));
      // Reached only when each cell of the row has read, so `take` never sees half a row. The id
      // is copied out here, but the properties may still hold a view into the array.
      take(std::string(*id), std::move(*properties), std::move(*binding));
    }
  }
  return {};
}

// An edge row's cells: the names view the batch's arrays.
struct EdgeCells {
  std::string_view src;
  std::string_view edge_type;
  std::string_view dst;
  std::optional<double> weight;
  std::optional<json::Value> properties;
};

// Every edge row in file order (src, edge_type, dst, weight, properties),
// each handed to `take`. The first cell that does not read ends it.
template <class Take>
std::expected<void, ExecutorError> each_edge_row(const ArrowInput& edges, Take&& take) {
  // The positions matter below: 0 to 2 are the id columns and 3 is the weight. They are looked up
  // in this order, so a file lacking both src and dst is refused for src.
  int columns[4];
  const std::string_view names[4] = {"src", "edge_type", "dst", "weight"};
  for (int i = 0; i < 4; ++i) {
    auto index = require_graph_column(*edges.schema, names[i]);
    if (!index) return std::unexpected(std::move(index.error()));
    columns[i] = *index;
  }
  const auto properties_column = find_arrow_column(*edges.schema, "properties");
  for (const auto& batch : edges.batches) {
    const arrow::Array* arrays[4];
    bool plain[3];
    for (int i = 0; i < 4; ++i) arrays[i] = batch->column(columns[i]).get();
    // The weight is left out, since graph_weight_cell tests its type and nulls itself for each
    // cell.
    for (int i = 0; i < 3; ++i) plain[i] = arrays[i]->type_id() == arrow::Type::STRING && arrays[i]->null_count() == 0;
    const arrow::Array* properties_array = column_or_none(*batch, properties_column);
    for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
      EdgeCells edge;
      // Pointers to the fields of this row's `edge`, so that one loop fills the three names in
      // column order and the first bad one ends the walk.
      std::string_view* ids[3] = {&edge.src, &edge.edge_type, &edge.dst};
      for (int i = 0; i < 3; ++i) {
        auto id = id_view(*arrays[i], columns[i], row, plain[i]);
        if (!id) return std::unexpected(std::move(id.error()));
        *ids[i] = *id;
      }
      auto weight = graph_weight_cell(*arrays[3], columns[3], row);
      if (!weight) return std::unexpected(std::move(weight.error()));
      edge.weight = *weight;
      auto properties = graph_properties_cell(properties_array, properties_column, row);
      if (!properties) return std::unexpected(std::move(properties.error()));
      edge.properties = std::move(*properties);
      take(std::move(edge));
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<GraphBulkNode>, ExecutorError> graph_node_rows(const ArrowInput& nodes) {
  std::vector<GraphBulkNode> rows;
  rows.reserve(total_rows(nodes));
  // A failure drops the rows collected so far; the caller gets all rows of the file or none.
  auto read = each_node_row(nodes, properties_value,
                            [&](std::string id, std::optional<json::Value> properties,
                                std::optional<GraphEntityBinding> binding) {
                              rows.push_back(GraphBulkNode{std::move(id), std::move(properties), std::move(binding),
                                                           std::nullopt});
                            });
  if (!read) return std::unexpected(std::move(read.error()));
  return rows;
}

std::expected<std::vector<GraphBulkEdge>, ExecutorError> graph_edge_rows(const ArrowInput& edges) {
  std::vector<GraphBulkEdge> rows;
  rows.reserve(total_rows(edges));
  auto read = each_edge_row(edges, [&](EdgeCells edge) {
    // The names are views into the batch, so they are copied before the row is kept beyond the
    // input.
    rows.push_back(GraphBulkEdge{std::string(edge.src), std::string(edge.edge_type), std::string(edge.dst), edge.weight,
                                 std::move(edge.properties)});
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return rows;
}

// Counts from the batch lengths alone, so it gives a number even for files whose cells would later
// be refused.
std::size_t graph_file_rows(const ArrowInput& nodes, const ArrowInput& edges) {
  return total_rows(nodes) + total_rows(edges);
}

// Errors rank as if all rows were read first and checked afterwards: an unreadable node cell, an
// unreadable edge cell, the graph name, then the first refused row. If node row 2 has a bad id and
// edge row 5 has malformed properties, the error returned is that of edge row 5.
std::expected<CheckedGraphRows, ExecutorError> checked_graph_rows(const ArrowInput& nodes, const ArrowInput& edges,
                                                                  std::string graph) {
  CheckedGraphRows out;
  // The first refusal of a check: it stands only if every cell reads.
  std::optional<ExecutorError> refused;
  std::string scratch;

  // A node's properties: text in stored form (an object that reads and is
  // within the property limits) kept as it stands, any other read as
  // graph_node_rows reads it.
  struct NodeProperties {
    // At most one of the two is filled, and neither for an absent cell. The text is a view into
    // the properties array.
    std::optional<std::string_view> stored_text;
    std::optional<json::Value> value;
  };
  const auto read_properties =
      [&scratch](std::optional<std::string_view> text) -> std::expected<NodeProperties, ExecutorError> {
    // A text that fails either test is not refused here; it falls through to the parser. So [1] is
    // parsed into a value and meets the node check below.
    if (text && text->starts_with('{') && engine::is_stored_form_json(*text, scratch)) {
      return NodeProperties{text, std::nullopt};
    }
    auto value = properties_value(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return NodeProperties{std::nullopt, std::move(*value)};
  };
  out.nodes.reserve(total_rows(nodes));
  auto nodes_read = each_node_row(
      nodes, read_properties,
      [&](std::string id, NodeProperties properties, std::optional<GraphEntityBinding> binding) {
        // Later rows are still read after a refusal, only no longer checked, because an unreadable
        // cell further on takes precedence over it.
        if (refused) return;
        if (auto valid = engine::node_id_rule(id); !valid) {
          refused = convert_engine_error(std::move(valid.error()));
          return;
        }
        // For a text in stored form the value is empty, so this check sees a node without
        // properties; the text is attached to the finished node afterwards.
        auto data = check_graph_node_input(std::move(properties.value), std::move(binding), std::nullopt);
        if (!data) {
          refused = std::move(data.error());
          return;
        }
        engine::GraphBulkNode& node = out.nodes.emplace_back(engine::GraphBulkNode{std::move(id), std::move(*data), {}});
        if (properties.stored_text) node.properties_text.emplace(*properties.stored_text);
      });
  if (!nodes_read) return std::unexpected(std::move(nodes_read.error()));

  out.edges.reserve(total_rows(edges));
  // Declared outside the callback so that the same variable goes into the check of each edge,
  // rather than a fresh one per row.
  std::optional<std::string> accepted_type;
  auto edges_read = each_edge_row(edges, [&](EdgeCells edge) {
    // This also holds when a node was refused: the edges are then read for their cell errors
    // alone, and the node's refusal stays the first.
    if (refused) return;
    auto data = check_graph_bulk_edge(edge.src, edge.edge_type, edge.dst, edge.weight, std::move(edge.properties),
                                      accepted_type);
    if (!data) {
      refused = std::move(data.error());
      return;
    }
    out.edges.push_back(engine::GraphBulkEdge{std::string(edge.src), std::string(edge.edge_type),
                                              std::string(edge.dst), std::move(*data)});
  });
  if (!edges_read) return std::unexpected(std::move(edges_read.error()));

  // Tested only after both files have read, yet before `refused` is returned, so a bad graph name
  // wins over a bad row but not over an unreadable cell.
  auto checked_graph = validate_graph_name(std::move(graph));
  if (!checked_graph) return std::unexpected(std::move(checked_graph.error()));
  if (refused) return std::unexpected(std::move(*refused));
  out.graph = std::move(*checked_graph);
  return out;
}

}  // namespace velmor::executor::io
