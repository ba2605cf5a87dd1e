// The exact score of one stored vector against a query, the metadata filter
// test, and the order of search results.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/data/vector/vector_exact_scoring.h"
#include "engine/data/vector/vector_service.h"

namespace velmor::engine {

namespace {

EngineError score_dimension_error() {
  return EngineError::new_error("invalid_argument.engine.vector_dimension", "vector score dimension mismatch");
}

// The f32 total order as a signed integer: the bits read as i32, the other 31
// bits inverted when the sign is set. -0.0 lies below +0.0, a positive NaN
// above +infinity and a negative NaN below -infinity.
std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

double number_as_double(const json::Value& v) {
  if (v.is_u64()) return static_cast<double>(v.as_u64());
  if (v.is_i64()) return static_cast<double>(v.as_i64());
  return v.as_f64();
}

// Two integers of the JSON model, compared by value whatever their kinds.
bool integers_equal(const json::Value& a, const json::Value& b) {
  const bool a_negative = a.is_i64() && a.as_i64() < 0;
  const bool b_negative = b.is_i64() && b.as_i64() < 0;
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
    return condition.exact_integer && !stored.is_f64() && integers_equal(*condition.exact_integer, stored);
  }
  return std::bit_cast<std::uint64_t>(number_as_double(stored)) == std::bit_cast<std::uint64_t>(condition.value);
}

bool condition_holds(const VectorFilterCondition& condition, const json::Value& stored) {
  return std::visit(
      [&](const auto& value) -> bool {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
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

float cosine_of(double dot, double query_norm, double embedding_norm) {
  const double norms = query_norm * embedding_norm;
  // A zero vector is legal and scores 0 against anything, never NaN.
  if (norms == 0) return 0.0f;
  return static_cast<float>(std::clamp(dot / std::sqrt(norms), -1.0, 1.0));
}

float euclidean_of(double squared_distance) { return static_cast<float>(1.0 / (1.0 + std::sqrt(squared_distance))); }

constexpr std::size_t kLanes = 4;

// One block of up to four entries: `lanes` embeddings summed side by side.
void score_block(std::span<const float> query, double query_norm, VectorMetric metric,
                 const DecodedVector* const* block, std::size_t lanes, float* out) {
  const std::size_t n = query.size();
  const float* e[kLanes];
  for (std::size_t j = 0; j < kLanes; ++j) e[j] = block[j < lanes ? j : 0]->entry.embedding.data();
  switch (metric) {
    case VectorMetric::Cosine: {
      double dot[kLanes] = {0, 0, 0, 0};
      for (std::size_t i = 0; i < n; ++i) {
        const double q = query[i];
        for (std::size_t j = 0; j < kLanes; ++j) dot[j] += q * static_cast<double>(e[j][i]);
      }
      for (std::size_t j = 0; j < lanes; ++j) out[j] = cosine_of(dot[j], query_norm, block[j]->squared_norm);
      return;
    }
    case VectorMetric::Euclidean: {
      double sum[kLanes] = {0, 0, 0, 0};
      for (std::size_t i = 0; i < n; ++i) {
        const double q = query[i];
        for (std::size_t j = 0; j < kLanes; ++j) {
          const double d = q - static_cast<double>(e[j][i]);
          sum[j] += d * d;
        }
      }
      for (std::size_t j = 0; j < lanes; ++j) out[j] = euclidean_of(sum[j]);
      return;
    }
    case VectorMetric::DotProduct: {
      float sum[kLanes] = {-0.0f, -0.0f, -0.0f, -0.0f};
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < kLanes; ++j) sum[j] += query[i] * e[j][i];
      }
      for (std::size_t j = 0; j < lanes; ++j) out[j] = sum[j];
      return;
    }
  }
}

}  // namespace

void score_decoded_vectors(std::span<const float> query, VectorMetric metric,
                           const std::vector<const DecodedVector*>& entries, std::span<float> scores) {
  double query_norm = 0;
  for (float value : query) query_norm += static_cast<double>(value) * static_cast<double>(value);
  for (std::size_t start = 0; start < entries.size(); start += kLanes) {
    const std::size_t lanes = std::min(kLanes, entries.size() - start);
    score_block(query, query_norm, metric, entries.data() + start, lanes, scores.data() + start);
  }
}

std::expected<float, EngineError> vector_score(std::span<const float> query, std::span<const float> embedding,
                                               VectorMetric metric) {
  if (query.size() != embedding.size()) return std::unexpected(score_dimension_error());
  const std::size_t n = query.size();
  switch (metric) {
    case VectorMetric::Cosine: {
      double dot = 0;
      double query_norm = 0;
      double embedding_norm = 0;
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
      return euclidean_of(sum);
    }
    case VectorMetric::DotProduct: {
      float sum = -0.0f;
      for (std::size_t i = 0; i < n; ++i) sum += query[i] * embedding[i];
      return sum;
    }
  }
  return 0.0f;
}

bool metadata_filter_matches(const VectorMetadataFilter& filter, const std::optional<json::Value>& metadata) {
  if (filter.conditions.empty()) return true;
  if (!metadata || !metadata->is_object()) return false;
  for (const VectorFilterCondition& condition : filter.conditions) {
    const json::Value* stored = metadata->find(condition.field);
    if (stored == nullptr || !condition_holds(condition, *stored)) return false;
  }
  return true;
}

bool match_precedes(float score_a, std::string_view key_a, float score_b, std::string_view key_b) {
  const std::int32_t a = total_order_key(score_a);
  const std::int32_t b = total_order_key(score_b);
  if (a != b) return a > b;
  return std::lexicographical_compare(key_a.begin(), key_a.end(), key_b.begin(), key_b.end(),
                                      [](char x, char y) {
                                        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                      });
}

}  // namespace velmor::engine
