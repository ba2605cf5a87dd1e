#pragma once
// The CPU-specific kernels behind score_embedding_blocks, each in its own
// file built for its instruction set. Called only when the CPU has it.

#include "engine/data/vector/embedding_kernels.h"

namespace velmor::engine::kernels {

// `query_f64` holds the query widened to f64, `query_norm` its squared norm.
struct KernelQuery {
  const float* values = nullptr;
  const double* widened = nullptr;
  double squared_norm = 0;
};

void score_blocks_avx512(const KernelQuery& query, VectorMetric metric, const EmbeddingBlocks& blocks, float* scores);
void score_blocks_avx2(const KernelQuery& query, VectorMetric metric, const EmbeddingBlocks& blocks, float* scores);

}  // namespace velmor::engine::kernels
