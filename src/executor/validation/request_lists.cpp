#include "executor/validation/request_lists.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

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
  // One pass that judges every value (NaN and the infinities fail the
  // comparison too), then one that narrows them all: both loops vectorise,
  // where a check and an append per value did not.
  if (!std::all_of(values.begin(), values.end(), [](double value) { return std::fabs(value) <= kLargest; })) {
    return std::nullopt;
  }
  return std::vector<float>(values.begin(), values.end());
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
