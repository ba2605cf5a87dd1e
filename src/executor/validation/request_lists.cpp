#include "executor/validation/request_lists.h"

#include <cmath>
#include <limits>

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

std::optional<std::vector<float>> narrow_embedding_to_f32(const std::vector<double>& values) {
  constexpr double kLargest = static_cast<double>(std::numeric_limits<float>::max());
  std::vector<float> narrowed;
  narrowed.reserve(values.size());
  for (double value : values) {
    if (!std::isfinite(value) || std::fabs(value) > kLargest) return std::nullopt;
    narrowed.push_back(static_cast<float>(value));
  }
  return narrowed;
}

}  // namespace velmor::executor
