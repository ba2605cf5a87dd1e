#pragma once
// Unsigned 64-bit arithmetic that stops at the largest value instead of
// wrapping: byte counts, budgets, limits and counters, where "more than can
// be counted" must stay more.

#include <cstdint>
#include <limits>

namespace velmor {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

constexpr std::uint64_t saturating_inc(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// a + b into `sum`; true when it wrapped.
constexpr bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
  return __builtin_add_overflow(a, b, &sum);
}

}  // namespace velmor
