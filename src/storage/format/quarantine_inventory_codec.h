#pragma once
// The quarantine inventory object "VMQI":
//   "VMQI" | u32 version 1 | database_id (16) | branch_id (16) | u32 L
//   | codec id (L) | u32 n | n entries | u32 CRC-32
// One entry: u32 + object_id, u32 + source_object, u64 byte_count,
// u64 quarantined_at.

#include <expected>

#include "storage/errors/storage_format_error.h"
#include "storage/format/quarantine_inventory.h"

namespace velmor::storage {

inline constexpr std::size_t kMinQuarantineInventoryBytes = 52;

std::expected<Bytes, StorageFormatError> encode_quarantine_inventory(const QuarantineInventory& inventory);
std::expected<QuarantineInventory, StorageFormatError> decode_quarantine_inventory(BytesView bytes);

}  // namespace velmor::storage
