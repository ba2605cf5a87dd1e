#pragma once
// The distance metric of a vector collection, as outputs report it. The enum
// is the one commands read, so a metric passes from command to output as is.

#include <string_view>

#include "executor/command/records/enums.h"

namespace velmor::executor {

std::string_view wire_name(VectorMetric value);

}  // namespace velmor::executor
