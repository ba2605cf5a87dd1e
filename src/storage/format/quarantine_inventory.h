#pragma once
// The quarantine inventory record: which objects of one branch were copied
// into quarantine. Its invariants hold from construction on: codec id 1 to
// 256 bytes without NUL; every object id a valid single object-name component,
// unique; every source object unique; entries in ascending (object_id,
// source_object) order.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/branch_id.h"
#include "storage/names/object_name.h"
#include "storage/errors/storage_format_error.h"
#include "storage/ids/database_id.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

struct QuarantineInventoryEntry {
  std::string object_id;     // the copy's name under quarantine/<branch>/
  ObjectName source_object;  // the name the object had before
  std::uint64_t byte_count = 0;
  std::uint64_t quarantined_at = 0;
  bool operator==(const QuarantineInventoryEntry&) const = default;
};

struct QuarantineInventory {
  DatabaseId database_id{};
  BranchId branch_id;
  std::string codec_id;
  std::vector<QuarantineInventoryEntry> entries;
};

// An entry whose object id holds no "/" and passes the object-name check
// (InvalidValue "object_id" otherwise); the source object is taken as given.
std::expected<QuarantineInventoryEntry, StorageFormatError> validate_inventory_entry(std::string object_id,
                                                                                     ObjectName source_object,
                                                                                     std::uint64_t byte_count,
                                                                                     std::uint64_t quarantined_at);

// Checks the inventory invariants over the entries as given.
std::expected<QuarantineInventory, StorageFormatError> new_quarantine_inventory(
    const DatabaseId& database_id, const BranchId& branch_id, std::string codec_id,
    std::vector<QuarantineInventoryEntry> entries);

// Sorts the entries (stable, by object_id then source_object) and builds the inventory.
std::expected<QuarantineInventory, StorageFormatError> new_sorted_quarantine_inventory(
    const DatabaseId& database_id, const BranchId& branch_id, std::string codec_id,
    std::vector<QuarantineInventoryEntry> entries);
std::expected<QuarantineInventory, StorageFormatError> new_sorted_quarantine_inventory(
    const DatabaseId& database_id, const BranchId& branch_id, BytesView codec_id,
    std::vector<QuarantineInventoryEntry> entries);

}  // namespace velmor::storage
