/*
 * Converts branch ids to text and back and hashes them for map lookups. The parser and the
 * formatter agree on one layout, so text written by format_branch_id parses back to the same 16
 * bytes. Bad input comes back as a BranchIdError value, and no state is kept between calls.
 */
#include "core/branch_id.h"

#include <cstring>
#include <string_view>

#include "core/hash_mix.h"

namespace velmor {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Gives 0 to 15, or -1 for anything else, which parse_branch_id turns into InvalidText.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string BranchIdError::message() const {
  if (kind == Kind::InvalidLength) {
    return "invalid branch id length: expected " + std::to_string(expected) + " bytes, got " + std::to_string(got);
  }
  return "invalid branch id text";
}

std::expected<BranchId, BranchIdError> BranchId::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return std::unexpected(BranchIdError::invalid_length(bytes.size()));
  Bytes b{};
  for (std::size_t i = 0; i < kSize; ++i) b[i] = bytes[i];
  return BranchId(b);
}

std::string BranchId::to_string() const {
  std::string out;
  format_branch_id(*this, out);
  return out;
}

std::string BranchId::debug_string() const {
  std::string out = "BranchId([";
  for (std::size_t i = 0; i < kSize; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes_[i]);
  }
  out += "])";
  return out;
}

std::expected<BranchId, BranchIdError> parse_branch_id(std::string_view text) {
  if (text.size() != 36) return std::unexpected(BranchIdError::invalid_text());
  BranchId::Bytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_hyphen_position(i)) {
      if (c != '-') return std::unexpected(BranchIdError::invalid_text());
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) return std::unexpected(BranchIdError::invalid_text());
    // nibble counts hex digits only, so hyphens do not shift the byte index and the 32 digits fill
    // bytes 0 to 15, high half first. For "a7" the first digit stores 0xa0 and the second ors in
    // 7, giving 0xa7.
    auto& byte = bytes[nibble / 2];
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
    ++nibble;
  }
  return BranchId(bytes);
}

void format_branch_id(const BranchId& id, std::string& sink) {
  const auto& b = id.bytes();
  for (std::size_t i = 0; i < BranchId::kSize; ++i) {
    // These byte indexes give text positions 8, 13, 18 and 23: before byte 6, twelve digits and
    // one hyphen are already written.
    if (i == 4 || i == 6 || i == 8 || i == 10) sink += '-';
    sink += kHexDigits[b[i] >> 4];
    sink += kHexDigits[b[i] & 0x0f];
  }
}

std::string branch_id_to_string(const BranchId& id) { return id.to_string(); }

}  // namespace velmor

std::size_t std::hash<velmor::BranchId>::operator()(const velmor::BranchId& id) const noexcept {
  // Two 8-byte words folded and mixed (the murmur3 finaliser): ids are often
  // random, but tests and seeded branches use structured ones, so every byte
  // must reach every bit of the result. Runs on every map lookup of a commit.
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::memcpy(&lo, id.bytes().data(), sizeof lo);
  std::memcpy(&hi, id.bytes().data() + sizeof lo, sizeof hi);
  // Multiplying hi first keeps equal halves from cancelling: under a plain xor, every id with lo
  // == hi would hash alike.
  return static_cast<std::size_t>(velmor::mix64(lo ^ (hi * 0x9e3779b97f4a7c15ull)));
}
