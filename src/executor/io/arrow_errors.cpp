/*
 * Builds the Arrow transfer errors, using from_message where the text is put together at run time.
 */
#include "executor/io/arrow_errors.h"

namespace velmor::executor::io {

ExecutorError arrow_internal_error(std::string_view message) {
  return ExecutorError::new_error(kArrowInternalCode, message);
}

ExecutorError unexpected_output_error(std::string_view command_name) {
  return ExecutorError::from_message(kArrowInternalCode, "unexpected output for " + std::string(command_name));
}

ExecutorError arrow_io_error(std::string_view context, std::string_view description) {
  std::string message;
  message.reserve(context.size() + description.size());
  // No separator is added, so the context must bring its own: "write failed: " and "disk full"
  // give "write failed: disk full".
  message.append(context).append(description);
  return ExecutorError::from_message(kArrowIoCode, std::move(message));
}

}  // namespace velmor::executor::io
