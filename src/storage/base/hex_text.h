#pragma once
// Fixed-width lower-case hexadecimal for error texts: storage space bytes as
// two digits, checksums and flag words as eight, key fingerprints as sixteen.

#include <cstdint>
#include <string>

namespace velmor::storage {

// Appends `value` as exactly `digits` lower-case hexadecimal digits (the low
// `digits` nibbles, zero-padded).
void append_hex_fixed(std::string& out, std::uint64_t value, int digits);

inline std::string hex_fixed(std::uint64_t value, int digits) {
  std::string s;
  append_hex_fixed(s, value, digits);
  return s;
}

}  // namespace velmor::storage
