#pragma once
// The integer range scan run over a command text before it is read: an integer
// literal that fits neither a signed nor an unsigned 64-bit integer would lose
// precision when read, so such a text is refused up front.

#include <string_view>

namespace velmor::json {

// One forward pass over the bytes, knowing nothing of JSON beyond strings:
//  - outside a string, `"` starts a string; inside, `\` skips the next byte
//    and `"` ends it; string contents are never examined (an unterminated
//    string is not a fault here);
//  - outside a string, `-` or a digit starts a number token that runs over
//    digits, `+`, `-`, `.`, `e` and `E`; the byte that ends it is examined
//    afresh;
//  - a token holding `.`, `e` or `E` is not an integer and is not checked;
//    any other token must be an optional `-` and one or more digits (leading
//    zeros allowed) whose value lies in [-2^63, 2^64 - 1];
//  - every other byte is passed over.
// Returns false at the first integer token that fails.
bool json_integers_in_range(std::string_view text);

}  // namespace velmor::json
