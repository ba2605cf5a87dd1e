#pragma once
// Name checks applied when a connection changes the executor's defaults and
// when a command's scope is resolved: the engine's rules, converted into
// executor errors.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "executor/errors/executor_error.h"

namespace velmor::executor {

// The name, or the fallback when no name is given, checked with the branch
// name rule. Returns the validated owned text.
std::expected<std::string, ExecutorError> check_branch_name_or_default(std::optional<std::string_view> name,
                                                                       std::string_view fallback);
// The same with the product-space rule.
std::expected<std::string, ExecutorError> check_space_name_or_default(std::optional<std::string_view> name,
                                                                      std::string_view fallback);

// A file system path given in the field `field`: refused when it holds a
// NUL byte, which the operating system takes for its end (".bashrc\0.csv"
// would name ".bashrc"), with "invalid_argument.executor.path".
std::expected<void, ExecutorError> check_path_field(std::string_view field, std::string_view path);

}  // namespace velmor::executor
