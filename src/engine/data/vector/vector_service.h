#pragma once
// The engine's vector service: named collections of fixed-dimension vectors
// with optional metadata, in one product space of one branch.
//
// A collection is one 'c' row (its configuration); each vector one 'v' row
// under the collection's prefix, keyed by the vector key's raw bytes. Every
// operation resolves the scope's branch again and requires the collection at
// the point it reads, then reads and builds every row change in memory and
// commits once, or commits nothing. A first write into a space registers the
// space in the same commit, ahead of the vector rows.
//
// Read points: `AsOfPoint::latest()` or a commit timestamp
// (`AsOfPoint::at_timestamp`), the number a write's commit reports as its
// timestamp.
//
// Callers hand over checked input: names and keys by their rules, embeddings
// of finite 32-bit values, metadata within the metadata rule. The service
// checks the embedding length against the collection and the size of merged
// metadata. Counts, limits and k never size an allocation: every list grows
// with what is found. The service keeps no state between calls apart from
// the embedding store cache of the database's vector store, and takes no
// lock: the executor serialises commands.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/function_ref.h"
#include "core/json/value.h"
#include "engine/codec/branch_record.h"
#include "engine/control/scopes.h"
#include "engine/data/vector/vector_results.h"
#include "engine/data/vector/vector_search_policy.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// The most row changes one commit of a bulk delete carries; larger deletes
// are split (vector rows first, a collection row in the last commit).
inline constexpr std::size_t kVectorDeleteChunkRows = 4000;

// ---- checks of command input (no storage access) ------------------------------

// Each value narrowed to f32 (a non-zero value that becomes zero fails first),
// then 1 to 32768 values, then every value finite.
std::expected<std::vector<float>, EngineError> embedding_from_f64(std::vector<double> values);
// A config of `dimension` (1 to 32768) and `metric` without a model.
std::expected<VectorCollectionConfig, EngineError> check_collection_dimension(std::uint64_t dimension,
                                                                              VectorMetric metric);
VectorCollectionConfig with_embedding_model(VectorCollectionConfig config, std::string model);
// A JSON object with at least one field; field names by the metadata field
// rule (in key order); the whole object within the metadata rule.
std::expected<json::Object, EngineError> check_metadata_patch(json::Value patch);

// ---- collections ------------------------------------------------------------

struct RequiredCollection {
  VectorCollectionConfig config;
  std::uint64_t generation = 0;  // commit version of the collection row read
};

std::expected<BranchRecord, EngineError> resolve_vector_branch(const VectorDataScope& scope);
// "not_found.engine.vector_collection" when the collection is absent at `at`.
std::expected<RequiredCollection, EngineError> require_vector_collection(const VectorDataScope& scope,
                                                                         const BranchRecord& branch,
                                                                         std::string_view collection, AsOfPoint at);

// The same without the error: none when the collection is absent at `at`.
// Unlike get_vector_collection it does not count the collection's vectors.
std::expected<std::optional<RequiredCollection>, EngineError> find_vector_collection(const VectorDataScope& scope,
                                                                                    const BranchRecord& branch,
                                                                                    std::string_view collection,
                                                                                    AsOfPoint at);

std::expected<VectorCollectionInfo, EngineError> create_vector_collection(const VectorDataScope& scope,
                                                                          std::string_view collection,
                                                                          VectorCollectionConfig config);
std::expected<std::optional<VectorCollectionInfo>, EngineError> get_vector_collection(const VectorDataScope& scope,
                                                                                      std::string_view collection);
// Sorted by name bytes.
std::expected<std::vector<VectorCollectionInfo>, EngineError> list_vector_collections(const VectorDataScope& scope);
// False (nothing written) when no live collection has the name. Without
// force a collection holding live vectors is refused. A forced delete whose
// rows do not fit one commit deletes the vectors in chunks first and the
// collection row in the last commit; an error after a chunk committed is
// reported as a maybe-committed outcome.
std::expected<bool, EngineError> delete_vector_collection(const VectorDataScope& scope, std::string_view collection,
                                                          bool force);
std::expected<void, EngineError> check_embedding_model_compatible(const VectorDataScope& scope,
                                                                  std::string_view collection,
                                                                  std::string_view model);
// A stored model is never replaced: setting the same one writes nothing.
std::expected<VectorCollectionInfo, EngineError> set_collection_embedding_model(const VectorDataScope& scope,
                                                                                std::string_view collection,
                                                                                std::string model);
// The collection's model at `at`; "failed_precondition.engine.embedding_model_missing" without one.
std::expected<std::string, EngineError> require_collection_embedding_model(const VectorDataScope& scope,
                                                                           std::string_view collection,
                                                                           AsOfPoint at);

// ---- writes -----------------------------------------------------------------

std::expected<VectorUpsertOutcome, EngineError> upsert_vector(const VectorDataScope& scope,
                                                              std::string_view collection, std::string key,
                                                              std::vector<float> embedding,
                                                              std::optional<json::Value> metadata);
// Batches each written as one upsert_vectors call would write it (the same
// rows, revisions, commits and embedding store), handed to storage together
// so that an in-memory database installs their rows at once. No key may be
// in two batches or twice in one (the caller's check). A batch that fails
// ends the call with its error: the batches before it stay written, none of
// it; the entries of the batches written are moved from. `rows_to_come`
// counts the rows this call and the calls after it are expected to bring
// (an import knows them): the collection's store makes room for them all at
// once rather than growing again at each call.
std::expected<void, EngineError> upsert_vector_batches(const VectorDataScope& scope, std::string_view collection,
                                                       std::span<std::vector<VectorUpsertEntry>> batches,
                                                       std::size_t rows_to_come = 0);
// One commit for the whole batch; a repeated key continues its revision and
// only its last entry is written. An empty batch writes nothing.
std::expected<VectorBatchUpsertOutcome, EngineError> upsert_vectors(const VectorDataScope& scope,
                                                                    std::string_view collection,
                                                                    std::vector<VectorUpsertEntry> entries);
std::expected<VectorUpdateOutcome, EngineError> update_vector_embedding(const VectorDataScope& scope,
                                                                        std::string_view collection, std::string key,
                                                                        std::vector<float> embedding);
// Top-level fields of the patch replace (or add) those of the stored metadata.
std::expected<VectorUpdateOutcome, EngineError> update_vector_metadata(const VectorDataScope& scope,
                                                                       std::string_view collection, std::string key,
                                                                       json::Object patch);
// The revision the key's next write continues from: its live record, else the
// newest live version still retained, else none.
std::expected<std::optional<std::uint64_t>, EngineError> latest_vector_revision(const VectorDataScope& scope,
                                                                                const BranchRecord& branch,
                                                                                std::string_view collection,
                                                                                std::string_view key);

// ---- deletes ----------------------------------------------------------------

std::expected<VectorDeleteOutcome, EngineError> delete_vector(const VectorDataScope& scope,
                                                              std::string_view collection, std::string key);
// A key repeated in the list is answered false at its later positions.
std::expected<VectorBatchDeleteOutcome, EngineError> delete_vectors(const VectorDataScope& scope,
                                                                    std::string_view collection,
                                                                    std::vector<std::string> keys);
// "vector metadata filter must not be empty for filtered delete" for no
// conditions, before anything is read. Split into commits as a forced
// collection delete is.
std::expected<VectorBulkDeleteOutcome, EngineError> delete_vectors_by_filter(const VectorDataScope& scope,
                                                                             std::string_view collection,
                                                                             const VectorMetadataFilter& filter);
std::expected<VectorBulkDeleteOutcome, EngineError> delete_all_vectors(const VectorDataScope& scope,
                                                                       std::string_view collection);

// ---- reads ------------------------------------------------------------------

std::expected<std::optional<VectorEntry>, EngineError> get_vector(const VectorDataScope& scope,
                                                                  std::string_view collection, std::string_view key,
                                                                  AsOfPoint at);
std::expected<std::vector<std::optional<VectorEntry>>, EngineError> get_vectors(
    const VectorDataScope& scope, std::string_view collection, const std::vector<std::string>& keys);
// A row that does not decode still exists here.
std::expected<std::vector<bool>, EngineError> vectors_exist(const VectorDataScope& scope, std::string_view collection,
                                                            const std::vector<std::string>& keys);
std::expected<bool, EngineError> vector_key_exists(const VectorDataScope& scope, std::string_view collection,
                                                   std::string_view key);
// From `start` (inclusive) in key order, at most `limit` entries.
std::expected<std::vector<VectorEntry>, EngineError> scan_vectors(const VectorDataScope& scope,
                                                                  std::string_view collection,
                                                                  std::optional<std::string_view> start,
                                                                  std::optional<std::uint64_t> limit);
// The live entries scan_vectors reads, those whose key starts with
// `prefix`, handed to `visit` in key order until it answers false, taken
// from the collection's store in memory when it stands at the head (no row
// decoded). False, with nothing visited, when it does not: scan instead.
std::expected<bool, EngineError> visit_current_vectors(const VectorDataScope& scope, std::string_view collection,
                                                       std::string_view prefix,
                                                       FunctionRef<bool(const StoredVectorView&)> visit);
std::expected<VectorSample, EngineError> sample_vectors(const VectorDataScope& scope, std::string_view collection,
                                                        std::uint64_t count);
std::expected<std::uint64_t, EngineError> count_vectors(const VectorDataScope& scope, std::string_view collection,
                                                        AsOfPoint at);
// Keys after the (exclusive) cursor that start with the prefix.
std::expected<VectorKeyPage, EngineError> list_vector_keys(const VectorDataScope& scope, std::string_view collection,
                                                           std::optional<std::string_view> prefix,
                                                           std::optional<std::string_view> cursor,
                                                           std::uint64_t limit, AsOfPoint at);
// Newest first, deletions included; none when no version is retained.
std::expected<std::optional<std::vector<VectorHistoryEntry>>, EngineError> read_vector_history(
    const VectorDataScope& scope, std::string_view collection, std::string_view key);

// ---- search -----------------------------------------------------------------

// The top k by exact score (higher is better), ties to the smaller key,
// with the diagnostics of how the search ran. Indexes listed in the
// collection's index manifest answer for the rows they cover.
std::expected<VectorSearchResult, EngineError> search_vectors(const VectorDataScope& scope,
                                                              std::string_view collection,
                                                              std::span<const float> query, std::uint64_t k,
                                                              const std::optional<VectorMetadataFilter>& filter,
                                                              AsOfPoint at);
// The same under another policy (tests and benchmarks reach HNSW indexes so).
std::expected<VectorSearchResult, EngineError> search_vectors_with_policy(
    const VectorDataScope& scope, std::string_view collection, std::span<const float> query, std::uint64_t k,
    const std::optional<VectorMetadataFilter>& filter, AsOfPoint at, const VectorSearchPolicy& policy);
// The same, matches only.
std::expected<std::vector<VectorMatch>, EngineError> query_vectors(const VectorDataScope& scope,
                                                                   std::string_view collection,
                                                                   std::span<const float> query, std::uint64_t k,
                                                                   const std::optional<VectorMetadataFilter>& filter,
                                                                   AsOfPoint at);

// ---- scoring and filters (pure) -------------------------------------------

// Higher is better: cosine in f64 clamped to [-1, 1] (0 when a norm is 0);
// euclidean 1 / (1 + distance) in f64; dot product summed in f32 from index
// 0. Different lengths fail with "vector score dimension mismatch".
std::expected<float, EngineError> vector_score(std::span<const float> query, std::span<const float> embedding,
                                               VectorMetric metric);
bool metadata_filter_matches(const VectorMetadataFilter& filter, const std::optional<json::Value>& metadata);
// Whether a precedes b in match order: score descending under the f32 total
// order, then key ascending by bytes.
bool match_precedes(float score_a, std::string_view key_a, float score_b, std::string_view key_b);

}  // namespace velmor::engine
