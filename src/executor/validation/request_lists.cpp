#include "executor/validation/request_lists.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/validation/argument_checks.h"

namespace velmor::executor {

std::expected<std::vector<std::string>, ExecutorError> validate_edge_type_list(std::vector<std::string> edge_types) {
  return check_request_list(std::move(edge_types),
                            [](std::string edge_type) -> std::expected<std::string, ExecutorError> {
                              auto checked = engine::validate_graph_edge_type_arg(std::move(edge_type));
                              if (!checked) return std::unexpected(convert_engine_error(std::move(checked.error())));
                              return std::move(*checked);
                            });
}

std::optional<std::vector<float>> narrow_embedding_to_f32(std::span<const double> values) {
  constexpr double kLargest = static_cast<double>(std::numeric_limits<float>::max());
  // Every value is judged (NaN and the infinities fail the comparison too)
  // and narrowed in the same pass, two a step, with no branch per value: a
  // loop that stops at the first bad value is not taken several at once by
  // the compiler, and every row of a JSON Lines import comes through here.
  // The narrowing rounds as the scalar conversion does (both follow the
  // rounding mode); a list with a bad value is dropped whole.
  std::vector<float> out(values.size());
  std::size_t i = 0;
  bool fits = true;
#if defined(__SSE2__)
  const __m128d largest = _mm_set1_pd(kLargest);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  __m128d within = _mm_castsi128_pd(_mm_set1_epi64x(-1));
  for (; i + 2 <= values.size(); i += 2) {
    const __m128d pair = _mm_loadu_pd(values.data() + i);
    within = _mm_and_pd(within, _mm_cmple_pd(_mm_and_pd(pair, magnitude), largest));
    _mm_storel_pi(reinterpret_cast<__m64*>(out.data() + i), _mm_cvtpd_ps(pair));
  }
  fits = _mm_movemask_pd(within) == 3;
#endif
  for (; i < values.size(); ++i) {
    const bool value_fits = std::fabs(values[i]) <= kLargest;
    fits &= value_fits;
    // A value beyond the float range is not converted: that is undefined.
    out[i] = value_fits ? static_cast<float>(values[i]) : 0.0f;
  }
  if (!fits) return std::nullopt;
  return out;
}

}  // namespace velmor::executor

namespace velmor::executor {

std::expected<std::vector<engine::VectorFilterCondition>, engine::EngineError> validate_vector_filters(
    std::vector<VectorFilterCondition> conditions) {
  return check_request_list(
      std::move(conditions),
      [](VectorFilterCondition condition) -> std::expected<engine::VectorFilterCondition, engine::EngineError> {
        engine::VectorFilterCondition out;
        out.field = std::move(condition.field);
        std::optional<double> number;
        switch (condition.value.kind()) {
          case VectorScalarKind::Null:
            break;
          case VectorScalarKind::Bool:
            out.value = std::get<bool>(condition.value.value);
            break;
          case VectorScalarKind::Number: {
            const double value = std::get<double>(condition.value.value);
            number = value;
            out.value = engine::VectorFilterNumber{value, std::move(condition.value.exact_integer)};
            break;
          }
          case VectorScalarKind::String:
            out.value = std::move(std::get<std::string>(condition.value.value));
            break;
        }
        if (auto checked = engine::validate_vector_filter(out.field, number); !checked) {
          return std::unexpected(std::move(checked.error()));
        }
        return out;
      });
}

}  // namespace velmor::executor
