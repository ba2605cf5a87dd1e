#pragma once
// BranchId names a branch in every layer: control-plane records, storage
// requests and errors, row keys, WAL records and object names. Any 16 bytes
// form a BranchId (the all-zero value is the nil id; storage operations that
// are scoped to a branch refuse it, the type does not).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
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

  // Byte-wise lexicographic order from byte 0.
  constexpr auto operator<=>(const BranchId&) const = default;
  constexpr bool operator==(const BranchId&) const = default;

 private:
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
