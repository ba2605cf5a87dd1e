#pragma once
// Little-endian integer writing and reading for the storage byte formats, and
// the CRC-32 (IEEE 802.3, as in zlib) every object format ends with.

#include <bit>
#include <cstdint>
#include <cstring>

#include "storage/base/bytes.h"

namespace velmor::storage {

// The writers store a field whole (one store of the little-endian value, not
// a byte loop or a push_back per byte): they run for every field of every WAL
// record and table entry.
inline void store_le(std::uint8_t* at, std::uint64_t v, std::size_t bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, bytes);
  } else {
    for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

inline void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void put_u16_le(Bytes& out, std::uint16_t v) {
  const std::size_t at = out.size();
  out.resize(at + 2);
  store_le(out.data() + at, v, 2);
}
inline void put_u32_le(Bytes& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  store_le(out.data() + at, v, 4);
}
inline void put_u64_le(Bytes& out, std::uint64_t v) {
  const std::size_t at = out.size();
  out.resize(at + 8);
  store_le(out.data() + at, v, 8);
}
inline void put_bytes(Bytes& out, BytesView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
// The low `bytes` bytes of `v`, little-endian, at `out[at]`, in a buffer
// sized beforehand.
inline void patch_u32_le(Bytes& out, std::size_t at, std::uint32_t v) { store_le(out.data() + at, v, 4); }

inline std::uint16_t get_u16_le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// One unaligned load each (a byte loop is not merged into one at -O2, and
// decoders call these per field of every entry).
inline std::uint32_t get_u32_le(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
inline std::uint64_t get_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

std::uint32_t crc32_of(BytesView bytes);
// Continues a running CRC-32 (start from 0).
std::uint32_t crc32_update(std::uint32_t crc, BytesView bytes);
// The CRC-32 of a run A followed by a run B, from A's CRC, B's CRC and B's
// length alone, so a run can be checksummed before what precedes it is known.
std::uint32_t crc32_concat(std::uint32_t crc_first, std::uint32_t crc_second, std::uint64_t second_len);

// Appends the CRC-32 of every byte of `out` so far.
inline void append_crc32(Bytes& out) { put_u32_le(out, crc32_of(out)); }

// A bounded forward reader over an input; every read names how far it would
// reach so a decoder can report the exact end it needed.
class ByteCursor {
 public:
  explicit ByteCursor(BytesView bytes, std::size_t position = 0) : bytes_(bytes), pos_(position) {}
  std::size_t position() const { return pos_; }
  std::size_t size() const { return bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool has(std::uint64_t n) const { return n <= remaining(); }
  // End offset a read of n more bytes would reach (saturating).
  std::uint64_t end_after(std::uint64_t n) const {
    const std::uint64_t e = pos_ + n;
    return e < pos_ ? UINT64_MAX : e;
  }
  std::uint8_t u8() { return bytes_[pos_++]; }
  std::uint32_t u32() {
    const std::uint32_t v = get_u32_le(bytes_.data() + pos_);
    pos_ += 4;
    return v;
  }
  std::uint64_t u64() {
    const std::uint64_t v = get_u64_le(bytes_.data() + pos_);
    pos_ += 8;
    return v;
  }
  BytesView take(std::size_t n) {
    BytesView v = bytes_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  BytesView bytes_;
  std::size_t pos_ = 0;
};

}  // namespace velmor::storage
