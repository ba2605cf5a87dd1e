#pragma once
// Quoting a text for a message: enclosed in double quotes; `"` and `\` escaped
// with a backslash; tab, CR, LF and NUL as \t \r \n \0; other non-printable
// characters as \u{hex} (lower-case, no leading zeros); everything else as it
// is.
//
// Non-printable here means: the C0 and C1 controls and DEL; separators other
// than the ASCII space (U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000); format characters (soft hyphen, the zero-width and
// bidirectional controls, the byte-order mark, interlinear annotation and tag
// characters, and the other Cf code points); private-use code points;
// noncharacters; and the combining marks of the main combining blocks
// (U+0300..U+036F, U+1AB0..U+1AFF, U+1DC0..U+1DFF, U+20D0..U+20FF,
// U+FE00..U+FE0F, U+FE20..U+FE2F, U+E0100..U+E01EF). Unassigned code points
// are not looked up and stand as they are.
//
// A byte sequence that is not UTF-8 is shown as U+FFFD.

#include <string>
#include <string_view>

namespace velmor::json {

std::string quote_for_message(std::string_view text);
// Appends the quoted text to `out`.
void append_quoted_for_message(std::string& out, std::string_view text);

}  // namespace velmor::json
