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
#include <vector>

namespace velmor::json {

struct QuickNumber {
  double value;
  std::size_t end;  // the position just past the token
};

// The token starting at `pos` (a `-` or a digit).
std::optional<QuickNumber> read_quick_number(std::string_view text, std::size_t pos);

struct QuickListStop {
  std::size_t pos;
  bool after_number;  // else at the start of a number left to the caller
};

// The numbers of a list from `pos`, where a number is due (just after a `[`
// or a `,`): each number that read_quick_number takes is appended to `out`,
// and a `,` after it (whitespace around both allowed) moves on to the next.
// Stops after a number and the whitespace after it, at a character that is
// not a `,`; or at the start of a number it does not take, for the caller
// to read that one the general way and go on.
QuickListStop read_quick_number_list(std::string_view text, std::size_t pos, std::vector<double>& out);

}  // namespace velmor::json
