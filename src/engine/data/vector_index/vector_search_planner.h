#pragma once
// The plan of one vector search: exact scoring of the given rows, or the
// loaded flat or HNSW indexes together with the given rows they do not cover
// (the active delta).
//
// Every source offers candidates; candidates are merged by key (a later one
// wins with a higher commit version, or an equal version and a later
// timestamp, or both equal when it is a deletion), deletions and rows the
// filter refuses are dropped, every survivor is scored exactly against the
// query and the best k are returned in match order. An indexed search that
// returns fewer than k matches over the whole collection's rows is run again
// exactly (the underfill fallback).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/vector/embedding_store.h"
#include "engine/data/vector/vector_results.h"
#include "engine/data/vector/vector_search_policy.h"
#include "engine/data/vector_index/vector_index_selection.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// A deletion of a vector key, at the version and timestamp of its commit.
struct VectorDeletion {
  std::string key;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
};

struct VectorSearchRequest {
  std::string_view collection;
  std::span<const float> query;
  VectorMetric metric = VectorMetric::Cosine;
  std::uint64_t k = 0;
  const std::optional<VectorMetadataFilter>* filter = nullptr;
  AsOfPoint at;
};

// `rows` (the live rows, one per key) and `deletions` are either every row of
// the collection at the searched point (allow_fallback true) or the rows
// written after the indexes' coverage (allow_fallback false). Filters are
// matched through the store, which keeps their answers per row state. `estimated_size` is the
// collection size the thresholds are compared with.
std::expected<VectorSearchResult, EngineError> plan_vector_search(const VectorSearchRequest& request,
                                                                  EmbeddingStore& rows,
                                                                  const std::vector<VectorDeletion>& deletions,
                                                                  const VectorIndexSelection& selection,
                                                                  const VectorSearchPolicy& policy,
                                                                  std::uint64_t estimated_size, bool allow_fallback);

}  // namespace velmor::engine
