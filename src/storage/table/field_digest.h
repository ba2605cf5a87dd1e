#pragma once
// A SHA-256 stream over separated fields: the fingerprints of storage
// decision inputs hash every field followed by a one-byte separator naming
// its kind, so that no two field sequences feed the same bytes.

#include <array>
#include <cstdint>
#include <memory>

#include "storage/base/bytes.h"

struct evp_md_ctx_st;

namespace velmor::storage {

class FieldDigest {
 public:
  FieldDigest();
  void update(BytesView bytes);
  void update_byte(std::uint8_t byte);
  // The eight bytes of `value`, most significant first.
  void update_u64(std::uint64_t value);
  // The digest of everything fed so far; the stream is spent afterwards.
  std::array<std::uint8_t, 32> finish();

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> context_;
};

// Feeds `bytes`, then the field separator 0xFC.
void digest_field(FieldDigest& digest, BytesView bytes);

}  // namespace velmor::storage
