#pragma once
// Scores of many decoded entries against one query, each exactly what
// vector_score gives for the pair. Entries are scored four at a time with one
// accumulator each, so every entry keeps its own summation order (from index
// 0 upwards) while the four sums proceed side by side.

#include <span>
#include <vector>

#include "engine/data/vector/vector_entry_cache.h"
#include "engine/data/vector/vector_service.h"

namespace velmor::engine {

// Every entry's embedding has the query's length (the caller checked);
// `scores` has one element per entry.
void score_decoded_vectors(std::span<const float> query, VectorMetric metric,
                           const std::vector<const DecodedVector*>& entries, std::span<float> scores);

}  // namespace velmor::engine
