#pragma once
// The in-memory form of a stored row and of a row keyed for a table.
//
// A row in a table is never changed in place: it is inserted once, handed out
// as a shared read-only KeyedRow, and removed only by the rollback of a batch
// whose insertion failed.

#include <cstdint>
#include <memory>

#include "storage/keys/internal_key.h"
#include "storage/keys/physical_key.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

// Per-row overhead of a row's byte charge (map node, shared handle, facts).
inline constexpr std::uint64_t kRowChargeOverhead = 177;

struct StorageRow {
  PhysicalKey key;
  Bytes value;                    // empty for a tombstone
  std::uint64_t commit_version = 0;
  std::uint64_t timestamp = 0;    // commit timestamp, microseconds since the epoch
  std::uint64_t expiry = 0;       // 0: never expires
  bool is_tombstone = false;

  friend bool operator==(const StorageRow&, const StorageRow&) = default;
};

struct KeyedRow {
  StorageRow row;
  InternalKey internal_key;
  std::uint64_t charged_size = 0;
};

using SharedRow = std::shared_ptr<const KeyedRow>;

// InternalKey length + value length + 177, each step saturating.
std::uint64_t row_charged_size(std::uint64_t internal_key_len, std::uint64_t value_len);
InternalKey row_internal_key(const StorageRow& row);
KeyedRow keyed_row(StorageRow row);

StorageRow clone_table_row(const StorageRow& row);
// Equality in every field: tombstone flag, branch, space, storage space, user
// key, commit version, timestamp, expiry and value.
bool table_row_eq(const StorageRow& a, const StorageRow& b);

}  // namespace velmor::storage
