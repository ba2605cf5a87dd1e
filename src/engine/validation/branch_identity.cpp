/*
 * Turns a branch name into its 16-byte identity and maps that identity to the one used for
 * storage. The name is tried as the default name, then as UUID text, and is hashed only when both
 * fail, so the same name gives the same identity on every call. The reserved-identity tests run on
 * the derived bytes rather than on the text, which covers every spelling of a UUID.
 */
#include "engine/validation/branch_identity.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "core/panic.h"

namespace velmor::engine {
namespace {

// 6ba7b810-9dad-11d1-80b4-00c04fd430c8
constexpr std::array<std::uint8_t, 16> kDnsNamespace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                        0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// The -1 for a non-digit lies outside 0 to 15, so callers can test the sign before combining
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 32 hexadecimal digits.
std::optional<BranchId> parse_simple(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  BranchId::Bytes bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit of a pair is the high half: "6b" gives 6 * 16 + 11 = 107, which is 0x6b.
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return BranchId(bytes);
}

// 8-4-4-4-12 digit groups with hyphens at positions 8, 13, 18 and 23.
std::optional<BranchId> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dropping the four hyphens leaves 36 - 4 = 32 characters. A hyphen anywhere else is kept and
    // then refused as a non-digit.
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    digits.push_back(text[i]);
  }
  return parse_simple(digits);
}

}  // namespace

std::optional<BranchId> parse_uuid_text(std::string_view text) {
  // The length alone picks the spelling: 38 is 36 plus two braces, and 45 is 36 plus the nine
  // characters of the prefix.
  switch (text.size()) {
    case 32:
      return parse_simple(text);
    case 36:
      return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (!text.starts_with("urn:uuid:")) return std::nullopt;
      return parse_hyphenated(text.substr(9));
    default:
      return std::nullopt;
  }
}

BranchId derive_branch_id(std::string_view name) {
  if (name == kDefaultBranchName) return kDefaultBranchId;
  // The UUID's bytes are taken as they are, without the version and variant bits set below.
  if (auto uuid = parse_uuid_text(name)) return *uuid;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, kDnsNamespace.data(), kDnsNamespace.size()) == 1 &&
                  EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &digest_len) == 1;
  EVP_MD_CTX_free(ctx);
  // SHA-1 yields 20 bytes, of which the first 16 are kept.
  if (!ok || digest_len < 16) panic("SHA-1 digest of a branch name failed");

  BranchId::Bytes bytes{};
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = digest[i];
  // Only the high half changes: 0xAB becomes 0x5B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);  // version 5
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return BranchId(bytes);
}

BranchId storage_branch_id_for(const BranchId& branch_id) {
  return branch_id.is_nil() ? kDefaultStorageBranchId : branch_id;
}

bool is_reserved_branch_identity(const BranchId& id) {
  return id == kDefaultBranchId || id == kDefaultStorageBranchId || id == kControlBranchId;
}

bool branch_name_aliases_reserved_id(std::string_view name) {
  if (name == kDefaultBranchName) return false;
  // Only UUID text can match here. A hashed name has 5 as the high half of byte 6, which no
  // reserved identity has.
  return is_reserved_branch_identity(derive_branch_id(name));
}

}  // namespace velmor::engine
