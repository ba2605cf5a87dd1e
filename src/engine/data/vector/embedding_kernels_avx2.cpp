// The AVX2 kernels: four f64 lanes (or eight f32 lanes) per vector, two
// blocks of sixteen rows in flight so the additions of different rows
// overlap. Built with the AVX2 target attribute and called only on CPUs that
// have it.

#include <immintrin.h>

#include "engine/data/vector/embedding_kernel_variants.h"

#if defined(__x86_64__)

#define VELMOR_AVX2 __attribute__((target("avx2")))

namespace velmor::engine::kernels {

namespace {

constexpr std::size_t kRows = kEmbeddingBlockRows;

// The loops over the blocks and lanes of a group are unrolled so that every
// accumulator stays in a register.
constexpr std::size_t kLanes = 4;                  // f64 lanes per vector
constexpr std::size_t kVectors = kRows / kLanes;  // f64 vectors per block row set

VELMOR_AVX2 inline __m256d widened(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

// cosine_of over four lanes: 0 where the norms' product is 0, else the
// quotient clamped to [-1, 1]; max/min keep a -0.0 quotient as it is.
VELMOR_AVX2 inline void finish_cosine(__m256d dot, double query_norm, const double* norms, float* out) {
  const __m256d product = _mm256_mul_pd(_mm256_set1_pd(query_norm), _mm256_loadu_pd(norms));
  const __m256d zero = _mm256_cmp_pd(product, _mm256_setzero_pd(), _CMP_EQ_OQ);
  __m256d c = _mm256_div_pd(dot, _mm256_sqrt_pd(product));
  c = _mm256_min_pd(_mm256_max_pd(c, _mm256_set1_pd(-1.0)), _mm256_set1_pd(1.0));
  c = _mm256_blendv_pd(c, _mm256_setzero_pd(), zero);
  _mm_storeu_ps(out, _mm256_cvtpd_ps(c));
}

VELMOR_AVX2 inline void finish_euclidean(__m256d sum, float* out) {
  const __m256d one = _mm256_set1_pd(1.0);
  _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_div_pd(one, _mm256_add_pd(one, _mm256_sqrt_pd(sum)))));
}

// Cosine (the dot product, finished with the norms) and euclidean (the
// squared distance) sum in f64 over the same walk.
template <std::size_t G, VectorMetric M>
VELMOR_AVX2 void f64_group(const KernelQuery& q, const EmbeddingBlocks& blocks, std::size_t first, float* scores) {
  const std::size_t n = blocks.dimension;
  const float* base = blocks.values + first * kRows * n;
  __m256d acc[kVectors * G];
#pragma GCC unroll 16
  for (std::size_t j = 0; j < kVectors * G; ++j) acc[j] = _mm256_setzero_pd();
  for (std::size_t i = 0; i < n; ++i) {
    const __m256d qi = _mm256_set1_pd(q.widened[i]);
#pragma GCC unroll 16
    for (std::size_t g = 0; g < G; ++g) {
      const float* p = base + g * kRows * n + i * kRows;
#pragma GCC unroll 16
      for (std::size_t v = 0; v < kVectors; ++v) {
        const __m256d e = widened(p + v * kLanes);
        if constexpr (M == VectorMetric::Cosine) {
          acc[g * kVectors + v] = _mm256_add_pd(acc[g * kVectors + v], _mm256_mul_pd(qi, e));
        } else {
          const __m256d d = _mm256_sub_pd(qi, e);
          acc[g * kVectors + v] = _mm256_add_pd(acc[g * kVectors + v], _mm256_mul_pd(d, d));
        }
      }
    }
  }
#pragma GCC unroll 16
  for (std::size_t j = 0; j < kVectors * G; ++j) {
    const std::size_t row = first * kRows + j * kLanes;
    if constexpr (M == VectorMetric::Cosine) {
      finish_cosine(acc[j], q.squared_norm, blocks.squared_norms + row, scores + row);
    } else {
      finish_euclidean(acc[j], scores + row);
    }
  }
}

template <std::size_t G>
VELMOR_AVX2 void dot_group(const KernelQuery& q, const EmbeddingBlocks& blocks, std::size_t first, float* scores) {
  const std::size_t n = blocks.dimension;
  const float* base = blocks.values + first * kRows * n;
  __m256 acc[2 * G];
  #pragma GCC unroll 16
  for (std::size_t j = 0; j < 2 * G; ++j) acc[j] = _mm256_set1_ps(-0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const __m256 qi = _mm256_set1_ps(q.values[i]);
    #pragma GCC unroll 16
    for (std::size_t g = 0; g < G; ++g) {
      const float* p = base + g * kRows * n + i * kRows;
      acc[2 * g] = _mm256_add_ps(acc[2 * g], _mm256_mul_ps(qi, _mm256_loadu_ps(p)));
      acc[2 * g + 1] = _mm256_add_ps(acc[2 * g + 1], _mm256_mul_ps(qi, _mm256_loadu_ps(p + 8)));
    }
  }
  #pragma GCC unroll 16
  for (std::size_t j = 0; j < 2 * G; ++j) _mm256_storeu_ps(scores + first * kRows + j * 8, acc[j]);
}

template <std::size_t G>
VELMOR_AVX2 void score_group(const KernelQuery& q, VectorMetric metric, const EmbeddingBlocks& blocks,
                             std::size_t first, float* scores) {
  switch (metric) {
    case VectorMetric::Cosine: f64_group<G, VectorMetric::Cosine>(q, blocks, first, scores); return;
    case VectorMetric::Euclidean: f64_group<G, VectorMetric::Euclidean>(q, blocks, first, scores); return;
    case VectorMetric::DotProduct: dot_group<G>(q, blocks, first, scores); return;
  }
}

}  // namespace

VELMOR_AVX2 void score_blocks_avx2(const KernelQuery& query, VectorMetric metric, const EmbeddingBlocks& blocks,
                                   float* scores) {
  constexpr std::size_t kGroup = 2;
  std::size_t b = 0;
  for (; b + kGroup <= blocks.block_count; b += kGroup) score_group<kGroup>(query, metric, blocks, b, scores);
  for (; b < blocks.block_count; ++b) score_group<1>(query, metric, blocks, b, scores);
}

}  // namespace velmor::engine::kernels

#endif
