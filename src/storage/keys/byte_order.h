#pragma once
// Owned byte strings and the one ordering every storage key uses: unsigned
// bytes compared over the common length, the shorter string first when one is
// a prefix of the other.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "storage/base/bytes.h"

namespace velmor::storage {

inline int compare_bytes(BytesView a, BytesView b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

inline bool bytes_less(BytesView a, BytesView b) { return compare_bytes(a, b) < 0; }
inline bool bytes_equal(BytesView a, BytesView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
inline bool bytes_start_with(BytesView bytes, BytesView prefix) {
  return bytes.size() >= prefix.size() &&
         (prefix.empty() || std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0);
}

// Transparent ordering for ordered containers keyed by Bytes, so lookups can
// probe with a view without copying the key.
struct BytesLess {
  using is_transparent = void;
  bool operator()(BytesView a, BytesView b) const { return bytes_less(a, b); }
  bool operator()(const Bytes& a, const Bytes& b) const { return bytes_less(a, b); }
  bool operator()(const Bytes& a, BytesView b) const { return bytes_less(a, b); }
  bool operator()(BytesView a, const Bytes& b) const { return bytes_less(a, b); }
};

inline Bytes to_bytes(BytesView view) { return Bytes(view.begin(), view.end()); }

// Writes v as 8 big-endian bytes.
inline void append_u64_be(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline std::uint64_t read_u64_be(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace velmor::storage
