#pragma once
// The WAL watermark, object meta/wal-watermark (20 bytes):
//   "VMWW" | u32 version 1 | u64 highest commit version ever written to the
//   log at the last seal or close (never 0) | u32 CRC of bytes 0..15
// Recovery compares what it replays with it and so notices segments deleted
// from outside. It only grows.

#include <cstdint>
#include <expected>
#include <optional>

#include "storage/backend/object_backend.h"
#include "storage/wal/wal_service.h"

namespace velmor::storage {

inline constexpr std::uint64_t kWalWatermarkLen = 20;

// The 20-byte layout the watermark and the segment seal placeholder share:
// 4-byte magic | u32 version 1 | u64 value | u32 CRC of bytes 0..15.
Bytes encode_wal_tagged_value(const std::uint8_t (&magic)[4], std::uint64_t value);
// Checks the first 20 bytes (length, magic, version, CRC, in this order) and
// returns the value; errors name `format`.
std::expected<std::uint64_t, StorageFormatError> decode_wal_tagged_value(BytesView bytes,
                                                                         const std::uint8_t (&magic)[4],
                                                                         StaticText format);

Bytes encode_wal_watermark(std::uint64_t watermark);
std::expected<std::uint64_t, StorageFormatError> decode_wal_watermark(BytesView bytes);

// Publishes the active segment's max_commit_version when it is above the last
// watermark (nothing when the segment holds no commit).
std::expected<void, WalServiceError> write_wal_watermark(WalService& service);
// Publishes `watermark` unless the cell already holds as much; the cell's
// lock keeps publications in order when they run outside the WAL lock.
std::expected<void, WalServiceError> publish_wal_watermark_value(ObjectBackend& backend, WalWatermarkCell& cell,
                                                                 std::uint64_t watermark);
// None when absent; an undecodable object logs a warning and is none (loss
// detection degrades for this open); a backend read failure is an error.
std::expected<std::optional<std::uint64_t>, WalServiceError> load_wal_watermark(const ObjectBackend& backend);

}  // namespace velmor::storage
