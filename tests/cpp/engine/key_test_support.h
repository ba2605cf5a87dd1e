/*
 * Turns hexadecimal text into bytes and bytes back into text, so that a test can state an expected
 * key as readable digit pairs, and joins byte strings end to end.
 */
#pragma once
// Small helpers for tests that spell keys as hexadecimal bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/base/bytes.h"

namespace velmor::engine::testing {

// "01 6B 00 07" -> bytes; blanks are ignored.
inline storage::Bytes hex_bytes(std::string_view text) {
  storage::Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    // The first digit of a pair waits in high, with -1 for none: "6B" gives 6 * 16 + 11 = 107.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string hex_of(storage::BytesView bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The blank goes before each byte but the first, so the text has no trailing blank.
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

inline storage::Bytes concat(std::initializer_list<storage::Bytes> parts) {
  storage::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace velmor::engine::testing
