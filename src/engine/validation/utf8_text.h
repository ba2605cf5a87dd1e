#pragma once
// Character-level views of UTF-8 text for the name rules: decoding code
// points, the Unicode White_Space property and the control ranges. Lengths in
// the rules are always bytes; these helpers are only used where a rule looks
// at characters.

#include <cstddef>
#include <string_view>

namespace velmor::engine {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The offset of the first byte that does not start a well-formed sequence,
// or std::string_view::npos when the bytes are well-formed.
std::size_t first_invalid_utf8(std::string_view bytes);

// Decodes the code point that starts at `pos` and moves `pos` past it. A byte
// that does not start a well-formed sequence decodes as U+FFFD and advances by
// one, so a scan over any bytes always terminates. Requires pos < text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The Unicode White_Space property (what a standard trim removes).
bool is_unicode_white_space(char32_t c);

// Empty, or made only of White_Space characters.
bool is_blank_text(std::string_view text);

// C0 (U+0000..U+001F), DEL (U+007F) or C1 (U+0080..U+009F).
constexpr bool is_c0_del_c1(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// True when any character of the text is C0, DEL or C1.
bool contains_control_character(std::string_view text);

}  // namespace velmor::engine
