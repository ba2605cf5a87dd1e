/*
 * Turns a stored row into its keyed form, charging each row for its internal key, its value and a
 * fixed overhead.
 */
#include "storage/keys/storage_row.h"

#include "core/saturating.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {

std::uint64_t row_charged_size(std::uint64_t internal_key_len, std::uint64_t value_len) {
  // A 30-byte key with a 100-byte value is charged 30 + 100 + 177 = 307.
  return saturating_add(saturating_add(internal_key_len, value_len), kRowChargeOverhead);
}

InternalKey row_internal_key(const StorageRow& row) { return encode_internal_key(row.key, row.commit_version); }

KeyedRow keyed_row(StorageRow row) {
  KeyedRow out;
  out.internal_key = row_internal_key(row);
  out.charged_size = row_charged_size(out.internal_key.size(), row.value.size());
  // Moved last, since the key and the charge are read from `row`.
  out.row = std::move(row);
  return out;
}

StorageRow clone_table_row(const StorageRow& row) { return row; }

bool table_row_eq(const StorageRow& a, const StorageRow& b) { return a == b; }

}  // namespace velmor::storage
