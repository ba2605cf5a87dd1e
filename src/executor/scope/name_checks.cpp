/*
 * Applies the engine's name rules to a name or its fallback, and refuses paths that hold a NUL
 * byte, with failures given as executor errors.
 */
#include "executor/scope/name_checks.h"

#include "engine/validation/names.h"

namespace velmor::executor {

std::expected<std::string, ExecutorError> check_branch_name_or_default(std::optional<std::string_view> name,
                                                                       std::string_view fallback) {
  // The fallback stands in only for an absent name. An empty string counts as given and is itself
  // put to the rule, and the fallback gets the same check as a given name.
  auto parsed = engine::parse_branch_name(name.value_or(fallback));
  if (!parsed) return std::unexpected(convert_engine_error(std::move(parsed.error())));
  return std::move(*parsed);
}

std::expected<std::string, ExecutorError> check_space_name_or_default(std::optional<std::string_view> name,
                                                                      std::string_view fallback) {
  auto space = engine::validate_product_space(name.value_or(fallback));
  if (!space) return std::unexpected(convert_engine_error(std::move(space.error())));
  return std::move(*space);
}

std::expected<void, ExecutorError> check_path_field(std::string_view field, std::string_view path) {
  // Looks for NUL and nothing else: an empty path passes, and whether the file exists is not
  // asked.
  if (path.find('\0') == std::string_view::npos) return {};
  return std::unexpected(ExecutorError::from_message(
      "invalid_argument.executor.path", "invalid " + std::string(field) + ": the path holds a NUL byte"));
}

}  // namespace velmor::executor
