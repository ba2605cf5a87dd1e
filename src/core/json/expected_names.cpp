/*
 * Builds the phrase in one pass, with the name count alone deciding prefix and separator.
 */
#include "core/json/expected_names.h"

namespace velmor::json {

std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.empty()) return out;
  if (names.size() >= 3) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Exactly two names get no prefix, so the "or" between them marks the choice.
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace velmor::json
