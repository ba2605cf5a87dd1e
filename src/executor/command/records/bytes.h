#pragma once
// Byte values of commands (kv keys, values, prefixes, cursors): arbitrary
// bytes, given on the wire as base64 text or as an array of byte numbers.

#include <cstdint>
#include <vector>

namespace velmor::executor {

using Bytes = std::vector<std::uint8_t>;

}  // namespace velmor::executor
