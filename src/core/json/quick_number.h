#pragma once
// A JSON number token read in one pass straight to the double that the
// reader's value for it converts to: an integer literal through its 64-bit
// form, any other literal correctly rounded (as std::from_chars rounds).
//
// Only the common forms are decided here: a literal of the JSON grammar whose
// integer form (if it has no fraction or exponent) fits a 64-bit integer, and
// whose significant digits fit in 19 with a decimal exponent of modest size.
// Anything else (a grammar fault, a wide integer, a long or extreme literal)
// answers nullopt without judging it, and the caller reads the token the
// ordinary way, which then gives the same value or the exact message.

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmor::json {

struct QuickNumber {
  double value;
  std::size_t end;  // the position just past the token
};

// The token starting at `pos` (a `-` or a digit).
std::optional<QuickNumber> read_quick_number(std::string_view text, std::size_t pos);

}  // namespace velmor::json
