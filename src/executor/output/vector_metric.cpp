/*
 * Lets write_json emit a metric as the word enum_word gives.
 */
#include "executor/output/vector_metric.h"

namespace velmor::executor {

std::string_view wire_name(VectorMetric value) { return enum_word(value); }

}  // namespace velmor::executor
