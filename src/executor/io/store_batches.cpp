/*
 * Builds Arrow record batches for vector, graph node and graph edge exports, one row at a time.
 * Each builder owns a State with one Arrow builder per column; space is reserved up front, an
 * append adds one cell to each column, and finish hands the columns over in schema order. Rows
 * exist only as equal positions across the columns, so each append has to fill every column
 * exactly once. Append results gather in the State's check, which is read at the end of a row;
 * after an error the columns may differ in length, so the builder should be dropped and not
 * finished.
 */
#include "executor/io/store_batches.h"

#include <algorithm>
#include <climits>

#include <arrow/api.h>

#include "core/json/writer.h"
#include "executor/io/arrow_errors.h"
#include "executor/io/export_batches.h"
#include "executor/io/export_memory.h"

namespace velmor::executor::io {

namespace {

// A JSON cell: the value written compactly with its members in key order,
// or null.
void append_json_cell(arrow::StringBuilder& builder, const std::optional<json::Value>& value, std::string& scratch,
                      AppendCheck& check) {
  if (!value) {
    append_null_cell(builder, check);
    return;
  }
  // One scratch string serves the JSON cells of a builder in turn. Emptying it keeps its capacity,
  // and reusing it is possible because the Arrow string builder copies the bytes on append.
  scratch.clear();
  // Sorted keys make the text independent of member order: {"b":1,"a":2} and {"a":2,"b":1} both
  // give {"a":2,"b":1}.
  json::write_value(scratch, *value, /*sort_keys=*/true);
  append_text_cell(builder, scratch, check);
}

std::string_view binding_primitive_word(GraphBindingPrimitive primitive) { return enum_word(primitive); }

}  // namespace

// ---- vectors ---------------------------------------------------------------

struct VectorBatchBuilder::State {
  // Signed 32-bit because that is Arrow's list size type; append_row holds each embedding to this
  // length.
  std::int32_t dimension = 0;
  // Kept per builder, unlike the static graph schemas, because the embedding column's type
  // contains the dimension.
  std::shared_ptr<arrow::Schema> schema;
  arrow::StringBuilder key{export_memory_pool()}, metadata{export_memory_pool()};
  // The child values of the embedding column, shared with the list builder below: floats are
  // appended here directly, while the list builder only records that a row exists.
  std::shared_ptr<arrow::FloatBuilder> items = std::make_shared<arrow::FloatBuilder>(export_memory_pool());
  // Null until create sets it, since its type needs the dimension.
  std::unique_ptr<arrow::FixedSizeListBuilder> embedding;
  arrow::UInt64Builder version{export_memory_pool()}, timestamp{export_memory_pool()}, revision{export_memory_pool()};
  AppendCheck check;
  std::string scratch;
};

VectorBatchBuilder::VectorBatchBuilder(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header because destroying the unique_ptr needs State to be a
// complete type. A moved-from builder holds no State, so it may only be assigned to or destroyed.
VectorBatchBuilder::VectorBatchBuilder(VectorBatchBuilder&&) noexcept = default;
VectorBatchBuilder& VectorBatchBuilder::operator=(VectorBatchBuilder&&) noexcept = default;
VectorBatchBuilder::~VectorBatchBuilder() = default;

std::expected<VectorBatchBuilder, ExecutorError> VectorBatchBuilder::create(std::uint64_t dimension) {
  // Checked before the narrowing cast: 2147483647 passes, while 2147483648 would turn into a
  // negative list size.
  if (dimension > static_cast<std::uint64_t>(INT32_MAX)) {
    return std::unexpected(ExecutorError::new_error("invalid_argument.executor.arrow_vector_dimension",
                                                    "vector dimension does not fit Arrow FixedSizeList"));
  }
  auto state = std::make_unique<State>();
  state->dimension = static_cast<std::int32_t>(dimension);
  // The same item field goes into the schema and into the list builder's type, so the finished
  // embedding column has exactly the type the schema declares.
  const auto item = arrow::field("item", arrow::float32(), true);
  state->schema = arrow::schema({
      arrow::field("key", arrow::utf8(), false),
      arrow::field("embedding", arrow::fixed_size_list(item, state->dimension), false),
      arrow::field("metadata", arrow::utf8(), true),
      arrow::field("version", arrow::uint64(), false),
      arrow::field("timestamp", arrow::uint64(), false),
      arrow::field("vector_revision", arrow::uint64(), false),
  });
  state->embedding = std::make_unique<arrow::FixedSizeListBuilder>(export_memory_pool(), state->items,
                                                                   arrow::fixed_size_list(item, state->dimension));
  reserve_text_column(state->key, state->check);
  reserve_text_column(state->metadata, state->check);
  // This reservation counts floats, not rows: at dimension 4 it covers a quarter as many rows as
  // the other columns' reservations. AppendValues grows the buffer when more are needed.
  state->check(state->items->Reserve(kExportBuilderCapacity));
  for (auto* builder : {&state->version, &state->timestamp, &state->revision}) {
    state->check(builder->Reserve(kExportBuilderCapacity));
  }
  return VectorBatchBuilder(std::move(state));
}

std::expected<void, ExecutorError> VectorBatchBuilder::append(std::string_view key, std::span<const float> embedding,
                                                              const std::optional<json::Value>& metadata,
                                                              std::uint64_t version, std::uint64_t timestamp,
                                                              std::uint64_t vector_revision) {
  // The optional goes on by address, so the pointer is non-null even without metadata: a pointer
  // to an empty optional gives a null cell, whereas a null pointer would select the stored text.
  return append_row(key, embedding, &metadata, {}, version, timestamp, vector_revision);
}

std::expected<void, ExecutorError> VectorBatchBuilder::append(std::string_view key, std::span<const float> embedding,
                                                              const engine::StoredMetadata& metadata,
                                                              std::uint64_t version, std::uint64_t timestamp,
                                                              std::uint64_t vector_revision) {
  // Empty text means there is no stored form to copy, so the tree is passed and serialized
  // instead. The tree may itself be empty, which gives a null cell.
  const std::string_view text = metadata.stored_text();
  return append_row(key, embedding, text.empty() ? &metadata.tree() : nullptr, text, version, timestamp,
                    vector_revision);
}

std::expected<void, ExecutorError> VectorBatchBuilder::append_row(std::string_view key,
                                                                  std::span<const float> embedding,
                                                                  const std::optional<json::Value>* metadata,
                                                                  std::string_view metadata_text, std::uint64_t version,
                                                                  std::uint64_t timestamp,
                                                                  std::uint64_t vector_revision) {
  auto& s = *state_;
  // Tested before any column is touched, so a refused row leaves the batch as it was. A wrong
  // length would shift every later embedding: with dimension 3, row 2 must find its floats at
  // items 6 to 8, and a row of two floats before it would move them.
  if (embedding.size() != static_cast<std::size_t>(s.dimension)) {
    return std::unexpected(arrow_internal_error("vector record `" + std::string(key) + "` has " +
                                                std::to_string(embedding.size()) + " components; the collection " +
                                                std::to_string(s.dimension)));
  }
  s.check(s.key.Append(key));
  // Opens one non-null list slot; the slot holds no values of its own, so exactly `dimension`
  // floats must follow in the child builder.
  s.check(s.embedding->Append());
  s.check(s.items->AppendValues(embedding.data(), static_cast<std::int64_t>(embedding.size())));
  if (metadata != nullptr) {
    append_json_cell(s.metadata, *metadata, s.scratch, s.check);
  } else {
    // Stored text is copied as it stands, with no parsing or key sorting.
    s.check(s.metadata.Append(metadata_text));
  }
  s.check(s.version.Append(version));
  s.check(s.timestamp.Append(timestamp));
  s.check(s.revision.Append(vector_revision));
  // One test covers all the appends above, and also the reservations made in create, which report
  // into the same check.
  if (!s.check.ok()) return std::unexpected(s.check.error("vector"));
  return {};
}

RecordBatchResult VectorBatchBuilder::finish() {
  auto& s = *state_;
  // Columns pair with schema fields by position, so this list must follow the schema's order. The
  // items builder is left out because the embedding builder finishes its own child.
  return finish_record_batch(s.schema, "vector", {&s.key, s.embedding.get(), &s.metadata, &s.version, &s.timestamp, &s.revision});
}

// ---- graphs ----------------------------------------------------------------

json::Value graph_binding_to_json(const GraphEntityBinding& binding) {
  json::Object target;
  // An absent branch leaves the member out instead of writing null, so such a target has three
  // members. The members are added in key order, the order append_json_cell writes them in anyway.
  if (binding.target.branch) target.emplace_back("branch", json::Value(*binding.target.branch));
  target.emplace_back("key", json::Value(binding.target.key));
  target.emplace_back("primitive", json::Value(binding_primitive_word(binding.target.primitive)));
  target.emplace_back("space", json::Value(binding.target.space));
  json::Object outer;
  outer.emplace_back("target", json::Value(std::move(target)));
  return json::Value(std::move(outer));
}

struct GraphNodesBatchBuilder::State {
  arrow::StringBuilder graph{export_memory_pool()}, node_id{export_memory_pool()}, properties{export_memory_pool()},
      binding{export_memory_pool()};
  arrow::UInt64Builder version{export_memory_pool()}, timestamp{export_memory_pool()};
  AppendCheck check;
  std::string scratch;

  // Every column but the properties, which the caller has appended.
  std::expected<void, ExecutorError> append_rest(std::string_view graph_name, std::string_view id,
                                                 const std::optional<GraphEntityBinding>& entity_binding,
                                                 std::uint64_t row_version, std::uint64_t row_timestamp) {
    // The shared tail of append and append_text. The caller must have added exactly one properties
    // cell first, or that column ends up a row out of step with the rest.
    append_text_cell(graph, graph_name, check);
    append_text_cell(node_id, id, check);
    if (entity_binding) {
      // The value converts to a filled optional, so this call takes the text path. The scratch
      // string is free again here, as the properties cell has already been copied out of it.
      append_json_cell(binding, graph_binding_to_json(*entity_binding), scratch, check);
    } else {
      append_null_cell(binding, check);
    }
    append_number_cell(version, row_version, check);
    append_number_cell(timestamp, row_timestamp, check);
    // Also reports a failed properties append, since the caller used this same check.
    if (!check.ok()) return std::unexpected(check.error("graph_nodes"));
    return {};
  }
};

GraphNodesBatchBuilder::GraphNodesBatchBuilder() : state_(std::make_unique<State>()) {
  auto& s = *state_;
  // A constructor cannot return an error, so the reservation results go into the check that the
  // first append reads.
  for (auto* builder : {&s.graph, &s.node_id, &s.properties, &s.binding}) reserve_text_column(*builder, s.check);
  for (auto* builder : {&s.version, &s.timestamp}) s.check(builder->Reserve(kExportBuilderCapacity));
}
GraphNodesBatchBuilder::GraphNodesBatchBuilder(GraphNodesBatchBuilder&&) noexcept = default;
GraphNodesBatchBuilder::~GraphNodesBatchBuilder() = default;

std::expected<void, ExecutorError> GraphNodesBatchBuilder::append(std::string_view graph, std::string_view node_id,
                                                                  const std::optional<json::Value>& properties,
                                                                  const std::optional<GraphEntityBinding>& binding,
                                                                  std::uint64_t version, std::uint64_t timestamp) {
  auto& s = *state_;
  // Properties go in ahead of the columns that precede them in the schema. That is harmless: each
  // column is a separate builder, and only the number of cells in each has to agree.
  append_json_cell(s.properties, properties, s.scratch, s.check);
  return s.append_rest(graph, node_id, binding, version, timestamp);
}

std::expected<void, ExecutorError> GraphNodesBatchBuilder::append_text(std::string_view graph, std::string_view node_id,
                                                                       std::string_view properties_text,
                                                                       const std::optional<GraphEntityBinding>& binding,
                                                                       std::uint64_t version, std::uint64_t timestamp) {
  auto& s = *state_;
  // Nothing here verifies the text, so it must already be compact JSON with sorted keys for both
  // append paths to give equal cells. A node without properties goes through append, which can
  // write a null.
  append_text_cell(s.properties, properties_text, s.check);
  return s.append_rest(graph, node_id, binding, version, timestamp);
}

// Any column would do once a row is complete, as each append adds one cell to all of them; the
// graph column stands for the row count.
std::int64_t GraphNodesBatchBuilder::rows() const { return state_->graph.length(); }

RecordBatchResult GraphNodesBatchBuilder::finish() {
  // Built once on the first call and shared by later batches, since no column type varies. Only
  // properties and binding are nullable, matching the two places where a null cell can be written.
  static const auto schema = arrow::schema({
      arrow::field("graph", arrow::utf8(), false),
      arrow::field("node_id", arrow::utf8(), false),
      arrow::field("properties", arrow::utf8(), true),
      arrow::field("binding", arrow::utf8(), true),
      arrow::field("version", arrow::uint64(), false),
      arrow::field("timestamp", arrow::uint64(), false),
  });
  auto& s = *state_;
  return finish_record_batch(schema, "graph_nodes", {&s.graph, &s.node_id, &s.properties, &s.binding, &s.version, &s.timestamp});
}

struct GraphEdgesBatchBuilder::State {
  arrow::StringBuilder graph{export_memory_pool()}, src{export_memory_pool()}, edge_type{export_memory_pool()},
      dst{export_memory_pool()}, properties{export_memory_pool()};
  // Weight has no null form: the schema declares it non-nullable and append takes a plain double.
  arrow::DoubleBuilder weight{export_memory_pool()};
  arrow::UInt64Builder version{export_memory_pool()}, timestamp{export_memory_pool()};
  AppendCheck check;
  std::string scratch;
};

GraphEdgesBatchBuilder::GraphEdgesBatchBuilder() : state_(std::make_unique<State>()) {
  auto& s = *state_;
  for (auto* builder : {&s.graph, &s.src, &s.edge_type, &s.dst, &s.properties}) reserve_text_column(*builder, s.check);
  // Reserved apart from the loops because its builder type differs from the text and integer ones.
  s.check(s.weight.Reserve(kExportBuilderCapacity));
  for (auto* builder : {&s.version, &s.timestamp}) s.check(builder->Reserve(kExportBuilderCapacity));
}
GraphEdgesBatchBuilder::GraphEdgesBatchBuilder(GraphEdgesBatchBuilder&&) noexcept = default;
GraphEdgesBatchBuilder::~GraphEdgesBatchBuilder() = default;

std::expected<void, ExecutorError> GraphEdgesBatchBuilder::append(std::string_view graph, std::string_view src,
                                                                  std::string_view edge_type, std::string_view dst,
                                                                  double weight,
                                                                  const std::optional<json::Value>& properties,
                                                                  std::uint64_t version, std::uint64_t timestamp) {
  auto& s = *state_;
  append_text_cell(s.graph, graph, s.check);
  append_text_cell(s.src, src, s.check);
  append_text_cell(s.edge_type, edge_type, s.check);
  append_text_cell(s.dst, dst, s.check);
  append_number_cell(s.weight, weight, s.check);
  // The only cell of an edge row that can be null, and the only one that uses the scratch string.
  append_json_cell(s.properties, properties, s.scratch, s.check);
  append_number_cell(s.version, version, s.check);
  append_number_cell(s.timestamp, timestamp, s.check);
  // Read once for the whole row, so a failure in an early column is reported only after the later
  // ones were tried.
  if (!s.check.ok()) return std::unexpected(s.check.error("graph_edges"));
  return {};
}

std::int64_t GraphEdgesBatchBuilder::rows() const { return state_->graph.length(); }

RecordBatchResult GraphEdgesBatchBuilder::finish() {
  static const auto schema = arrow::schema({
      arrow::field("graph", arrow::utf8(), false),
      arrow::field("src", arrow::utf8(), false),
      arrow::field("edge_type", arrow::utf8(), false),
      arrow::field("dst", arrow::utf8(), false),
      arrow::field("weight", arrow::float64(), false),
      arrow::field("properties", arrow::utf8(), true),
      arrow::field("version", arrow::uint64(), false),
      arrow::field("timestamp", arrow::uint64(), false),
  });
  auto& s = *state_;
  // Order matters beyond the types here: src and dst are both text, so swapping them would still
  // fit the schema but reverse every edge, and swapping version and timestamp would go just as
  // unnoticed.
  return finish_record_batch(schema, "graph_edges",
                        {&s.graph, &s.src, &s.edge_type, &s.dst, &s.weight, &s.properties, &s.version, &s.timestamp});
}

}  // namespace velmor::executor::io
