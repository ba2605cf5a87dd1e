#include "executor/output/vector_metric.h"

#include <array>

namespace velmor::executor {

std::string_view wire_name(VectorMetric value) {
  static constexpr std::array<std::string_view, 3> kNames = {"cosine", "euclidean",
                                                              "dot_product"};
  return kNames[static_cast<std::size_t>(value)];
}

}  // namespace velmor::executor
