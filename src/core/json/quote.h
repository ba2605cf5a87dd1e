#pragma once
// Quoting a text for a message: enclosed in double quotes; `"` and `\` escaped
// with a backslash; tab, CR, LF and NUL as \t \r \n \0; other non-printable
// characters as \u{hex} (lower-case); everything else as it is.

#include <string>
#include <string_view>

namespace velmor::json {

std::string quote_for_message(std::string_view text);

}  // namespace velmor::json
