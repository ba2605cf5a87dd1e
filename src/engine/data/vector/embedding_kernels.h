#pragma once
// Scores of many stored rows against one query at once, each bit for bit the
// score vector_score gives for the pair.
//
// Rows are laid out in blocks of kEmbeddingBlockRows: inside a block, the
// values of dimension i of the block's rows are adjacent (row r of the block
// at i * kEmbeddingBlockRows + r). A kernel gives every row its own lane and
// walks the dimensions from index 0 upwards, so each row's sum is taken in
// exactly the order of the one-pair rule (f64 for cosine and euclidean, f32
// from -0.0 for dot product) while many rows advance side by side. Products
// and sums stay separate operations (these files are built without
// floating-point contraction): a fused multiply-add would round differently.
//
// The kernel is picked once per process from the CPU's features (AVX-512,
// AVX2, else the portable one, SSE2 on x86-64); the build never assumes them.

#include <cstddef>
#include <cstdint>

#include "engine/codec/vector_records.h"

namespace velmor::engine {

inline constexpr std::size_t kEmbeddingBlockRows = 16;

struct EmbeddingBlocks {
  const float* values = nullptr;         // block_count blocks of kEmbeddingBlockRows x dimension
  const double* squared_norms = nullptr;  // per row, f64 from index 0 (read for cosine only)
  std::size_t block_count = 0;
  std::size_t dimension = 0;
};

// `scores` receives kEmbeddingBlockRows x block_count values, row order;
// `query` has `blocks.dimension` values.
void score_embedding_blocks(const float* query, VectorMetric metric, const EmbeddingBlocks& blocks, float* scores);

enum class EmbeddingKernel : std::uint8_t { Portable, Avx2, Avx512 };

// The kernel in use and its name ("avx512", "avx2" or "portable").
EmbeddingKernel embedding_kernel();
const char* embedding_kernel_name();

// For tests: whether this CPU runs a kernel, and scoring with that kernel.
bool embedding_kernel_supported(EmbeddingKernel kernel);
void score_embedding_blocks_with(EmbeddingKernel kernel, const float* query, VectorMetric metric,
                                 const EmbeddingBlocks& blocks, float* scores);

}  // namespace velmor::engine
