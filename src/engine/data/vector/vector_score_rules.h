#pragma once
// The last step of each metric's score, shared by the one-pair score and the
// many-row kernels so that both finish a sum the same way.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace velmor::engine {

inline float cosine_of(double dot, double query_norm, double embedding_norm) {
  const double norms = query_norm * embedding_norm;
  // A zero vector is legal and scores 0 against anything, never NaN.
  if (norms == 0) return 0.0f;
  return static_cast<float>(std::clamp(dot / std::sqrt(norms), -1.0, 1.0));
}

inline float euclidean_of(double squared_distance) {
  return static_cast<float>(1.0 / (1.0 + std::sqrt(squared_distance)));
}

// The f32 total order as a signed integer: the bits read as i32, the other 31
// bits inverted when the sign is set. -0.0 lies below +0.0, a positive NaN
// above +infinity and a negative NaN below -infinity.
inline std::int32_t score_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

// The sum of squares of a vector, in f64 from index 0, as cosine sums it.
inline double squared_norm_of(const float* values, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(values[i]) * static_cast<double>(values[i]);
  return sum;
}

}  // namespace velmor::engine
