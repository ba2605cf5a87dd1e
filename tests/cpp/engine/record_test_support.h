#pragma once
// Stored values built by hand for the record codec tests.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/base/bytes.h"

namespace velmor::engine::testing {

// The version byte, then the body text.
inline storage::Bytes stored(std::string_view body, std::uint8_t version = 0x01) {
  storage::Bytes out(body.size() + 1);
  out[0] = version;
  std::copy(body.begin(), body.end(), out.begin() + 1);
  return out;
}

// The body text of a stored value, without its version byte.
inline std::string body_of(const storage::Bytes& value) { return std::string(value.begin() + 1, value.end()); }

}  // namespace velmor::engine::testing
