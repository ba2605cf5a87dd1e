#pragma once
// A user key escaped as in the physical key encoding (each 0x00 written
// 0x00 0x01), written straight into memory the caller has sized: for a
// writer that makes many keys in one buffer of its own (a bulk commit),
// with nothing allocated or zeroed per key.

#include <cstddef>
#include <cstdint>

#include "storage/base/bytes.h"

namespace velmor::storage {

// Writes `user_key` escaped at `out`, which has room for `escaped_size`
// bytes: escaped_user_key_size(user_key). Returns the end of what was written.
std::uint8_t* write_escaped_user_key_at(BytesView user_key, std::size_t escaped_size, std::uint8_t* out);

}  // namespace velmor::storage
