#pragma once
// The integer range gate that runs on a command text before it is read: an
// integer literal outside both 64-bit ranges would lose precision.

#include <expected>
#include <string_view>

#include "executor/errors/executor_error.h"

namespace velmor::executor {

// Fails with "invalid_argument.executor.json_number".
std::expected<void, ExecutorError> check_json_numbers(std::string_view text);

}  // namespace velmor::executor
