/*
 * Turns a false answer from the JSON integer scan into one fixed executor error, which does not
 * tell which integer was out of range.
 */
#include "executor/command/number_check.h"

#include "core/json/number_scan.h"

namespace velmor::executor {

std::expected<void, ExecutorError> check_json_numbers(std::string_view text) {
  if (json::json_integers_in_range(text)) return {};
  return std::unexpected(ExecutorError::make("invalid_argument.executor.json_number",
                                             "a JSON integer is outside the supported i64/u64 range"));
}

}  // namespace velmor::executor
