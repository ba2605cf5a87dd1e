#pragma once
// A user key escaped as in the physical key encoding (each 0x00 written
// 0x00 0x01), written straight into memory the caller has sized: for a
// writer that makes many keys in one buffer of its own (a bulk commit),
// with nothing allocated or zeroed per key.

#include <cstddef>
#include <cstdint>

#include "storage/base/bytes.h"

namespace velmor::storage {

// Writes `user_key` escaped at `out`, which has room for it
// (escaped_user_key_size(user_key) bytes). Returns the end of what was
// written. The key is read once, its 0x00 bytes not counted first: a
// group's keys were counted once already when it was sized, and an event's
// keys all hold some.
std::uint8_t* write_escaped_user_key_uncounted(BytesView user_key, std::uint8_t* out);

}  // namespace velmor::storage
