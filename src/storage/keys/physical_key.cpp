#include "storage/keys/physical_key.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/same_bytes.h"
#include "storage/keys/escaped_user_key.h"

namespace velmor::storage {

namespace {

bool valid_utf8(BytesView s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::expected<PhysicalKey, StorageFormatError> new_physical_key(const BranchId& branch_id, std::string_view space,
                                                                std::uint8_t storage_space, BytesView user_key) {
  if (space.empty()) return std::unexpected(StorageFormatError::InvalidSpace{"is empty"});
  if (space.find('\0') != std::string_view::npos) {
    return std::unexpected(StorageFormatError::InvalidSpace{"contains NUL"});
  }
  return PhysicalKey{branch_id, std::string(space), storage_space, Bytes(user_key.begin(), user_key.end())};
}

namespace {

// How many bytes are 0x00 in a word's zero_byte_bits (adds up the bits
// shifted to the bottom of their bytes, in the top byte).
std::size_t zero_byte_count(std::uint64_t bits) {
  return static_cast<std::size_t>(((bits >> 7) * 0x0101010101010101ull) >> 56);
}

// The 0x00 bytes of a user key; each is written as two bytes.
std::size_t zero_bytes(BytesView user_key) {
  const std::uint8_t* at = user_key.data();
  const std::size_t size = user_key.size();
  std::size_t zeros = 0;
  if (size < 8) {
    for (std::size_t i = 0; i < size; ++i) zeros += at[i] == 0 ? 1 : 0;
    return zeros;
  }
  // Most words hold no zero: only those that do are counted.
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t bits = zero_byte_bits(load_key_word(at + i));
    if (bits != 0) zeros += zero_byte_count(bits);
  }
  if (i < size) {
    // The key's last word, less the bytes at its front already counted.
    const std::size_t counted = 8 - (size - i);
    std::uint64_t bits = zero_byte_bits(load_key_word(at + size - 8));
    if constexpr (std::endian::native == std::endian::little) {
      bits >>= 8 * counted;
    } else {
      bits <<= 8 * counted;
    }
    if (bits != 0) zeros += zero_byte_count(bits);
  }
  return zeros;
}

std::size_t encoded_size_with(const PhysicalKey& key, std::size_t zeros) {
  return BranchId::kSize + key.space.size() + 2 + key.user_key.size() + zeros + 2;
}

// Writes `user_key` at `out` with each 0x00 as 0x00 0x01; `zeros` is
// zero_bytes of it, or any count above zero where that is not known (the
// count only lets a key without a 0x00 be copied whole). Returns the end of
// what was written.
std::uint8_t* write_escaped_user_key(BytesView user_key, std::size_t zeros, std::uint8_t* out) {
  const std::uint8_t* at = user_key.data();
  const std::size_t size = user_key.size();
  if (zeros == 0) {
    if (size != 0) std::memcpy(out, at, size);
    return out + size;
  }
  // Byte by byte without a branch on the byte: 0x01 is written after every
  // byte and kept (the next byte not written over it) only after a 0x00. The
  // last byte goes apart, so nothing is written past the escaped key.
  const auto put = [&](std::uint8_t b) {
    out[0] = b;
    out[1] = 0x01;
    out += b == 0 ? 2 : 1;
  };
  std::size_t i = 0;
  for (; i + 8 < size; i += 8) {
    const std::uint64_t w = load_key_word(at + i);
    std::uint64_t bits = zero_byte_bits(w);
    if (bits == 0) {
      std::memcpy(out, &w, 8);
      out += 8;
      continue;
    }
    if constexpr (std::endian::native == std::endian::little) {
      // A word with a full word of the key after it (so at least eight more
      // bytes are written after this word's): the word is stored whole,
      // then at each 0x00 a 0x01 goes after it and the word's bytes after it
      // are stored again one place further on. Those stores run up to
      // eight bytes past this word's escaped end, into room the next word's
      // bytes take, which write over them.
      if (i + 16 <= size) {
        std::memcpy(out, &w, 8);
        std::size_t inserted = 0;
        while (bits != 0) {
          const std::size_t zero = static_cast<std::size_t>(std::countr_zero(bits)) / 8;
          bits &= bits - 1;
          out[zero + inserted + 1] = 0x01;
          const std::uint64_t rest = (w >> (8 * zero)) >> 8;
          std::memcpy(out + zero + inserted + 2, &rest, 8);
          ++inserted;
        }
        out += 8 + inserted;
        continue;
      }
    }
    for (std::size_t j = 0; j < 8; ++j) put(at[i + j]);
  }
  for (; i + 1 < size; ++i) put(at[i]);
  *out++ = at[size - 1];
  if (at[size - 1] == 0) *out++ = 0x01;
  return out;
}

}  // namespace

std::size_t escaped_user_key_size(BytesView user_key) { return user_key.size() + zero_bytes(user_key); }

std::uint8_t* write_escaped_user_key_uncounted(BytesView user_key, std::uint8_t* out) {
  return user_key.empty() ? out : write_escaped_user_key(user_key, 1, out);
}

void append_escaped_user_key(BytesView user_key, Bytes& out) {
  const std::size_t zeros = zero_bytes(user_key);
  if (zeros == 0) {
    out.insert(out.end(), user_key.begin(), user_key.end());
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + user_key.size() + zeros);
  write_escaped_user_key(user_key, zeros, out.data() + start);
}

std::size_t encoded_physical_key_size(const PhysicalKey& key) { return encoded_size_with(key, zero_bytes(key.user_key)); }

void write_physical_key(const PhysicalKey& key, Bytes& buffer) {
  // Sized once and written in place: this runs for every committed row and
  // every point read.
  const std::size_t zeros = zero_bytes(key.user_key);
  const std::size_t start = buffer.size();
  buffer.resize(start + encoded_size_with(key, zeros));
  std::uint8_t* out = buffer.data() + start;
  std::memcpy(out, key.branch_id.bytes().data(), BranchId::kSize);
  out += BranchId::kSize;
  if (!key.space.empty()) std::memcpy(out, key.space.data(), key.space.size());
  out += key.space.size();
  *out++ = 0x00;
  *out++ = key.storage_space;
  out = write_escaped_user_key(key.user_key, zeros, out);
  *out++ = 0x00;
  *out++ = 0x00;
}

Bytes encode_physical_key(const PhysicalKey& key) {
  Bytes out;
  // Room for the version suffix too: point lookups append it to this buffer.
  out.reserve(encoded_physical_key_size(key) + 8);
  write_physical_key(key, out);
  return out;
}

std::expected<std::size_t, StorageFormatError> unescape_user_key_into(BytesView bytes, Bytes& out) {
  out.clear();
  // The escaped form is never shorter: one allocation holds the result.
  out.reserve(bytes.size());
  // Runs of plain bytes between zero bytes are copied whole.
  const std::uint8_t* const data = bytes.data();
  std::size_t i = 0;
  while (true) {
    const void* zero = i < bytes.size() ? std::memchr(data + i, 0x00, bytes.size() - i) : nullptr;
    if (zero == nullptr) return std::unexpected(StorageFormatError::MissingTerminator{"user_key"});
    const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data);
    out.insert(out.end(), data + i, data + at);
    if (at + 1 >= bytes.size()) return std::unexpected(StorageFormatError::MissingTerminator{"user_key"});
    const std::uint8_t next = bytes[at + 1];
    if (next == 0x01) {
      out.push_back(0x00);
      i = at + 2;
    } else if (next == 0x00) {
      return at + 2;
    } else {
      return std::unexpected(StorageFormatError::InvalidEscape{"user_key"});
    }
  }
}

namespace {

// The checks every reader of a physical key makes, in this order, before
// its user key: the space's length in bytes (its name then lies at
// BranchId::kSize, the storage space byte at 17 + length, the user key from
// 18 + length).
std::expected<std::size_t, StorageFormatError> physical_key_space_length(BytesView bytes) {
  const std::size_t len = bytes.size();
  if (len < BranchId::kSize) {
    return std::unexpected(StorageFormatError::InsufficientBytes{"physical_key", BranchId::kSize, len});
  }
  const auto* nul = static_cast<const std::uint8_t*>(
      std::memchr(bytes.data() + BranchId::kSize, 0x00, len - BranchId::kSize));
  if (nul == nullptr) return std::unexpected(StorageFormatError::MissingTerminator{"space"});
  const std::size_t n = static_cast<std::size_t>(nul - bytes.data()) - BranchId::kSize;
  if (!valid_utf8(bytes.subspan(BranchId::kSize, n))) {
    return std::unexpected(StorageFormatError::InvalidUtf8{"space"});
  }
  if (len < 18 + n) return std::unexpected(StorageFormatError::InsufficientBytes{"physical_key", 18 + n, len});
  if (bytes[17 + n] == 0) return std::unexpected(StorageFormatError::InvalidStorageSpaceId{0});
  return n;
}

}  // namespace

std::expected<void, StorageFormatError> decode_physical_key_into(BytesView bytes, PhysicalKey& out) {
  const std::size_t len = bytes.size();
  auto space_length = physical_key_space_length(bytes);
  if (!space_length) return std::unexpected(space_length.error());
  const std::size_t n = *space_length;
  const std::uint8_t storage_space = bytes[17 + n];
  auto consumed = unescape_user_key_into(bytes.subspan(18 + n), out.user_key);
  if (!consumed) return std::unexpected(consumed.error());
  if (n == 0) return std::unexpected(StorageFormatError::InvalidSpace{"is empty"});
  const std::size_t used = 18 + n + *consumed;
  if (used != len) return std::unexpected(StorageFormatError::TrailingData{"physical_key", len - used});
  BranchId::Bytes id{};
  std::memcpy(id.data(), bytes.data(), BranchId::kSize);
  out.branch_id = BranchId(id);
  out.space.assign(reinterpret_cast<const char*>(bytes.data() + BranchId::kSize), n);
  out.storage_space = storage_space;
  return {};
}

std::expected<PhysicalKey, StorageFormatError> decode_physical_key(BytesView bytes) {
  PhysicalKey key;
  if (auto ok = decode_physical_key_into(bytes, key); !ok) return std::unexpected(ok.error());
  return key;
}

namespace {

// The first 0x00 at or after `at` before `end`, or none: a word at a time
// while a whole word is left (a word's lowest flagged byte is its first
// 0x00), then byte by byte. The keys of a scan are a few words long, where a
// call to memchr cost more than the search.
const std::uint8_t* first_zero_byte(const std::uint8_t* at, const std::uint8_t* end) {
  for (; end - at >= 8; at += 8) {
    if (const std::uint64_t bits = zero_byte_bits(load_key_word(at)); bits != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return at + std::countr_zero(bits) / 8;
      } else {
        return at + std::countl_zero(bits) / 8;
      }
    }
  }
  for (; at < end; ++at) {
    if (*at == 0x00) return at;
  }
  return nullptr;
}

// The user key of the `tail` of an encoded key (what follows its storage
// space byte), as unescape_user_key_into accepts it with nothing left after
// the terminator. A user key whose first 0x00 is its terminator's, at the
// very end, holds no escaped byte: it is viewed where it lies. Any other is
// unescaped into `scratch`, written through a pointer run by run.
bool view_user_key_tail(BytesView tail, BytesView& user_key, Bytes& scratch) {
  const std::uint8_t* at = tail.data();
  const std::uint8_t* const end = tail.data() + tail.size();
  const std::uint8_t* zero = first_zero_byte(at, end);
  if (zero == nullptr || end - zero < 2) return false;
  if (zero[1] == 0x00) {
    if (end - zero != 2) return false;
    user_key = tail.first(tail.size() - 2);
    return true;
  }
  // The unescaped key is shorter than its escaped form. The scratch only
  // grows, so that a scan that unescapes every key sizes it once.
  if (scratch.size() < tail.size()) scratch.resize(tail.size());
  std::uint8_t* out = scratch.data();
  const auto run = static_cast<std::size_t>(zero - at);
  // A first run of at most a word (a key's leading tags) is copied as one
  // word, which the scratch holds when the tail does.
  if (run <= 8 && tail.size() >= 8) {
    const std::uint64_t w = load_key_word(at);
    std::memcpy(out, &w, 8);
  } else if (run != 0) {
    std::memcpy(out, at, run);
  }
  out += run;
  while (true) {
    if (zero[1] == 0x00) break;
    if (zero[1] != 0x01) return false;
    *out++ = 0x00;
    at = zero + 2;
    // The next 0x00 found a word at a time (keys of text components hold
    // one every few bytes): each word is stored whole and `out` moved past
    // its bytes before the 0x00. `out` never runs ahead of `at`, so a whole
    // word stays within the scratch, as long as the tail. Past the last
    // whole word the bytes go one by one.
    while (true) {
      if (end - at >= 8) {
        const std::uint64_t w = load_key_word(at);
        std::memcpy(out, &w, 8);
        const std::uint64_t bits = zero_byte_bits(w);
        if (bits == 0) {
          out += 8;
          at += 8;
          continue;
        }
        std::size_t first;
        if constexpr (std::endian::native == std::endian::little) {
          first = static_cast<std::size_t>(std::countr_zero(bits)) / 8;
        } else {
          first = static_cast<std::size_t>(std::countl_zero(bits)) / 8;
        }
        out += first;
        zero = at + first;
        break;
      }
      while (at < end && *at != 0x00) *out++ = *at++;
      if (at == end) return false;
      zero = at;
      break;
    }
    if (end - zero < 2) return false;
  }
  if (end - zero != 2) return false;
  user_key = BytesView(scratch.data(), static_cast<std::size_t>(out - scratch.data()));
  return true;
}

}  // namespace

bool view_physical_key_user_part(BytesView bytes, std::uint8_t& storage_space, BytesView& user_key, Bytes& scratch) {
  // What decode_physical_key_into accepts, in its order, building only an
  // escaped user key.
  auto space_length = physical_key_space_length(bytes);
  if (!space_length || *space_length == 0) return false;
  const std::size_t n = *space_length;
  storage_space = bytes[17 + n];
  return view_user_key_tail(bytes.subspan(18 + n), user_key, scratch);
}

bool PhysicalKeyUserParts::view(BytesView bytes, std::uint8_t& storage_space, BytesView& user_key) {
  // The head ends at the storage space byte, past the space's first 0x00:
  // a key holding the same bytes there has its first 0x00 after the branch
  // at the same place, so every check of the head answers the same.
  const std::size_t head = head_.size();
  if (head != 0 && bytes.size() > head && same_bytes(bytes.data(), head_.data(), head)) {
    storage_space = head_.back();
    const BytesView tail = bytes.subspan(head);
    if (view_after_escaped_start(tail, user_key)) return true;
    if (!view_user_key_tail(tail, user_key, scratch_)) return false;
    keep_escaped_start(tail, user_key);
    return true;
  }
  if (!view_physical_key_user_part(bytes, storage_space, user_key, scratch_)) return false;
  // Accepted: its head is the space's length past the branch, and two more.
  const auto* zero = static_cast<const std::uint8_t*>(
      std::memchr(bytes.data() + BranchId::kSize, 0x00, bytes.size() - BranchId::kSize));
  head_.assign(bytes.begin(), bytes.begin() + (zero - bytes.data()) + 2);
  keep_escaped_start(bytes.subspan(head_.size()), user_key);
  return true;
}

// The kept start ends just past an escape of a key that was accepted, so
// the walk of a key that starts with the same bytes is at the same point
// there, past the same unescaped bytes; a rest whose only 0x00 is its
// terminator's, at the very end, is copied as it is.
bool PhysicalKeyUserParts::view_after_escaped_start(BytesView tail, BytesView& user_key) {
  const std::size_t start = escaped_start_.size();
  if (start == 0 || tail.size() < start + 2 || !same_bytes(tail.data(), escaped_start_.data(), start)) return false;
  const std::uint8_t* const rest = tail.data() + start;
  const std::uint8_t* const end = tail.data() + tail.size();
  if (end[-1] != 0x00 || end[-2] != 0x00) return false;
  const auto run = static_cast<std::size_t>(end - 2 - rest);
  // The scratch only grows, its first bytes kept.
  if (scratch_.size() < unescaped_start_ + run) scratch_.resize(unescaped_start_ + run);
  std::uint8_t* const out = scratch_.data() + unescaped_start_;
  if (run >= 8) {
    // Word by word, the last word overlapping the one before it: each is
    // tested for a 0x00 and stored.
    std::size_t i = 0;
    for (; i + 8 < run; i += 8) {
      const std::uint64_t w = load_key_word(rest + i);
      if (zero_byte_bits(w) != 0) return false;
      std::memcpy(out + i, &w, 8);
    }
    const std::uint64_t w = load_key_word(rest + run - 8);
    if (zero_byte_bits(w) != 0) return false;
    std::memcpy(out + run - 8, &w, 8);
  } else {
    for (std::size_t i = 0; i < run; ++i) {
      if (rest[i] == 0x00) return false;
      out[i] = rest[i];
    }
  }
  user_key = BytesView(scratch_.data(), unescaped_start_ + run);
  return true;
}

void PhysicalKeyUserParts::keep_escaped_start(BytesView tail, BytesView user_key) {
  escaped_start_.clear();
  unescaped_start_ = 0;
  // A key viewed in place holds no escape.
  if (user_key.empty() || user_key.data() != scratch_.data()) return;
  // Every 0x00 of an accepted key begins an escape (0x00 0x01) but the
  // terminator's (0x00 0x00) at its end.
  std::size_t after_last = 0;
  const std::uint8_t* const end = tail.data() + tail.size();
  for (const std::uint8_t* zero = first_zero_byte(tail.data(), end); zero != nullptr && end - zero > 2 && zero[1] == 0x01;
       zero = first_zero_byte(zero + 2, end)) {
    after_last = static_cast<std::size_t>(zero + 2 - tail.data());
  }
  if (after_last == 0) return;
  // Past the last escape the bytes are their own: the rest before the
  // terminator is as long unescaped.
  const std::size_t rest = tail.size() - 2 - after_last;
  if (user_key.size() < rest) return;
  escaped_start_.assign(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(after_last));
  unescaped_start_ = user_key.size() - rest;
}

// The same checks in the same order as decode_physical_key, building nothing.
namespace {

// The first 0x00 of bytes[i, len), or len. Every row read checks its key,
// and a key's remainder is a few words: they are tested eight bytes at a time
// in place (the lowest flagged byte of a word is its first zero byte; flags
// above it may be false), longer runs by memchr.
std::size_t next_zero_byte(BytesView bytes, std::size_t i) {
  const std::size_t len = bytes.size();
  const std::uint8_t* b = bytes.data();
  if constexpr (std::endian::native == std::endian::little) {
    if (len - i <= 64) {
      constexpr std::uint64_t kLow = 0x0101010101010101ull;
      constexpr std::uint64_t kHigh = 0x8080808080808080ull;
      for (; i + 8 <= len; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, b + i, 8);
        if (const std::uint64_t m = (w - kLow) & ~w & kHigh; m != 0) {
          return i + static_cast<std::size_t>(std::countr_zero(m) >> 3);
        }
      }
      while (i < len && b[i] != 0x00) ++i;
      return i;
    }
  }
  const void* zero = std::memchr(b + i, 0x00, len - i);
  return zero == nullptr ? len : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - b);
}

// Where the user key starting at `i` ends, past its terminator.
std::expected<std::size_t, StorageFormatError> user_key_end(BytesView bytes, std::size_t i) {
  const std::size_t len = bytes.size();
  while (true) {
    i = i < len ? next_zero_byte(bytes, i) : len;
    if (i >= len) return std::unexpected(StorageFormatError::MissingTerminator{"user_key"});
    if (i + 1 >= len) return std::unexpected(StorageFormatError::MissingTerminator{"user_key"});
    if (bytes[i + 1] == 0x01) {
      i += 2;
    } else if (bytes[i + 1] == 0x00) {
      return i + 2;
    } else {
      return std::unexpected(StorageFormatError::InvalidEscape{"user_key"});
    }
  }
}

}  // namespace

std::expected<void, StorageFormatError> check_physical_key_bytes(BytesView bytes) {
  auto space_length = physical_key_space_length(bytes);
  if (!space_length) return std::unexpected(space_length.error());
  const std::size_t n = *space_length;
  auto end = user_key_end(bytes, 18 + n);
  if (!end) return std::unexpected(end.error());
  if (n == 0) return std::unexpected(StorageFormatError::InvalidSpace{"is empty"});
  if (*end != bytes.size()) return std::unexpected(StorageFormatError::TrailingData{"physical_key", bytes.size() - *end});
  return {};
}

std::optional<std::size_t> checked_physical_key_head(BytesView bytes) {
  if (!check_physical_key_bytes(bytes)) return std::nullopt;
  return 18 + *physical_key_space_length(bytes);
}

bool physical_key_passes_after_head(BytesView bytes, std::size_t head) {
  if (bytes.size() <= head) return false;
  auto end = user_key_end(bytes, head);
  return end && *end == bytes.size();
}

}  // namespace velmor::storage
