#pragma once
// The byte-string vocabulary of the storage layer.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velmor::storage {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline BytesView view_of(std::string_view text) {
  return BytesView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
inline std::string_view text_of(BytesView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace velmor::storage
