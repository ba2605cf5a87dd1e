#pragma once
// Name rules applied before any row key is built: branch names and product
// space names. Lengths are bytes of the UTF-8 text; nothing is trimmed.

#include <algorithm>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error/engine_error.h"

namespace velmor::engine {

inline constexpr std::size_t kMaxBranchNameBytes = 255;
inline constexpr std::size_t kMaxProductSpaceBytes = 65535;

// A space name that passed the space rule. Every row key carries it behind a
// big-endian 16-bit length, which is why the rule stops at 65535 bytes.
using ProductSpace = std::string;

// The engine's own space; user data never lives there.
inline constexpr std::string_view kSystemSpace = "_system_";
inline constexpr std::string_view kDefaultSpace = "default";

// Branch name rule, first failure wins: empty; whitespace-only; leading "_"
// ("invalid_argument.engine.branch_name_reserved"); more than 255 bytes
// (size-limit error); a C0, DEL or C1 character; a name other than "default"
// whose derived identity is one of the reserved identities.
std::expected<void, EngineError> validate_branch_name(std::string_view name);
// The branch name rule, returning an owned copy of the accepted name.
std::expected<std::string, EngineError> parse_branch_name(std::string_view name);

// Space rule, first failure wins: empty; leading "_" (reserved, checked before
// the length); more than 65535 bytes (size-limit error); a NUL or LF byte.
std::expected<std::string, EngineError> validate_product_space(std::string_view name);
std::expected<ProductSpace, EngineError> validate_product_space_owned(std::string name);

// Whether `name` is one of `names` (byte-exact).
inline bool contains_name(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace velmor::engine
