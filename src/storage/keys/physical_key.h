#pragma once
// PhysicalKey names one logical key of the store: branch, space name, storage
// space byte and the engine's user key. Its encoding carries the ordering
// contract of the whole storage layer (keys are compared as raw bytes):
//
//   branch id (16) | space name | 0x00 | storage space | escaped user key | 0x00 0x00
//
// where every 0x00 of the user key is written 0x00 0x01. No encoding is a
// proper prefix of another, and byte order follows (branch, space, storage
// space, user key).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/branch_id.h"
#include "storage/errors/storage_format_error.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

// The key space every engine read and write addresses.
inline constexpr std::string_view kApiKeySpace = "api";

struct PhysicalKey {
  BranchId branch_id;
  std::string space;              // never empty, never holds 0x00
  std::uint8_t storage_space = 0;
  Bytes user_key;

  friend bool operator==(const PhysicalKey&, const PhysicalKey&) = default;
};

// Refuses an empty space name ("is empty") and one holding 0x00 ("contains NUL").
std::expected<PhysicalKey, StorageFormatError> new_physical_key(const BranchId& branch_id, std::string_view space,
                                                                std::uint8_t storage_space, BytesView user_key);

// Appends the encoding to `buffer`; cannot fail on a key built by
// new_physical_key or decode_physical_key.
void write_physical_key(const PhysicalKey& key, Bytes& buffer);
Bytes encode_physical_key(const PhysicalKey& key);
std::size_t encoded_physical_key_size(const PhysicalKey& key);

// A user key escaped as in the encoding (each 0x00 written 0x00 0x01): its
// size, and its bytes appended to `out`. For writers that put many keys after
// one shared head.
std::size_t escaped_user_key_size(BytesView user_key);
void append_escaped_user_key(BytesView user_key, Bytes& out);

// Unescapes a user key into `out` (cleared first, its capacity kept); the
// bytes read, terminator included.
std::expected<std::size_t, StorageFormatError> unescape_user_key_into(BytesView bytes, Bytes& out);

// Decodes one encoded key that must fill `bytes` exactly.
std::expected<PhysicalKey, StorageFormatError> decode_physical_key(BytesView bytes);
// The same into `out`, reusing its buffers: readers that walk many keys
// allocate nothing once the buffers are large enough. On refusal `out` holds
// no meaningful key.
std::expected<void, StorageFormatError> decode_physical_key_into(BytesView bytes, PhysicalKey& out);

// The storage space and user key of an encoded key, for a reader that needs
// no other part: a user key without an escaped byte is viewed in `bytes`
// (nothing is copied), any other is unescaped into `scratch` and viewed
// there. False for a key decode_physical_key refuses.
bool view_physical_key_user_part(BytesView bytes, std::uint8_t& storage_space, BytesView& user_key, Bytes& scratch);

// view_physical_key_user_part over the keys of one walk, which mostly share
// their head (branch, space, its terminator and the storage space): a key
// that begins with the head of the last key accepted has only its user key
// checked, since the head's checks would answer as they did for that key.
// The keys of one walk mostly share the start of their user key too, and an
// engine's row keys hold an escaped byte there (the high byte of a length):
// the user key's bytes up to just past the last escape of the last key
// unescaped are kept, unescaped, at the start of the scratch, and a key that
// starts with the same escaped bytes and holds no 0x00 after them but its
// terminator has only the rest copied after them.
// The answers are view_physical_key_user_part's.
class PhysicalKeyUserParts {
 public:
  bool view(BytesView bytes, std::uint8_t& storage_space, BytesView& user_key);

 private:
  // The user key of `tail` (the key past head_) from the kept escaped
  // start; false when the key does not have that shape.
  bool view_after_escaped_start(BytesView tail, BytesView& user_key);
  // Notes the escaped start of `tail`, whose user key was just unescaped
  // into the scratch as `user_key`.
  void keep_escaped_start(BytesView tail, BytesView user_key);

  Bytes head_;     // the head of the last key accepted, none before the first
  Bytes scratch_;  // a user key with escaped bytes, unescaped
  // The escaped start kept (none: no key unescaped since the head changed)
  // and the bytes it unescapes to, the first of the scratch.
  Bytes escaped_start_;
  std::size_t unescaped_start_ = 0;
};

// The checks of decode_physical_key, in its order and with its errors,
// without building the key.
std::expected<void, StorageFormatError> check_physical_key_bytes(BytesView bytes);
// The length of the head of a physical key that passes check_physical_key_bytes
// (its branch, space, the space's terminator and storage space: what keys of
// one space share), or none when it does not pass.
std::optional<std::size_t> checked_physical_key_head(BytesView bytes);
// check_physical_key_bytes of a key whose first `head` bytes equal those of a
// key that passed it (`head` from checked_physical_key_head of that key): the
// head then checks alike, and only the user key is checked.
bool physical_key_passes_after_head(BytesView bytes, std::size_t head);

}  // namespace velmor::storage
