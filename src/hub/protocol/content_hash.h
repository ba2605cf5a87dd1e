#pragma once
// Content hashes: "blake3:" and 64 lower-case hexadecimal digits, the
// identity of every stored object and manifest a hub serves. A hash holds its
// text exactly as given (which is canonical), so equality is text equality.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velmor::hub::protocol {

inline constexpr std::string_view kBlake3 = "blake3";

struct HashError {
  enum class Kind : std::uint8_t { Empty, MissingAlgorithm, UnsupportedAlgorithm, WrongLength, BadCharacter };
  Kind kind = Kind::Empty;
  std::string algorithm;  // UnsupportedAlgorithm
  std::size_t actual = 0; // WrongLength
  std::size_t offset = 0; // BadCharacter, counted from the byte after ":"
  std::string message() const;
  bool operator==(const HashError&) const = default;
};

class ContentHash {
 public:
  // Empty: only a placeholder in a record that is being read.
  ContentHash() = default;
  const std::string& text() const { return text_; }
  std::string_view algorithm() const;
  bool operator==(const ContentHash&) const = default;

 private:
  friend std::expected<ContentHash, HashError> parse_content_hash(std::string_view text);
  friend ContentHash content_hash_from_digest(std::span<const std::uint8_t, 32> digest);
  explicit ContentHash(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

std::expected<ContentHash, HashError> parse_content_hash(std::string_view text);
// The text before the first ":", or "" when there is none.
std::string_view hash_algorithm_of(std::string_view hash_text);
ContentHash content_hash_from_digest(std::span<const std::uint8_t, 32> digest);
// BLAKE3 (default unkeyed mode, 32-byte output) of the bytes.
ContentHash hash_bytes(std::span<const std::uint8_t> bytes);
ContentHash hash_bytes(std::string_view bytes);

}  // namespace velmor::hub::protocol
