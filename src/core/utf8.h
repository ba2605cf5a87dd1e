#pragma once
// UTF-8 validity of bytes that come from outside (network bodies, bundle
// payloads): well-formed sequences, no overlong forms, no surrogates, nothing
// beyond U+10FFFF.

#include <string_view>

namespace velmor {

bool is_valid_utf8(std::string_view bytes);

}  // namespace velmor
