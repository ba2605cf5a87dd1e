#pragma once
// What the vector handlers share: the executor's checks of collection names,
// keys, embeddings and metadata, the vector-or-text rule with its text
// embedding, and the copies of engine answers into output records.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "engine/control/scopes.h"
#include "engine/data/vector/vector_results.h"
#include "engine/persistence/storage_access.h"
#include "executor/command/records/vector_commands.h"
#include "executor/errors/executor_error.h"
#include "executor/output/vector_outputs.h"

namespace velmor::executor {

class Executor;

// The collection name rule, converted.
std::expected<std::string, ExecutorError> checked_vector_collection(std::string name);
// The vector key rule (empty allowed, at most 1024 bytes, no NUL), converted.
std::expected<std::string, ExecutorError> checked_vector_key(std::string key);
std::expected<std::optional<std::string>, ExecutorError> checked_optional_vector_key(std::optional<std::string> key);
// A single-vector command's collection and key, checked in that order.
struct CheckedVectorKey {
  std::string collection;
  std::string key;
};
std::expected<CheckedVectorKey, ExecutorError> checked_vector_collection_and_key(std::string collection,
                                                                               std::string key);
// embedding_from_f64, converted.
std::expected<std::vector<float>, ExecutorError> checked_embedding(std::vector<double> values);
// The metadata rule when metadata is given, converted.
std::expected<std::optional<json::Value>, ExecutorError> checked_vector_metadata(std::optional<json::Value> metadata);
// The conditions through the filter rule, converted.
std::expected<engine::VectorMetadataFilter, ExecutorError> convert_vector_filter(
    std::vector<VectorFilterCondition> conditions);

// The scope of a batch command, once its collection is known to exist
// ("vector collection does not exist" otherwise), and the collection's
// dimension.
struct VectorBatchTarget {
  engine::VectorDataScope scope;
  std::uint64_t dimension = 0;
};
std::expected<VectorBatchTarget, ExecutorError> resolve_vector_batch_target(Executor& executor,
                                                                           const std::optional<std::string>& branch,
                                                                           const std::optional<std::string>& space,
                                                                           std::string_view collection);

// The read point of a resolved as_of (a commit timestamp) or the latest state.
engine::AsOfPoint read_point_of(std::optional<std::uint64_t> as_of);

// Where a text to embed belongs.
struct VectorTextTarget {
  const std::optional<std::string>& branch;
  const std::optional<std::string>& space;
  std::string_view collection;
};

// Exactly one of a non-empty vector and a text. A text is embedded with the
// collection's recorded model ("query" input at the read point, "document"
// input for writes at the head).
std::expected<std::vector<double>, ExecutorError> resolve_query_vector(Executor& executor, std::vector<double> query,
                                                                       std::optional<std::string> text,
                                                                       const VectorTextTarget& target,
                                                                       std::optional<std::uint64_t> read_point);
std::expected<std::vector<double>, ExecutorError> resolve_write_vector(Executor& executor, std::vector<double> vector,
                                                                       std::optional<std::string> text,
                                                                       const VectorTextTarget& target);

VectorValue vector_value_from_entry(engine::VectorEntry entry);
VersionedVector versioned_vector_from_entry(engine::VectorEntry entry);
VectorCollectionItem collection_item_from_info(engine::VectorCollectionInfo info);
VectorQueryMatch query_match_from_engine(engine::VectorMatch match);
VectorIndexDiagnostics convert_search_diagnostics(engine::VectorSearchDiagnostics diagnostics);

}  // namespace velmor::executor
