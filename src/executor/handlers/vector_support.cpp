/*
 * Turns the raw fields of vector requests into values the engine accepts, and engine results back
 * into the executor's output records. On the way in, names, keys, embeddings, metadata and filters
 * each pass an engine or request check, whose refusal comes back as an executor error. A query or
 * write may give a text instead of a vector; the text is embedded with the collection's own model,
 * and the caller then runs checked_embedding on the result. On the way out, the converters take
 * engine records by value and move their contents, so a record is spent once converted.
 */
#include "executor/handlers/vector_support.h"

#include <utility>

#include "engine/data/vector/vector_service.h"
#include "engine/validation/argument_checks.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/payload_limits.h"
#include "executor/errors/inference_error_status.h"
#include "executor/executor.h"
#include "executor/scope/command_scope.h"
#include "executor/validation/request_lists.h"

namespace velmor::executor {

namespace {

// Covers both misuses of the vector and text pair, giving both and giving neither; only the
// message tells them apart.
constexpr std::string_view kVectorInputCode = "invalid_argument.executor.vector_input";

// Embeds one text with the collection's recorded model through the
// executor's inference runtime. The model is looked up first (at the read
// point for a query), so a missing branch, collection or model is reported as
// such; the first vector of the answer is widened to f64 and checked later
// like a given one.
std::expected<std::vector<double>, ExecutorError> embed_collection_text(Executor& executor,
                                                                        const VectorTextTarget& target,
                                                                        std::string_view input_type,
                                                                        std::string text,
                                                                        std::optional<std::uint64_t> read_point) {
  // This scope serves the model lookup alone. Callers such as vector_query resolve their own
  // afterwards for the actual operation.
  auto scope = resolve_vector_scope(executor, target.branch, target.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto model = converted(engine::require_collection_embedding_model(*scope, target.collection, read_point_of(read_point)));
  if (!model) return std::unexpected(std::move(model.error()));
  inference::EmbeddingsRequest request;
  request.input = std::move(text);
  // Anything other than exactly "query" is embedded as a document, so a misspelt input type would
  // not fail but quietly change the kind of embedding. The two callers pass "query" and
  // "document".
  request.input_type = input_type == "query" ? inference::EmbedInputType::Query : inference::EmbedInputType::Document;
  auto answer = executor.inference_runtime().embed(*model, request);
  if (!answer) return std::unexpected(inference_error_status(answer.error(), std::string(target.collection)));
  // Has to precede front(), which is undefined on an empty vector.
  if (answer->data.empty()) {
    return std::unexpected(ExecutorError::new_error("inference.provider_malformed_response",
                                                    "the embedding provider returned no vector for the text"));
  }
  // One text was sent, so only the first vector is used. The reference points into answer, and the
  // values are copied out before it goes away; every float fits a double exactly, so widening
  // loses nothing.
  const std::vector<float>& first = answer->data.front().embedding;
  return std::vector<double>(first.begin(), first.end());
}

// An empty vector counts as not given, while a text counts as given whenever the optional is set,
// even if the string is empty. So [0.5] alone is returned unchanged, [0.5] with a text is refused,
// [] with "cat" is embedded, and [] without a text is refused.
std::expected<std::vector<double>, ExecutorError> resolve_vector_or_text(Executor& executor,
                                                                         std::vector<double> vector,
                                                                         std::optional<std::string> text,
                                                                         const VectorTextTarget& target,
                                                                         std::string_view input_type,
                                                                         std::optional<std::uint64_t> read_point) {
  if (!vector.empty()) {
    if (text) {
      return std::unexpected(
          ExecutorError::new_error(kVectorInputCode, "pass either a vector or a text to embed, not both"));
    }
    return vector;
  }
  if (!text) return std::unexpected(ExecutorError::new_error(kVectorInputCode, "pass a vector, or a text to embed"));
  return embed_collection_text(executor, target, input_type, std::move(*text), read_point);
}

}  // namespace

std::expected<std::string, ExecutorError> checked_vector_collection(std::string name) {
  return converted(engine::validate_vector_collection_name_arg(std::move(name)));
}

std::expected<std::string, ExecutorError> checked_vector_key(std::string key) {
  return converted(engine::validate_vector_key(std::move(key)));
}

// An absent key is a success holding an empty optional, so callers test the outer result for a
// refusal and the inner one for presence.
std::expected<std::optional<std::string>, ExecutorError> checked_optional_vector_key(std::optional<std::string> key) {
  if (!key) return std::optional<std::string>{};
  auto checked = checked_vector_key(std::move(*key));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<std::string>(std::move(*checked));
}

// The collection is checked first, so when both arguments are bad the error is about the
// collection.
std::expected<CheckedVectorKey, ExecutorError> checked_vector_collection_and_key(std::string collection,
                                                                               std::string key) {
  auto checked_collection = checked_vector_collection(std::move(collection));
  if (!checked_collection) return std::unexpected(std::move(checked_collection.error()));
  auto checked_key = checked_vector_key(std::move(key));
  if (!checked_key) return std::unexpected(std::move(checked_key.error()));
  return CheckedVectorKey{std::move(*checked_collection), std::move(*checked_key)};
}

// Narrows the request's doubles to the engine's floats, with the engine deciding which values it
// refuses.
std::expected<std::vector<float>, ExecutorError> checked_embedding(std::vector<double> values) {
  return converted(engine::embedding_from_f64(std::move(values)));
}

// Absent metadata skips validation and stays absent. A JSON null that was actually sent is a
// present value and is validated like any other.
std::expected<std::optional<json::Value>, ExecutorError> checked_vector_metadata(std::optional<json::Value> metadata) {
  if (!metadata) return std::optional<json::Value>{};
  auto checked = converted(engine::validate_vector_metadata(std::move(*metadata)));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<json::Value>(std::move(*checked));
}

std::expected<engine::VectorMetadataFilter, ExecutorError> convert_vector_filter(
    std::vector<VectorFilterCondition> conditions) {
  auto checked = converted(validate_vector_filters(std::move(conditions)));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return engine::VectorMetadataFilter{std::move(*checked)};
}

// Binds the scope once for a whole batch and proves that the collection exists, handing back its
// dimension along with the scope.
std::expected<VectorBatchTarget, ExecutorError> resolve_vector_batch_target(Executor& executor,
                                                                           const std::optional<std::string>& branch,
                                                                           const std::optional<std::string>& space,
                                                                           std::string_view collection) {
  auto scope = resolve_vector_scope(executor, branch, space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Only the dimension is needed: the collection's vectors are not counted,
  // so a batch costs the same however large the collection has grown.
  auto resolved = converted(engine::resolve_vector_branch(*scope));
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // The lookup uses the latest state, so a collection that exists only at an earlier read point
  // counts as missing here. As in other lookups, a failure and an absent collection are separate
  // layers, tested in that order.
  auto found = converted(engine::find_vector_collection(*scope, *resolved, collection, engine::AsOfPoint::latest()));
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    return std::unexpected(
        ExecutorError::new_error("not_found.engine.vector_collection", "vector collection does not exist"));
  }
  const std::uint64_t dimension = (*found)->config.dimension;
  return VectorBatchTarget{std::move(*scope), dimension};
}

// Presence decides, not the value: a timestamp of 0 reads at 0, and only an empty optional means
// latest.
engine::AsOfPoint read_point_of(std::optional<std::uint64_t> as_of) {
  return as_of ? engine::AsOfPoint::at_timestamp(*as_of) : engine::AsOfPoint::latest();
}

// Passes the read point on, so a query about the past is embedded with the model recorded then
// rather than the present one.
std::expected<std::vector<double>, ExecutorError> resolve_query_vector(Executor& executor, std::vector<double> query,
                                                                       std::optional<std::string> text,
                                                                       const VectorTextTarget& target,
                                                                       std::optional<std::uint64_t> read_point) {
  return resolve_vector_or_text(executor, std::move(query), std::move(text), target, "query", read_point);
}

// Takes no read point: a text being written is embedded with the model recorded at the latest
// state.
std::expected<std::vector<double>, ExecutorError> resolve_write_vector(Executor& executor, std::vector<double> vector,
                                                                       std::optional<std::string> text,
                                                                       const VectorTextTarget& target) {
  return resolve_vector_or_text(executor, std::move(vector), std::move(text), target, "document", std::nullopt);
}

// Keeps only the embedding and metadata. A caller that also needs the key, version or revision
// must take them from the entry before moving it in here.
VectorValue vector_value_from_entry(engine::VectorEntry entry) {
  return VectorValue{std::move(entry.embedding), std::move(entry.metadata)};
}

VersionedVector versioned_vector_from_entry(engine::VectorEntry entry) {
  // The key is taken out first because std::move(entry) below hands over the whole entry, key
  // included, and a moved-from string has no specified content.
  std::string key = std::move(entry.key);
  const std::uint64_t version = entry.version;
  const std::uint64_t timestamp = entry.timestamp;
  const std::uint64_t revision = entry.vector_revision;
  return VersionedVector{std::move(key), vector_value_from_entry(std::move(entry)), version, timestamp, revision};
}

VectorCollectionItem collection_item_from_info(engine::VectorCollectionInfo info) {
  // The metric is cast by number, the reverse of the cast in vector_create_collection, so a metric
  // shows up in a listing as it was requested only while both enums agree.
  return VectorCollectionItem{std::move(info.name), info.config.dimension,
                              static_cast<VectorMetric>(info.config.metric), info.count,
                              std::move(info.config.embedding_model)};
}

VectorQueryMatch query_match_from_engine(engine::VectorMatch match) {
  return VectorQueryMatch{std::move(match.key), match.score, std::move(match.metadata)};
}

// Copies field by field, moving the texts and copying the numbers and flags. Nothing links the two
// structs, so a field added to the engine's diagnostics stays out of the output until a line is
// added here.
VectorIndexDiagnostics convert_search_diagnostics(engine::VectorSearchDiagnostics d) {
  VectorIndexDiagnostics out;
  out.collection = std::move(d.collection);
  out.manifest_status = std::move(d.manifest_status);
  out.manifest_generation = d.manifest_generation;
  out.manifest_ref_count = d.manifest_ref_count;
  out.manifest_inherited_ref_count = d.manifest_inherited_ref_count;
  out.manifest_owned_ref_count = d.manifest_owned_ref_count;
  out.active_delta_count = d.active_delta_count;
  out.policy_mode = std::move(d.policy_mode);
  out.collection_exact_threshold = d.collection_exact_threshold;
  out.source_flat_threshold = d.source_flat_threshold;
  out.source_hnsw_threshold = d.source_hnsw_threshold;
  out.overfetch_factor = d.overfetch_factor;
  out.filtered_underfill_fallback = d.filtered_underfill_fallback;
  out.active_delta_seal_threshold = d.active_delta_seal_threshold;
  out.hnsw_memory_budget_bytes = d.hnsw_memory_budget_bytes;
  out.source_candidate_limit = d.source_candidate_limit;
  out.resolved_index_kind_summary = std::move(d.resolved_index_kind_summary);
  out.exact_fallback_count = d.exact_fallback_count;
  out.hnsw_graph_builds = d.hnsw_graph_builds;
  out.indexed_source_count = d.indexed_source_count;
  out.exact_source_count = d.exact_source_count;
  out.flat_source_count = d.flat_source_count;
  out.hnsw_source_count = d.hnsw_source_count;
  out.active_delta_source_count = d.active_delta_source_count;
  out.indexed_vector_count = d.indexed_vector_count;
  out.derived_bytes = d.derived_bytes;
  out.last_query_used_index = d.last_query_used_index;
  out.last_query_fallback_reason = std::move(d.last_query_fallback_reason);
  out.artifact_sources.reserve(d.artifact_sources.size());
  // Sources keep the engine's order. Each is rebuilt as the executor's own record by position, so
  // the order of these three values must match the member order of VectorArtifactSource.
  for (auto& source : d.artifact_sources) {
    out.artifact_sources.push_back(
        VectorArtifactSource{std::move(source.artifact_id), std::move(source.status), source.searched});
  }
  return out;
}

}  // namespace velmor::executor
