#pragma once
// Strict standard base64 (A-Z a-z 0-9 + /, "=" padding required).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::json {

// The length of the padded encoding of `bytes` bytes.
constexpr std::size_t base64_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Appends the encoding of `bytes` to `out`.
void base64_append(std::string& out, std::span<const std::uint8_t> bytes);
// Writes the encoding of `bytes` at `at`, which has room for all of it
// (base64_length(bytes.size()) bytes), and returns where it ends.
char* base64_write(char* at, std::span<const std::uint8_t> bytes);

// Decodes canonical padded base64: whole groups of four, padding only at the
// end of the last group, unused low bits of the last symbol zero, no other
// character anywhere. The empty text decodes to no bytes.
//
// On failure returns the reason text of the first fault met:
//   "Invalid symbol B, offset I."       a byte outside the alphabet, or "=" where
//                                       padding cannot stand (B decimal, I from 0);
//   "Invalid input length: N"           the last group holds one symbol;
//   "Invalid padding"                   the last group is short of padding;
//   "Invalid last symbol B, offset I."  the last symbol has unused bits set.
// The groups before the last are checked first, in order, except that a text
// whose length leaves one byte over reports that byte first when it is outside
// the alphabet (a stray trailing line break reads better that way).
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace velmor::json
