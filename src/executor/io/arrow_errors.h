#pragma once
// The error constructors that import and export share. Every error here is a
// registered executor error made from a code and a message only.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "executor/errors/executor_error.h"

namespace velmor::executor::io {

inline constexpr std::string_view kArrowInternalCode = "internal.executor.arrow";
inline constexpr std::string_view kArrowIoCode = "unavailable.executor.arrow_io";

// "internal.executor.arrow" with the given message.
ExecutorError arrow_internal_error(std::string_view message);
// "internal.executor.arrow" with "unexpected output for {command}".
ExecutorError unexpected_output_error(std::string_view command_name);
// "unavailable.executor.arrow_io" with `context` followed by `description`
// (the library's or the operating system's text).
ExecutorError arrow_io_error(std::string_view context, std::string_view description);

// A present value passes; an absent one becomes the error (code, message).
template <class T>
std::expected<T, ExecutorError> require_present(std::optional<T> value, std::string_view code,
                                                std::string_view message) {
  if (!value) return std::unexpected(ExecutorError::new_error(code, message));
  return std::move(*value);
}

}  // namespace velmor::executor::io
