#pragma once
// The three encodings that make up the components of every engine key:
// a text component (u16 big-endian byte length, then the bytes, no
// terminator), a sequence (u64 big-endian) and a raw tail (the bytes as they
// are, only ever last). Because text components carry their length, the key
// built from the first N components of a family is a byte prefix of exactly
// the keys whose first N components are equal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/base/bytes.h"

namespace velmor::engine {

inline constexpr std::size_t kMaxTextComponentBytes = 65535;

inline void append_u16_be(storage::Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline std::array<std::uint8_t, 8> sequence_bytes(std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return bytes;
}

inline void append_u64_be(storage::Bytes& out, std::uint64_t value) {
  const auto bytes = sequence_bytes(value);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void append_raw(storage::Bytes& out, storage::BytesView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// Through the byte view: copying from char iterators into bytes is a loop of
// one byte at a time, from a view of bytes a single block copy.
inline void append_raw(storage::Bytes& out, std::string_view bytes) { append_raw(out, storage::view_of(bytes)); }

// Appends a text component. Callers apply the component's rule first, and
// every rule's limit fits the 16-bit length; a longer text here is a defect of
// the calling code and ends in a panic with `invariant` instead of a
// truncated length.
void append_text_component(storage::Bytes& out, std::string_view text, std::string_view invariant);

// Size of a text component holding `text`.
constexpr std::size_t text_component_size(std::string_view text) { return 2 + text.size(); }

}  // namespace velmor::engine
