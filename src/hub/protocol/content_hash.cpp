/*
 * Parses, builds and computes content hashes in the text form `<algo>:<hex>`. parse_content_hash
 * checks given text, while hash_bytes runs BLAKE3 and passes the digest to
 * content_hash_from_digest, which builds the form the parser accepts. Either way the resulting
 * ContentHash holds the algorithm name, a colon and 64 lowercase hex digits.
 */
#include "hub/protocol/content_hash.h"

#include <blake3.h>

namespace velmor::hub::protocol {

namespace {

HashError hash_error(HashError::Kind kind) {
  HashError e;
  e.kind = kind;
  return e;
}

}  // namespace

std::string HashError::message() const {
  // algorithm, actual and offset mean something only for the kind that parse_content_hash sets
  // them with.
  switch (kind) {
    case Kind::Empty: return "hash is empty";
    case Kind::MissingAlgorithm: return "hash missing algorithm prefix; expected `<algo>:<hex>`";
    case Kind::UnsupportedAlgorithm:
      return "unsupported hash algorithm: `" + algorithm + "` (V1 only supports `blake3`)";
    case Kind::WrongLength: return "hash digest length is " + std::to_string(actual) + " hex chars; expected 64";
    case Kind::BadCharacter:
      return "hash digest contains non-lowercase-hex character at byte offset " + std::to_string(offset);
  }
  return {};
}

std::string_view hash_algorithm_of(std::string_view hash_text) {
  const auto colon = hash_text.find(':');
  // Text without a colon and text that starts with one both give an empty view. The view points
  // into hash_text and must not outlive it.
  return colon == std::string_view::npos ? std::string_view() : hash_text.substr(0, colon);
}

std::string_view ContentHash::algorithm() const { return hash_algorithm_of(text_); }

std::expected<ContentHash, HashError> parse_content_hash(std::string_view text) {
  using K = HashError::Kind;
  if (text.empty()) return std::unexpected(hash_error(K::Empty));
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected(hash_error(K::MissingAlgorithm));
  const std::string_view algorithm = text.substr(0, colon);
  // Checked before the length, so `sha256:ab` is reported as an unsupported algorithm and not as a
  // wrong length.
  if (algorithm != kBlake3) {
    HashError error = hash_error(K::UnsupportedAlgorithm);
    error.algorithm = std::string(algorithm);
    return std::unexpected(std::move(error));
  }
  const std::string_view digest = text.substr(colon + 1);
  // 32 digest bytes at two hex digits each.
  if (digest.size() != 64) {
    HashError error = hash_error(K::WrongLength);
    error.actual = digest.size();
    return std::unexpected(std::move(error));
  }
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const char c = digest[i];
    // Uppercase is refused so that a digest has just one text form.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      HashError error = hash_error(K::BadCharacter);
      // Counted from the start of the digest, not of the whole text.
      error.offset = i;
      return std::unexpected(std::move(error));
    }
  }
  return ContentHash(std::string(text));
}

ContentHash content_hash_from_digest(std::span<const std::uint8_t, 32> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(kBlake3);
  text.push_back(':');
  for (std::uint8_t b : digest) {
    // High half first: the byte 0xAF becomes `af`.
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  return ContentHash(std::move(text));
}

ContentHash hash_bytes(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, 32> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return content_hash_from_digest(digest);
}

ContentHash hash_bytes(std::string_view bytes) {
  // Building the span explicitly selects the overload above. The length is passed along, so zero
  // bytes inside the text are hashed too.
  return hash_bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace velmor::hub::protocol
