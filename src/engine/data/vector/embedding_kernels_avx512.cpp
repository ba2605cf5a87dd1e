// The AVX-512 kernels: eight f64 lanes (or sixteen f32 lanes) per vector,
// four blocks of sixteen rows in flight so the additions of different rows
// overlap, the next group's lines prefetched. Built with the AVX-512 target
// attribute and called only on CPUs that have it.

#include <immintrin.h>

#include <cstdint>

#include "engine/data/vector/embedding_kernel_variants.h"

#if defined(__x86_64__)

#define VELMOR_AVX512 __attribute__((target("avx512f")))

// GCC 12's AVX-512 set and convert intrinsics start from an undefined
// register they then fully overwrite; its uninitialised-use warnings are
// false alarms.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace velmor::engine::kernels {

namespace {

constexpr std::size_t kRows = kEmbeddingBlockRows;

// The loops over the blocks and lanes of a group are unrolled so that every
// accumulator stays in a register.

// cosine_of over eight lanes: 0 where the norms' product is 0, else the
// quotient clamped to [-1, 1]; max/min keep a -0.0 quotient as it is.
VELMOR_AVX512 inline void finish_cosine(__m512d dot, double query_norm, const double* norms, float* out) {
  const __m512d product = _mm512_mul_pd(_mm512_set1_pd(query_norm), _mm512_loadu_pd(norms));
  const __mmask8 zero = _mm512_cmp_pd_mask(product, _mm512_setzero_pd(), _CMP_EQ_OQ);
  __m512d c = _mm512_div_pd(dot, _mm512_sqrt_pd(product));
  c = _mm512_min_pd(_mm512_max_pd(c, _mm512_set1_pd(-1.0)), _mm512_set1_pd(1.0));
  c = _mm512_mask_blend_pd(zero, c, _mm512_setzero_pd());
  _mm256_storeu_ps(out, _mm512_cvtpd_ps(c));
}

VELMOR_AVX512 inline void finish_euclidean(__m512d sum, float* out) {
  const __m512d one = _mm512_set1_pd(1.0);
  _mm256_storeu_ps(out, _mm512_cvtpd_ps(_mm512_div_pd(one, _mm512_add_pd(one, _mm512_sqrt_pd(sum)))));
}

// Asks for the same dimension of the next group's blocks ahead of use. The
// address is formed as an integer: past the last block it points nowhere,
// which a prefetch tolerates.
inline void prefetch_ahead(const float* p, std::size_t floats) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + floats * sizeof(float)),
               _MM_HINT_T0);
}

// Cosine (the dot product, finished with the norms) and euclidean (the
// squared distance) sum in f64 over the same walk.
template <std::size_t G, VectorMetric M>
VELMOR_AVX512 void f64_group(const KernelQuery& q, const EmbeddingBlocks& blocks, std::size_t first,
                             float* scores) {
  const std::size_t n = blocks.dimension;
  const float* base = blocks.values + first * kRows * n;
  __m512d acc[2 * G];
#pragma GCC unroll 16
  for (std::size_t j = 0; j < 2 * G; ++j) acc[j] = _mm512_setzero_pd();
  for (std::size_t i = 0; i < n; ++i) {
    const __m512d qi = _mm512_set1_pd(q.widened[i]);
#pragma GCC unroll 16
    for (std::size_t g = 0; g < G; ++g) {
      const float* p = base + g * kRows * n + i * kRows;
      prefetch_ahead(p, G * kRows * n);
#pragma GCC unroll 16
      for (std::size_t h = 0; h < 2; ++h) {
        const __m512d e = _mm512_cvtps_pd(_mm256_loadu_ps(p + h * 8));
        if constexpr (M == VectorMetric::Cosine) {
          acc[2 * g + h] = _mm512_add_pd(acc[2 * g + h], _mm512_mul_pd(qi, e));
        } else {
          const __m512d d = _mm512_sub_pd(qi, e);
          acc[2 * g + h] = _mm512_add_pd(acc[2 * g + h], _mm512_mul_pd(d, d));
        }
      }
    }
  }
#pragma GCC unroll 16
  for (std::size_t j = 0; j < 2 * G; ++j) {
    const std::size_t row = first * kRows + j * 8;
    if constexpr (M == VectorMetric::Cosine) {
      finish_cosine(acc[j], q.squared_norm, blocks.squared_norms + row, scores + row);
    } else {
      finish_euclidean(acc[j], scores + row);
    }
  }
}

template <std::size_t G>
VELMOR_AVX512 void dot_group(const KernelQuery& q, const EmbeddingBlocks& blocks, std::size_t first,
                             float* scores) {
  const std::size_t n = blocks.dimension;
  const float* base = blocks.values + first * kRows * n;
  __m512 acc[G];
  #pragma GCC unroll 16
  for (std::size_t g = 0; g < G; ++g) acc[g] = _mm512_set1_ps(-0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const __m512 qi = _mm512_set1_ps(q.values[i]);
    #pragma GCC unroll 16
    for (std::size_t g = 0; g < G; ++g) {
      const float* p = base + g * kRows * n + i * kRows;
      prefetch_ahead(p, G * kRows * n);
      acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(qi, _mm512_loadu_ps(p)));
    }
  }
  #pragma GCC unroll 16
  for (std::size_t g = 0; g < G; ++g) _mm512_storeu_ps(scores + (first + g) * kRows, acc[g]);
}

template <std::size_t G>
VELMOR_AVX512 void score_group(const KernelQuery& q, VectorMetric metric, const EmbeddingBlocks& blocks,
                               std::size_t first, float* scores) {
  switch (metric) {
    case VectorMetric::Cosine: f64_group<G, VectorMetric::Cosine>(q, blocks, first, scores); return;
    case VectorMetric::Euclidean: f64_group<G, VectorMetric::Euclidean>(q, blocks, first, scores); return;
    case VectorMetric::DotProduct: dot_group<G>(q, blocks, first, scores); return;
  }
}

}  // namespace

VELMOR_AVX512 void score_blocks_avx512(const KernelQuery& query, VectorMetric metric, const EmbeddingBlocks& blocks,
                                       float* scores) {
  constexpr std::size_t kGroup = 4;
  std::size_t b = 0;
  for (; b + kGroup <= blocks.block_count; b += kGroup) score_group<kGroup>(query, metric, blocks, b, scores);
  for (; b < blocks.block_count; ++b) score_group<1>(query, metric, blocks, b, scores);
}

}  // namespace velmor::engine::kernels

#pragma GCC diagnostic pop

#endif
