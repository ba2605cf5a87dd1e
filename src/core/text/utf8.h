#pragma once
// UTF-8 checks for texts that come from outside (keys, files, answers of
// remote servers) before they are shown or written into JSON.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor {

bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence `bytes` starts with, or 0 when
// it is malformed or cut short: no overlong forms, no surrogates, nothing
// above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view bytes);

// The text with every maximal invalid UTF-8 subsequence replaced by U+FFFD;
// valid text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// The text with every byte of an invalid UTF-8 subsequence shown as `\xNN`
// (lower-case hex), so a message quoting raw file bytes stays valid text and
// still says which bytes they were; valid text comes back unchanged.
std::string escaped_utf8(std::string_view bytes);

}  // namespace velmor
