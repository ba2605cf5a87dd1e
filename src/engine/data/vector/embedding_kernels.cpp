/*
 * Scores blocks of stored rows against one query, using the widest kernel the CPU runs. The entry
 * points pick a kernel function and pass it to run_kernel, which prepares the query once for all
 * blocks. The default choice is made on first use and kept in function-local statics; a caller may
 * also name a kernel, which is checked against the CPU on each call.
 */
#include "engine/data/vector/embedding_kernels.h"

#include <vector>

#include "engine/data/vector/embedding_kernel_variants.h"
#include "engine/data/vector/vector_score_rules.h"

namespace velmor::engine {

namespace {

constexpr std::size_t kRows = kEmbeddingBlockRows;

// One block at a time, one accumulator per row; the compiler may widen the
// row loop into vector lanes, which keeps every row's order.
void portable_blocks(const kernels::KernelQuery& query, VectorMetric metric, const EmbeddingBlocks& blocks,
                     float* scores) {
  const std::size_t n = blocks.dimension;
  for (std::size_t b = 0; b < blocks.block_count; ++b) {
    // With dimension 3, block 1 starts at float 48 and its scores at 16; its row 5 has dimension 2
    // at 48 + 2 * 16 + 5 = 85.
    const float* block = blocks.values + b * kRows * n;
    float* out = scores + b * kRows;
    switch (metric) {
      case VectorMetric::Cosine: {
        double dot[kRows] = {};
        for (std::size_t i = 0; i < n; ++i) {
          const double q = query.widened[i];
          for (std::size_t r = 0; r < kRows; ++r) dot[r] += q * static_cast<double>(block[i * kRows + r]);
        }
        for (std::size_t r = 0; r < kRows; ++r) {
          out[r] = cosine_of(dot[r], query.squared_norm, blocks.squared_norms[b * kRows + r]);
        }
        break;
      }
      case VectorMetric::Euclidean: {
        double sum[kRows] = {};
        for (std::size_t i = 0; i < n; ++i) {
          const double q = query.widened[i];
          for (std::size_t r = 0; r < kRows; ++r) {
            const double d = q - static_cast<double>(block[i * kRows + r]);
            sum[r] += d * d;
          }
        }
        for (std::size_t r = 0; r < kRows; ++r) out[r] = euclidean_of(sum[r]);
        break;
      }
      case VectorMetric::DotProduct: {
        float sum[kRows];
        // Adding -0.0 to 0.0 gives 0.0, so a zero start would lose the sign of a sum made only of
        // -0.0 products.
        for (float& s : sum) s = -0.0f;
        for (std::size_t i = 0; i < n; ++i) {
          const float q = query.values[i];
          for (std::size_t r = 0; r < kRows; ++r) sum[r] += q * block[i * kRows + r];
        }
        for (std::size_t r = 0; r < kRows; ++r) out[r] = sum[r];
        break;
      }
    }
  }
}

using KernelFn = void (*)(const kernels::KernelQuery&, VectorMetric, const EmbeddingBlocks&, float*);

// The feature tests match the target attributes the kernels are built with.
bool cpu_runs(EmbeddingKernel kernel) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  switch (kernel) {
    case EmbeddingKernel::Avx512: return __builtin_cpu_supports("avx512f");
    case EmbeddingKernel::Avx2: return __builtin_cpu_supports("avx2");
    case EmbeddingKernel::Portable: return true;
  }
  return false;
#else
  return kernel == EmbeddingKernel::Portable;
#endif
}

// Does not test the CPU: callers pass a kernel that cpu_runs has accepted. Off x86-64 the other
// kernels are not compiled, hence the guard.
KernelFn function_of(EmbeddingKernel kernel) {
#if defined(__x86_64__)
  if (kernel == EmbeddingKernel::Avx512) return kernels::score_blocks_avx512;
  if (kernel == EmbeddingKernel::Avx2) return kernels::score_blocks_avx2;
#endif
  return portable_blocks;
}

EmbeddingKernel choose_kernel() {
  // Widest first: CPUs with AVX-512 also report AVX2, so the reverse order would never reach it.
  for (EmbeddingKernel kernel : {EmbeddingKernel::Avx512, EmbeddingKernel::Avx2}) {
    if (cpu_runs(kernel)) return kernel;
  }
  return EmbeddingKernel::Portable;
}

void run_kernel(KernelFn fn, const float* query, VectorMetric metric, const EmbeddingBlocks& blocks, float* scores) {
  if (blocks.block_count == 0) return;
  std::vector<double> widened(blocks.dimension);
  for (std::size_t i = 0; i < blocks.dimension; ++i) widened[i] = static_cast<double>(query[i]);
  // Borrows `query` and `widened`, so a kernel must not keep it past the call.
  const kernels::KernelQuery prepared{query, widened.data(), squared_norm_of(query, blocks.dimension)};
  fn(prepared, metric, blocks, scores);
}

}  // namespace

EmbeddingKernel embedding_kernel() {
  static const EmbeddingKernel chosen = choose_kernel();
  return chosen;
}

const char* embedding_kernel_name() {
  switch (embedding_kernel()) {
    case EmbeddingKernel::Avx512: return "avx512";
    case EmbeddingKernel::Avx2: return "avx2";
    case EmbeddingKernel::Portable: return "portable";
  }
  return "portable";
}

bool embedding_kernel_supported(EmbeddingKernel kernel) { return cpu_runs(kernel); }

void score_embedding_blocks(const float* query, VectorMetric metric, const EmbeddingBlocks& blocks, float* scores) {
  static const KernelFn chosen = function_of(embedding_kernel());
  run_kernel(chosen, query, metric, blocks, scores);
}

void score_embedding_blocks_with(EmbeddingKernel kernel, const float* query, VectorMetric metric,
                                 const EmbeddingBlocks& blocks, float* scores) {
  // Leaves `scores` unwritten when the CPU lacks the kernel, as running it would raise an illegal
  // instruction.
  if (!cpu_runs(kernel)) return;
  run_kernel(function_of(kernel), query, metric, blocks, scores);
}

}  // namespace velmor::engine
