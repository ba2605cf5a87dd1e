#pragma once
// The stored form of a StorageRow, shared by the WAL commit payload, the
// snapshot rows section and every table data block entry. No magic and no
// checksum: the container around it carries both.
//
//   u8 version (1) | u32 K | physical key (K) | u64 commit_version
//   | u64 commit_timestamp | u64 expiry | u32 flags (0) | u8 is_tombstone
//   | u32 V | value (V)
//
// Little-endian throughout; an encoded row is exactly 38 + K + V bytes.

#include <cstdint>
#include <expected>

#include "storage/errors/storage_format_error.h"
#include "storage/keys/storage_row.h"

namespace velmor::storage {

inline constexpr std::size_t kStorageRowFixedBytes = 38;

// What a reader that found the row under a known InternalKey requires of it.
struct StorageRowExpectation {
  BytesView physical_key;
  std::uint64_t commit_version = 0;
};

// Clears `buffer` (keeping its capacity) and writes the row.
std::expected<void, StorageFormatError> encode_storage_row(const StorageRow& row, Bytes& buffer);
std::expected<Bytes, StorageFormatError> encode_storage_row_owned(const StorageRow& row);
// The same encoding appended to `out`, which keeps what it holds; on an error
// `out` may hold part of the row.
std::expected<void, StorageFormatError> append_storage_row(const StorageRow& row, Bytes& out);
// The same row appended to whatever `out` already holds; nothing is appended
// when it is refused.
std::expected<void, StorageFormatError> append_storage_row_with_key_bytes(const StorageRow& row,
                                                                          BytesView physical_key_bytes, Bytes& out);

// A row's fields after its key (version, timestamp, expiry, flags, tombstone,
// value length) and its value, written at `at`, which has room for
// kStorageRowTailFixedLen + the value's size; returns the byte after them.
// For encoders that size a whole record first.
inline constexpr std::size_t kStorageRowTailFixedLen = 8 + 8 + 8 + 4 + 1 + 4;
std::uint8_t* store_storage_row_tail(const StorageRow& row, std::uint8_t* at);

// Decodes one row that must fill `bytes` exactly.
std::expected<StorageRow, StorageFormatError> decode_storage_row(
    BytesView bytes, const StorageRowExpectation* expectation = nullptr);
// The same into `out`, reusing its key and value buffers (a reader walking a
// block decodes row after row without allocating). On refusal `out` holds no
// meaningful row.
std::expected<void, StorageFormatError> decode_storage_row_into(BytesView bytes,
                                                                const StorageRowExpectation* expectation,
                                                                StorageRow& out);

// The compact form a row takes inside a compact data block, where the entry's
// InternalKey already holds the physical key and the commit version:
//
//   u8 version (2) | u8 flags (bit 0 deletion marker, bit 1 expiry follows)
//   | u64 commit_timestamp | [u64 expiry] | value (the rest of the row)
//
// A deletion marker carries neither expiry nor value.
inline constexpr std::uint8_t kCompactRowVersion = 2;
inline constexpr std::uint8_t kCompactRowTombstone = 1;
inline constexpr std::uint8_t kCompactRowExpiry = 2;
inline constexpr std::size_t kCompactRowFixedBytes = 10;

// Appends the compact form of a row with these fields.
void append_compact_row(std::uint64_t timestamp, std::uint64_t expiry, bool tombstone, BytesView value, Bytes& out);

// The fields of a compact row seen in place; the value views `bytes`.
struct CompactRowView {
  std::uint64_t timestamp = 0;
  std::uint64_t expiry = 0;
  bool tombstone = false;
  BytesView value;
};
// The compact row that must fill `bytes` exactly.
std::expected<CompactRowView, StorageFormatError> view_compact_row(BytesView bytes);
// A compact row into `out`: its key is the expectation's physical key
// (decoded) and its version the expectation's.
std::expected<void, StorageFormatError> decode_compact_row_into(BytesView bytes,
                                                                const StorageRowExpectation& expectation,
                                                                StorageRow& out);

}  // namespace velmor::storage
