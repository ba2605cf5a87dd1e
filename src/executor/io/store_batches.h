#pragma once
// The record batches of the vector and graph exports, built row by row from
// what the read commands answer: a vector collection's batch, and a graph's
// nodes batch and edges batch.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <arrow/type_fwd.h>

#include "core/json/value.h"
#include "engine/data/vector/vector_results.h"
#include "executor/command/records/graph_records.h"
#include "executor/errors/executor_error.h"

namespace velmor::executor::io {

using RecordBatchResult = std::expected<std::shared_ptr<arrow::RecordBatch>, ExecutorError>;

// key (Utf8), embedding (FixedSizeList(dimension) of Float32 items named
// "item"), metadata (Utf8, null without metadata), version, timestamp and
// vector_revision (UInt64).
class VectorBatchBuilder {
 public:
  // Refuses a dimension past the largest signed 32-bit list size.
  static std::expected<VectorBatchBuilder, ExecutorError> create(std::uint64_t dimension);
  VectorBatchBuilder(VectorBatchBuilder&&) noexcept;
  VectorBatchBuilder& operator=(VectorBatchBuilder&&) noexcept;
  ~VectorBatchBuilder();

  // An embedding of another length than the dimension is an internal error:
  // the engine stores none.
  std::expected<void, ExecutorError> append(std::string_view key, std::span<const float> embedding,
                                            const std::optional<json::Value>& metadata, std::uint64_t version,
                                            std::uint64_t timestamp, std::uint64_t vector_revision);
  // The same for metadata as a store holds it: text in stored form is the
  // text the tree would be written as, and goes in as it stands.
  std::expected<void, ExecutorError> append(std::string_view key, std::span<const float> embedding,
                                            const engine::StoredMetadata& metadata, std::uint64_t version,
                                            std::uint64_t timestamp, std::uint64_t vector_revision);
  RecordBatchResult finish();

 private:
  struct State;
  explicit VectorBatchBuilder(std::unique_ptr<State> state);
  // `metadata` null: `metadata_text` is the metadata in stored form.
  std::expected<void, ExecutorError> append_row(std::string_view key, std::span<const float> embedding,
                                                const std::optional<json::Value>* metadata,
                                                std::string_view metadata_text, std::uint64_t version,
                                                std::uint64_t timestamp, std::uint64_t vector_revision);
  std::unique_ptr<State> state_;
};

// {"target":{"branch"?,"key","primitive","space"}}.
json::Value graph_binding_to_json(const GraphEntityBinding& binding);

// graph, node_id, properties (JSON text or null), binding (JSON text or
// null), version, timestamp.
class GraphNodesBatchBuilder {
 public:
  GraphNodesBatchBuilder();
  GraphNodesBatchBuilder(GraphNodesBatchBuilder&&) noexcept;
  ~GraphNodesBatchBuilder();

  std::expected<void, ExecutorError> append(std::string_view graph, std::string_view node_id,
                                            const std::optional<json::Value>& properties,
                                            const std::optional<GraphEntityBinding>& binding, std::uint64_t version,
                                            std::uint64_t timestamp);
  // The same row with its properties already written as their cell holds
  // them (the text append() writes for them).
  std::expected<void, ExecutorError> append_text(std::string_view graph, std::string_view node_id,
                                                 std::string_view properties_text,
                                                 const std::optional<GraphEntityBinding>& binding,
                                                 std::uint64_t version, std::uint64_t timestamp);
  std::int64_t rows() const;
  RecordBatchResult finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// graph, src, edge_type, dst, weight (Float64), properties (JSON text or
// null), version, timestamp. Every edge appended is written: leaving out
// repeated identities is the caller's work.
class GraphEdgesBatchBuilder {
 public:
  GraphEdgesBatchBuilder();
  GraphEdgesBatchBuilder(GraphEdgesBatchBuilder&&) noexcept;
  ~GraphEdgesBatchBuilder();

  std::expected<void, ExecutorError> append(std::string_view graph, std::string_view src, std::string_view edge_type,
                                            std::string_view dst, double weight,
                                            const std::optional<json::Value>& properties, std::uint64_t version,
                                            std::uint64_t timestamp);
  std::int64_t rows() const;
  RecordBatchResult finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmor::executor::io
