#pragma once
// The thresholds and limits of a vector search. Every search command uses
// the defaults; with them HNSW artifacts are never selected (the HNSW
// threshold is the largest u64). Tests and benchmarks may hand another
// policy to search_vectors_with_policy.

#include <cstdint>
#include <limits>

namespace velmor::engine {

struct VectorSearchPolicy {
  std::uint64_t collection_exact_threshold = 64;
  std::uint64_t source_flat_threshold = 64;
  std::uint64_t source_hnsw_threshold = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t active_delta_seal_threshold = 16;
  std::uint64_t overfetch_factor = 4;
  std::uint64_t hnsw_memory_budget_bytes = 67108864;
  std::uint64_t flat_artifact_byte_limit = 67108864;
  std::uint64_t hnsw_artifact_byte_limit = 134217728;
  bool filtered_underfill_fallback = true;
};

}  // namespace velmor::engine
