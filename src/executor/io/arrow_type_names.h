#pragma once
// Arrow data types named as the Arrow format names them (Utf8, Int64,
// Float32, LargeList(...)), for messages.

#include <string>

#include <arrow/type_fwd.h>

namespace velmor::executor::io {

std::string arrow_type_name(const arrow::DataType& type);

}  // namespace velmor::executor::io
