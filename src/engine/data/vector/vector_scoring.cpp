// The exact score of one stored vector against a query, the metadata filter
// test, and the order of search results.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/data/vector/vector_score_rules.h"
#include "engine/data/vector/vector_service.h"

namespace velmor::engine {

namespace {

EngineError score_dimension_error() {
  return EngineError::new_error("invalid_argument.engine.vector_dimension", "vector score dimension mismatch");
}

// An f64 passes through unchanged, while u64 and i64 are converted. An integer beyond 2^53 may
// round here, so number_matches settles integers a double cannot hold before it calls this.
double number_as_double(const json::Value& v) {
  if (v.is_u64()) return static_cast<double>(v.as_u64());
  if (v.is_i64()) return static_cast<double>(v.as_i64());
  return v.as_f64();
}

// Two integers of the JSON model, compared by value whatever their kinds.
bool integers_equal(const json::Value& a, const json::Value& b) {
  const bool a_negative = a.is_i64() && a.as_i64() < 0;
  const bool b_negative = b.is_i64() && b.as_i64() < 0;
  // The signs must be compared before the magnitudes: -1 cast to u64 is 18446744073709551615,
  // which would otherwise equal the largest u64.
  if (a_negative != b_negative) return false;
  if (a_negative) return a.as_i64() == b.as_i64();
  const auto magnitude = [](const json::Value& v) {
    return v.is_u64() ? v.as_u64() : static_cast<std::uint64_t>(v.as_i64());
  };
  return magnitude(a) == magnitude(b);
}

bool number_matches(const VectorFilterNumber& condition, const json::Value& stored) {
  if (!stored.is_number()) return false;
  // An integer that a double cannot hold equals only the same integer, on
  // either side: rounding would otherwise make neighbouring ids equal.
  if (condition.exact_integer || !json::number_is_exact_double(stored)) {
    // A stored f64 never matches on this branch, even when it lies next to the integer asked for.
    return condition.exact_integer && !stored.is_f64() && integers_equal(*condition.exact_integer, stored);
  }
  // Both sides are compared by bits after conversion, so a stored integer 5 matches a condition of
  // 5.0, but a stored -0.0 does not match 0.0.
  return std::bit_cast<std::uint64_t>(number_as_double(stored)) == std::bit_cast<std::uint64_t>(condition.value);
}

bool condition_holds(const VectorFilterCondition& condition, const json::Value& stored) {
  return std::visit(
      [&](const auto& value) -> bool {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // Matches a field stored as null, not an absent one: metadata_filter_matches rejects a
          // missing field before it gets here.
          return stored.is_null();
        } else if constexpr (std::is_same_v<T, bool>) {
          return stored.is_bool() && stored.as_bool() == value;
        } else if constexpr (std::is_same_v<T, VectorFilterNumber>) {
          return number_matches(value, stored);
        } else {
          return stored.is_string() && stored.as_string() == value;
        }
      },
      condition.value);
}

}  // namespace

std::expected<float, EngineError> vector_score(std::span<const float> query, std::span<const float> embedding,
                                               VectorMetric metric) {
  if (query.size() != embedding.size()) return std::unexpected(score_dimension_error());
  const std::size_t n = query.size();
  switch (metric) {
    case VectorMetric::Cosine: {
      double dot = 0;
      double query_norm = 0;
      double embedding_norm = 0;
      // Each value is widened to double before it is multiplied, and the sums run from index 0.
      // squared_norm_of sums the same way, so changing the order or the width here could make the
      // two norms differ in their last bits.
      for (std::size_t i = 0; i < n; ++i) {
        const double q = query[i];
        const double e = embedding[i];
        dot += q * e;
        query_norm += q * q;
        embedding_norm += e * e;
      }
      return cosine_of(dot, query_norm, embedding_norm);
    }
    case VectorMetric::Euclidean: {
      double sum = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(query[i]) - static_cast<double>(embedding[i]);
        sum += d * d;
      }
      // For (0, 0) against (3, 4) the sum is 25, the distance 5 and the score 1 / 6; identical
      // vectors score 1.
      return euclidean_of(sum);
    }
    case VectorMetric::DotProduct: {
      // -0.0 is the neutral start of a float sum: products that are all -0.0 stay -0.0, where a
      // start of +0.0 would turn them into +0.0, which match_precedes ranks differently.
      float sum = -0.0f;
      for (std::size_t i = 0; i < n; ++i) sum += query[i] * embedding[i];
      return sum;
    }
  }
  return 0.0f;
}

bool metadata_filter_matches(const VectorMetadataFilter& filter, const std::optional<json::Value>& metadata) {
  // No conditions match everything, even a vector without metadata; with conditions, all of them
  // must hold.
  if (filter.conditions.empty()) return true;
  if (!metadata || !metadata->is_object()) return false;
  for (const VectorFilterCondition& condition : filter.conditions) {
    const json::Value* stored = metadata->find(condition.field);
    if (stored == nullptr || !condition_holds(condition, *stored)) return false;
  }
  return true;
}

bool match_precedes(float score_a, std::string_view key_a, float score_b, std::string_view key_b) {
  // Integer keys keep the order strict even for NaN scores, which plain float comparison would
  // leave unordered. +0.0 maps to 0 and -0.0 to -1, so +0.0 comes first.
  const std::int32_t a = score_order_key(score_a);
  const std::int32_t b = score_order_key(score_b);
  if (a != b) return a > b;
  // Bytes are compared unsigned, since where char is signed a byte such as 0xC3 would sort before
  // ASCII letters. Equal score and key give false, as a sort's comparison requires.
  return std::lexicographical_compare(key_a.begin(), key_a.end(), key_b.begin(), key_b.end(),
                                      [](char x, char y) {
                                        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                      });
}

}  // namespace velmor::engine
