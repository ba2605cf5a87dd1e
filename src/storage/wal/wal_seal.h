#pragma once
// The seal record of a WAL segment, object meta/wal/<segment id>. It lets a
// rotation switch to the next segment without syncing the old one first,
// while recovery still never replays a later segment over a hole:
//
//   placeholder (20 bytes)  "VMWS" | u32 version 1 | u64 segment id | u32 CRC of bytes 0..15
//   seal entry  (16 bytes)  "SEAL" | u64 final segment size | u32 CRC of placeholder bytes 0..15 and entry bytes 0..11
//
// The placeholder is published durably before the next segment is created
// ahead of time. The rotation then only appends the seal entry (one write,
// no sync). Every sync that reports a record of a later segment durable has
// synced the sealed segment and this object first.
//
// What recovery reads from it, for a segment that has a successor:
// - absent: the successor was created only after this segment was synced
//   (the rotation that syncs first); the segment must be whole.
// - sealed at size S and the segment holds exactly S valid bytes: the log
//   goes on into the successor.
// - anything else (placeholder only, a torn seal entry, a segment shorter
//   than S or with a torn tail): the machine stopped before the segment and
//   its seal reached the disk, so no later record was ever reported durable.
//   The log ends at the segment's valid end; later records are dropped.

#include <cstdint>
#include <expected>

#include "storage/backend/object_backend.h"
#include "storage/errors/wal_service_error.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

inline constexpr std::uint64_t kWalSealPlaceholderLen = 20;
inline constexpr std::uint64_t kWalSealEntryLen = 16;

enum class WalSealKind : std::uint8_t { Absent = 0, Open = 1, Sealed = 2 };

struct WalSealState {
  WalSealKind kind = WalSealKind::Absent;
  std::uint64_t sealed_size = 0;  // Sealed only
  bool operator==(const WalSealState&) const = default;
};

Bytes encode_wal_seal_placeholder(std::uint64_t segment_id);
Bytes encode_wal_seal_entry(std::uint64_t segment_id, std::uint64_t final_size);
// The state the bytes of meta/wal/<segment id> describe. A placeholder that
// does not check out is a Format error: it is only ever published whole.
std::expected<WalSealState, StorageFormatError> decode_wal_seal(std::uint64_t segment_id, BytesView bytes);

std::expected<WalSealState, WalServiceError> load_wal_seal(const ObjectBackend& backend, std::uint64_t segment_id);
// Publishes the placeholder durably (replacing whatever was there).
std::expected<void, WalServiceError> publish_wal_seal_placeholder(ObjectBackend& backend, std::uint64_t segment_id);
// Publishes placeholder and seal entry durably in one object.
std::expected<void, WalServiceError> publish_wal_seal(ObjectBackend& backend, std::uint64_t segment_id,
                                                      std::uint64_t final_size);
// Appends the seal entry to the placeholder: handed to the operating system,
// not synced.
std::expected<void, WalServiceError> append_wal_seal(ObjectBackend& backend, std::uint64_t segment_id,
                                                     std::uint64_t final_size);

}  // namespace velmor::storage
