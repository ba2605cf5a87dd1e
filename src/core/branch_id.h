#pragma once
// BranchId names a branch in every layer: control-plane records, storage
// requests and errors, row keys, WAL records and object names. Any 16 bytes
// form a BranchId (the all-zero value is the nil id; storage operations that
// are scoped to a branch refuse it, the type does not).

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace velmor {

// The error of reading a BranchId from bytes or text.
struct BranchIdError {
  enum class Kind : std::uint8_t { InvalidLength, InvalidText };

  Kind kind = Kind::InvalidText;
  std::uint64_t expected = 0;  // InvalidLength only: always 16
  std::uint64_t got = 0;       // InvalidLength only: the offered length

  static BranchIdError invalid_length(std::uint64_t got) { return {Kind::InvalidLength, 16, got}; }
  static BranchIdError invalid_text() { return {Kind::InvalidText, 0, 0}; }

  // "invalid branch id length: expected 16 bytes, got N" or "invalid branch id text".
  std::string message() const;
  bool operator==(const BranchIdError&) const = default;
};

class BranchId {
 public:
  static constexpr std::size_t kSize = 16;
  using Bytes = std::array<std::uint8_t, kSize>;

  constexpr BranchId() = default;  // the nil id
  constexpr explicit BranchId(const Bytes& bytes) : bytes_(bytes) {}

  // Fails with InvalidLength unless exactly 16 bytes are offered.
  static std::expected<BranchId, BranchIdError> from_bytes(std::span<const std::uint8_t> bytes);

  constexpr const Bytes& bytes() const { return bytes_; }
  constexpr bool is_nil() const {
    for (auto b : bytes_) {
      if (b != 0) return false;
    }
    return true;
  }

  // Display form: 36 characters, 8-4-4-4-12 lower-case hexadecimal digits.
  std::string to_string() const;
  // Debug form: BranchId([b0, b1, ..., b15]) with decimal bytes.
  std::string debug_string() const;

  // Byte-wise lexicographic order from byte 0. Both compare two 8-byte
  // words at run time: ids are compared on every commit and map lookup, and
  // the array's own comparison calls memcmp.
  constexpr std::strong_ordering operator<=>(const BranchId& other) const {
    if consteval {
      return bytes_ <=> other.bytes_;
    } else {
      const std::uint64_t a0 = word(0), b0 = other.word(0);
      if (a0 != b0) return a0 <=> b0;
      return word(1) <=> other.word(1);
    }
  }
  constexpr bool operator==(const BranchId& other) const {
    if consteval {
      return bytes_ == other.bytes_;
    } else {
      return ((word_raw(0) ^ other.word_raw(0)) | (word_raw(1) ^ other.word_raw(1))) == 0;
    }
  }

 private:
  // Eight bytes as they lie in memory, and as a big-endian number (so that
  // numbers order as the bytes do).
  std::uint64_t word_raw(std::size_t i) const {
    std::uint64_t w;
    std::memcpy(&w, bytes_.data() + 8 * i, sizeof w);
    return w;
  }
  std::uint64_t word(std::size_t i) const {
    const std::uint64_t w = word_raw(i);
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(w);
    return w;
  }

  Bytes bytes_{};
};

// Reads the canonical 36-character form (hex digits of either case, hyphens at
// positions 8, 13, 18 and 23). Every malformed text gives InvalidText.
std::expected<BranchId, BranchIdError> parse_branch_id(std::string_view text);

// Appends the display form to `sink`.
void format_branch_id(const BranchId& id, std::string& sink);
std::string branch_id_to_string(const BranchId& id);

// The expectation text the JSON readers name when a branch id field is not a string.
inline constexpr std::string_view kBranchIdJsonExpectation = "canonical UUID branch identity text";

}  // namespace velmor

template <>
struct std::hash<velmor::BranchId> {
  std::size_t operator()(const velmor::BranchId& id) const noexcept;
};
