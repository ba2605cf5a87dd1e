#pragma once
// Scan bounds derived from keys: the exclusive end of a prefix scan, the
// exclusive start that resumes after a key, and the bounds of a range of
// fixed-width text components used by the ordered scans.

#include <cstddef>
#include <cstdint>

#include "storage/base/bytes.h"

namespace velmor::engine {

// The exclusive upper bound of a scan over every key that begins with
// `prefix`: trailing 0xFF bytes are dropped and the last remaining byte is
// incremented. An empty or all-0xFF prefix gives the single byte 0xFF, which
// lies above every engine key (they all begin with 0x01).
storage::Bytes key_prefix_successor(storage::BytesView prefix);
// The same operation under the name the ordered scans use.
storage::Bytes key_prefix_successor_copy(storage::BytesView prefix);

// The smallest key greater than `key`: the key with one 0x00 appended.
storage::Bytes key_successor(storage::BytesView key);

// `key` followed by the u16 big-endian header of a text component of
// `length` bytes; the caller appends the component bytes. A length above
// 65535 is a defect of the caller.
storage::Bytes key_with_component_length(storage::BytesView key, std::size_t length);

// `key` followed by a text component whose header says `width` and whose
// bytes are `component` padded with `fill` up to `width`. A component as long
// as the width or longer gets no fill (the header still says the width). With
// fill 0x00 this is the smallest key whose next component has exactly `width`
// bytes and begins with `component`; with 0xFF the largest.
storage::Bytes padded_component_key(storage::BytesView key, std::size_t width, storage::BytesView component,
                                    std::uint8_t fill);

}  // namespace velmor::engine
