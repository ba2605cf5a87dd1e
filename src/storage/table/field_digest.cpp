/*
 * Feeds bytes into one OpenSSL SHA-256 context that successive calls extend, and turns a failure
 * of the library into a panic, so callers have no error to handle.
 */
#include "storage/table/field_digest.h"

#include <openssl/evp.h>

#include "core/panic.h"

namespace velmor::storage {

FieldDigest::FieldDigest() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    panic("SHA-256 digest initialisation failed");
  }
}

void FieldDigest::update(BytesView bytes) {
  // An empty view may carry a null pointer, so it is not passed to the library and leaves the
  // digest unchanged.
  if (!bytes.empty() && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    panic("SHA-256 digest update failed");
  }
}

void FieldDigest::update_byte(std::uint8_t byte) { update(BytesView(&byte, 1)); }

std::array<std::uint8_t, 32> FieldDigest::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_.get(), out.data(), &size) != 1 || size != out.size()) {
    panic("SHA-256 digest finalisation failed");
  }
  return out;
}

void FieldDigest::update_u64(std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  // Filled from the end: 258 gives six zero bytes, then 1 and 2.
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  update(BytesView(bytes.data(), bytes.size()));
}

void digest_field(FieldDigest& digest, BytesView bytes) {
  digest.update(bytes);
  digest.update_byte(0xFC);
}

}  // namespace velmor::storage
