#pragma once
// The byte-string vocabulary of the storage layer.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velmor::storage {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

inline BytesView view_of(std::string_view text) {
  return BytesView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
// Built from byte pointers: from `char` iterators the vector would convert
// and copy one byte at a time.
inline Bytes bytes_of(std::string_view text) {
  const BytesView bytes = view_of(text);
  return Bytes(bytes.begin(), bytes.end());
}
inline std::string_view text_of(BytesView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace velmor::storage
