#pragma once
// The bounded hexadecimal preview of a byte string (a key) in error texts, so
// that a message stays one line whatever the key's length: the first 16 bytes
// as lower-case hex pairs, then "...(N bytes)" when the string is longer.

#include <string>

#include "storage/base/bytes.h"

namespace velmor::storage {

std::string format_bytes_preview(BytesView bytes);
inline std::string format_key_preview(BytesView key) { return format_bytes_preview(key); }

}  // namespace velmor::storage
