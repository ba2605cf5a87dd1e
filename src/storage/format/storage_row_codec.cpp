/*
 * Writes and reads a single row in two forms: the full one, which carries its key and commit
 * version, and the compact one, which leaves both to the caller. The full encoders differ in where
 * the key bytes come from and share one routine for the fields behind the key. Decoders test the
 * length before reading a field and require the row to fill its input exactly. No state is kept
 * between calls; results go into the caller's buffer or row, which may be partly changed after an
 * error.
 */
#include "storage/format/storage_row_codec.h"

#include <cstring>

#include "storage/base/byte_io.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {
namespace {

constexpr std::uint64_t kU32Max = 0xFFFFFFFFull;

// `needed` is the full length from the row's first byte to the end of the field being read, not
// the number of bytes missing.
StorageFormatError short_row(std::uint64_t needed, std::uint64_t actual) {
  return StorageFormatError::InsufficientBytes{"storage_row", needed, actual};
}

// The fixed fields after the key and the value, sized once and written in
// place: every committed row and every table row goes through here.
void write_row_tail(const StorageRow& row, Bytes& out) {
  // The write position is taken as an offset because resize may move the buffer; data() is read
  // only afterwards.
  const std::size_t start = out.size();
  out.resize(start + kStorageRowTailFixedLen + row.value.size());
  store_storage_row_tail(row, out.data() + start);
}

}  // namespace

// Offsets from `at`: version 0, timestamp 8, expiry 16, flags 24, tombstone 28, value length 29,
// value 33. Nothing is checked here: the caller provides the room and makes sure the value's size
// fits the 4-byte length field.
std::uint8_t* store_storage_row_tail(const StorageRow& row, std::uint8_t* at) {
  store_le(at, row.commit_version, 8);
  store_le(at + 8, row.timestamp, 8);
  store_le(at + 16, row.expiry, 8);
  store_le(at + 24, 0, 4);
  at[28] = row.is_tombstone ? 1 : 0;
  store_le(at + 29, row.value.size(), 4);
  // An empty value may have a null data(), which memcpy must not be given even for zero bytes.
  if (!row.value.empty()) std::memcpy(at + kStorageRowTailFixedLen, row.value.data(), row.value.size());
  return at + kStorageRowTailFixedLen + row.value.size();
}

std::expected<void, StorageFormatError> encode_storage_row(const StorageRow& row, Bytes& buffer) {
  buffer.clear();
  // append_storage_row tests this again; testing it here avoids reserving memory for a value that
  // will be refused.
  if (row.value.size() > kU32Max) return std::unexpected(StorageFormatError::InvalidLength{"value"});
  buffer.reserve(row.key.space.size() + row.key.user_key.size() + row.value.size() + 58);
  return append_storage_row(row, buffer);
}

// The key is encoded straight into `out`, so its length is known only afterwards: a zero is
// written first and patched once the key is there.
std::expected<void, StorageFormatError> append_storage_row(const StorageRow& row, Bytes& out) {
  if (row.value.size() > kU32Max) return std::unexpected(StorageFormatError::InvalidLength{"value"});
  const std::size_t start = out.size();
  put_u8(out, 1);
  put_u32_le(out, 0);
  write_physical_key(row.key, out);
  // Subtracts the version byte and the 4-byte length. With start 100 and the key ending at 125, k
  // is 20 and is patched in at 101.
  const std::size_t k = out.size() - start - 5;
  if (k > kU32Max) return std::unexpected(StorageFormatError::InvalidLength{"physical_key"});
  patch_u32_le(out, start + 1, static_cast<std::uint32_t>(k));
  write_row_tail(row, out);
  return {};
}

std::expected<Bytes, StorageFormatError> encode_storage_row_owned(const StorageRow& row) {
  Bytes out;
  if (auto ok = encode_storage_row(row, out); !ok) return std::unexpected(ok.error());
  return out;
}

// For callers that already hold the encoded key. row.key is not read, so the given bytes alone
// decide which key the stored row has; they must be the encoding of that row's key. Both sizes are
// tested before the first byte is written, which is what leaves `out` untouched on refusal.
std::expected<void, StorageFormatError> append_storage_row_with_key_bytes(const StorageRow& row,
                                                                          BytesView physical_key_bytes, Bytes& out) {
  if (physical_key_bytes.size() > kU32Max) return std::unexpected(StorageFormatError::InvalidLength{"physical_key"});
  if (row.value.size() > kU32Max) return std::unexpected(StorageFormatError::InvalidLength{"value"});
  put_u8(out, 1);
  put_u32_le(out, static_cast<std::uint32_t>(physical_key_bytes.size()));
  put_bytes(out, physical_key_bytes);
  write_row_tail(row, out);
  return {};
}

// Fields are checked in stored order, so the first problem from the front decides the error. A
// null expectation skips the comparison of key and commit version.
std::expected<void, StorageFormatError> decode_storage_row_into(BytesView bytes,
                                                                const StorageRowExpectation* expectation,
                                                                StorageRow& out) {
  const std::uint64_t n = bytes.size();
  if (n == 0) return std::unexpected(short_row(1, 0));
  if (bytes[0] != 1) return std::unexpected(StorageFormatError::InvalidVersion{"storage_row", bytes[0]});
  if (n < 5) return std::unexpected(short_row(5, n));
  const std::uint64_t k = get_u32_le(bytes.data() + 1);
  if (n < k + 5) return std::unexpected(short_row(k + 5, n));
  const BytesView key_bytes = bytes.subspan(5, k);
  // Compares the encoded bytes, so a row under another key is refused before its key is decoded
  // and before `out` is touched.
  if (expectation && !bytes_equal(key_bytes, expectation->physical_key)) {
    return std::unexpected(StorageFormatError::InvalidValue{"physical_key"});
  }
  if (auto key = decode_physical_key_into(key_bytes, out.key); !key) return std::unexpected(key.error());
  // Start of the fields behind the key. It may already be the end of the input, so each read
  // through p comes after a length test that covers it.
  const std::uint8_t* p = bytes.data() + 5 + k;
  if (n < k + 13) return std::unexpected(short_row(k + 13, n));
  const std::uint64_t version = get_u64_le(p);
  if (expectation && version != expectation->commit_version) {
    return std::unexpected(StorageFormatError::InvalidValue{"commit_version"});
  }
  // These three tests cover timestamp, expiry and flags in turn; they are kept apart so that the
  // error names the length needed for the first field that is cut off.
  if (n < k + 21) return std::unexpected(short_row(k + 21, n));
  if (n < k + 29) return std::unexpected(short_row(k + 29, n));
  if (n < k + 33) return std::unexpected(short_row(k + 33, n));
  const std::uint32_t flags = get_u32_le(p + 24);
  if (flags != 0) return std::unexpected(StorageFormatError::UnsupportedFlags{"storage_row", flags});
  if (n < k + 34) return std::unexpected(short_row(k + 34, n));
  const std::uint8_t tomb = p[28];
  if (tomb > 1) return std::unexpected(StorageFormatError::InvalidBool{"is_tombstone", tomb});
  if (n < k + 38) return std::unexpected(short_row(k + 38, n));
  out.commit_version = version;
  out.timestamp = get_u64_le(p + 8);
  out.expiry = get_u64_le(p + 16);
  const std::uint64_t v = get_u32_le(p + 29);
  out.is_tombstone = tomb == 1;
  // `out` may still hold the value of the row decoded before; without this a deletion marker would
  // keep it.
  out.value.clear();
  if (out.is_tombstone) {
    if (out.expiry != 0) return std::unexpected(StorageFormatError::InvalidTombstonePayload{"expiry"});
    if (v != 0) return std::unexpected(StorageFormatError::InvalidTombstonePayload{"value"});
    if (n > k + 38) return std::unexpected(StorageFormatError::TrailingData{"storage_row", n - (k + 38)});
    return {};
  }
  // With k = 20 and v = 100 the row must have 20 + 38 + 100 = 158 bytes: 157 is reported as too
  // short, 159 as one trailing byte.
  if (n < k + 38 + v) return std::unexpected(short_row(k + 38 + v, n));
  out.value.assign(p + 33, p + 33 + v);
  if (n > k + 38 + v) return std::unexpected(StorageFormatError::TrailingData{"storage_row", n - (k + 38 + v)});
  return {};
}

// For a tombstone the given expiry and value are ignored, and a live row with expiry 0 is written
// without the field. A 5-byte value takes 15 bytes without expiry and 23 with it; a tombstone
// takes 10. No value length is stored, so whatever holds the row must record where it ends.
void append_compact_row(std::uint64_t timestamp, std::uint64_t expiry, bool tombstone, BytesView value, Bytes& out) {
  const bool has_expiry = !tombstone && expiry != 0;
  // Room for the longest head: 10 fixed bytes and an 8-byte expiry.
  std::uint8_t head[18];
  head[0] = kCompactRowVersion;
  head[1] = static_cast<std::uint8_t>((tombstone ? kCompactRowTombstone : 0) | (has_expiry ? kCompactRowExpiry : 0));
  store_le(head + 2, timestamp, 8);
  std::size_t n = kCompactRowFixedBytes;
  if (has_expiry) {
    store_le(head + 10, expiry, 8);
    n += 8;
  }
  out.insert(out.end(), head, head + n);
  if (!tombstone) out.insert(out.end(), value.begin(), value.end());
}

std::expected<CompactRowView, StorageFormatError> view_compact_row(BytesView bytes) {
  const std::uint64_t n = bytes.size();
  if (n == 0) return std::unexpected(short_row(1, 0));
  if (bytes[0] != kCompactRowVersion) return std::unexpected(StorageFormatError::InvalidVersion{"storage_row", bytes[0]});
  if (n < kCompactRowFixedBytes) return std::unexpected(short_row(kCompactRowFixedBytes, n));
  const std::uint8_t flags = bytes[1];
  // An unknown bit is refused, since ignoring it could make bytes of an unknown field look like
  // part of the value.
  if ((flags & ~(kCompactRowTombstone | kCompactRowExpiry)) != 0) {
    return std::unexpected(StorageFormatError::UnsupportedFlags{"storage_row", flags});
  }
  CompactRowView view;
  view.tombstone = (flags & kCompactRowTombstone) != 0;
  view.timestamp = get_u64_le(bytes.data() + 2);
  std::size_t at = kCompactRowFixedBytes;
  if ((flags & kCompactRowExpiry) != 0) {
    // A marker never expires; a live row without an expiry says so by the flag.
    if (view.tombstone) return std::unexpected(StorageFormatError::InvalidTombstonePayload{"expiry"});
    if (n < at + 8) return std::unexpected(short_row(at + 8, n));
    view.expiry = get_u64_le(bytes.data() + at);
    // Zero means no expiry and is written by leaving the flag clear, so a flagged zero is not a
    // second spelling of the same row.
    if (view.expiry == 0) return std::unexpected(StorageFormatError::InvalidValue{"expiry"});
    at += 8;
  }
  if (view.tombstone) {
    if (n > at) return std::unexpected(StorageFormatError::InvalidTombstonePayload{"value"});
    return view;
  }
  // Everything left is the value. Nothing left means a live row with an empty value, which the
  // flag keeps distinct from a tombstone.
  view.value = bytes.subspan(at);
  return view;
}

// The compact bytes hold no key or version to compare, so the expectation is not verified here but
// copied into the row; a wrong one yields a row under the wrong key. The row is parsed first, so
// malformed bytes are refused before `out` changes.
std::expected<void, StorageFormatError> decode_compact_row_into(BytesView bytes,
                                                                const StorageRowExpectation& expectation,
                                                                StorageRow& out) {
  auto view = view_compact_row(bytes);
  if (!view) return std::unexpected(view.error());
  if (auto key = decode_physical_key_into(expectation.physical_key, out.key); !key) return std::unexpected(key.error());
  out.commit_version = expectation.commit_version;
  out.timestamp = view->timestamp;
  out.expiry = view->expiry;
  out.is_tombstone = view->tombstone;
  out.value.assign(view->value.begin(), view->value.end());
  return {};
}

// Decodes into a fresh row and returns it only on success, so a half-filled row never reaches the
// caller.
std::expected<StorageRow, StorageFormatError> decode_storage_row(BytesView bytes,
                                                                 const StorageRowExpectation* expectation) {
  StorageRow row;
  if (auto ok = decode_storage_row_into(bytes, expectation, row); !ok) return std::unexpected(ok.error());
  return row;
}

}  // namespace velmor::storage
