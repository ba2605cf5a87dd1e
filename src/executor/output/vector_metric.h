#pragma once
// The distance metric of a vector collection, as outputs report it.

#include <cstdint>
#include <string_view>

namespace velmor::executor {

enum class VectorMetric : std::uint8_t { Cosine, Euclidean, DotProduct };

std::string_view wire_name(VectorMetric value);

}  // namespace velmor::executor
