#pragma once
// Owned byte strings and the one ordering every storage key uses: unsigned
// bytes compared over the common length, the shorter string first when one is
// a prefix of the other.

#include <bit>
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

// v in big-endian byte order, as a word to store in memory; the same turns a
// word loaded from big-endian bytes back into its value.
inline std::uint64_t u64_be_word(std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
  return v;
}

// Writes v as 8 big-endian bytes: one store, not eight appends (a key gets
// one on every write and every bulk-installed row).
inline void append_u64_be(Bytes& out, std::uint64_t v) {
  const std::uint64_t word = u64_be_word(v);
  std::uint8_t bytes[8];
  std::memcpy(bytes, &word, 8);
  out.insert(out.end(), bytes, bytes + 8);
}
inline std::uint64_t read_u64_be(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return u64_be_word(word);
}

}  // namespace velmor::storage
