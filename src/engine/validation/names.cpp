/*
 * Checks branch names and product space names against fixed lists of rules and stops at the first
 * one broken, so the order of the checks decides which error a caller sees. One checking function
 * per kind of name holds the rules. Thin wrappers run it and hand back the accepted name,
 * unchanged, as an owned string, or pass its error on.
 */
#include "engine/validation/names.h"

#include <utility>

#include "engine/validation/branch_identity.h"
#include "engine/validation/utf8_text.h"

namespace velmor::engine {
namespace {

constexpr std::string_view kBranchNameCode = "invalid_argument.engine.branch_name";
constexpr std::string_view kSpaceCode = "invalid_argument.engine.product_space";

EngineError branch_error(std::string_view message) {
  return EngineError::new_error(kBranchNameCode, std::string(message));
}

std::expected<void, EngineError> check_product_space(std::string_view name) {
  if (name.empty()) {
    return std::unexpected(EngineError::new_error(kSpaceCode, "product space must not be empty"));
  }
  // Reading the first byte relies on the empty check above. As this comes before the length check,
  // a name of 70000 bytes that starts with "_" is reported as reserved, not as too long. It also
  // refuses kSystemSpace.
  if (name.front() == '_') {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.product_space_reserved",
                                                  "product space is reserved for engine control data"));
  }
  if (name.size() > kMaxProductSpaceBytes) {
    return std::unexpected(EngineError::size_limit(kSpaceCode, "product space is too long", name.size(),
                                                   kMaxProductSpaceBytes));
  }
  // Other control bytes, such as tab, pass here, and so does a name made of blanks alone, which
  // the branch rule would refuse.
  if (name.find('\0') != std::string_view::npos || name.find('\n') != std::string_view::npos) {
    return std::unexpected(
        EngineError::new_error(kSpaceCode, "product space contains an unsupported control byte"));
  }
  return {};
}

}  // namespace

std::expected<void, EngineError> validate_branch_name(std::string_view name) {
  if (name.empty()) return std::unexpected(branch_error("branch name must not be empty"));
  if (is_blank_text(name)) return std::unexpected(branch_error("branch name must not be whitespace-only"));
  if (name.front() == '_') {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.branch_name_reserved",
                                                  "branch name is reserved for engine control data"));
  }
  if (name.size() > kMaxBranchNameBytes) {
    return std::unexpected(EngineError::size_limit(kBranchNameCode, "branch name is too long", name.size(),
                                                   kMaxBranchNameBytes));
  }
  if (contains_control_character(name)) {
    return std::unexpected(branch_error("branch name contains an unsupported control byte"));
  }
  // Runs last, so the alias test sees just names that already passed the text rules.
  if (branch_name_aliases_reserved_id(name)) {
    return std::unexpected(branch_error("branch name aliases a reserved branch identity"));
  }
  return {};
}

std::expected<std::string, EngineError> parse_branch_name(std::string_view name) {
  if (auto checked = validate_branch_name(name); !checked) return std::unexpected(std::move(checked.error()));
  return std::string(name);
}

std::expected<std::string, EngineError> validate_product_space(std::string_view name) {
  if (auto checked = check_product_space(name); !checked) return std::unexpected(std::move(checked.error()));
  return std::string(name);
}

std::expected<ProductSpace, EngineError> validate_product_space_owned(std::string name) {
  if (auto checked = check_product_space(name); !checked) return std::unexpected(std::move(checked.error()));
  // The parameter is moved into the result, so this form hands back the caller's text without
  // copying it.
  return name;
}

}  // namespace velmor::engine
