/*
 * Builds the keys and mutations that carry kv pairs into storage, and turns stored rows back into
 * kv records. On the way in, a row key is paired with a storage branch and becomes a put or a
 * delete. On the way out, both decoders recover the kv key before the value, so a row bad in both
 * reports the key error.
 */
#include "engine/data/kv/kv_rows.h"

#include <utility>

#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {

RowKey kv_row_key(std::string_view space, storage::BytesView key) {
  return build_row_key(RowFamily::KvPair, space, key);
}

RowKey kv_family_prefix(std::string_view space) { return build_row_key(RowFamily::KvPair, space); }

StorageRowKey kv_storage_row(const BranchId& storage_branch, RowKey row_key) {
  return StorageRowKey{std::move(row_key), storage_branch, EngineStorageSpace::KvRows};
}

std::expected<storage::Bytes, EngineError> kv_row_value(const EngineRow& row) {
  if (!row.value) return std::unexpected(EngineError::new_error(kKvValueCode, "stored KV row is missing a value"));
  return *row.value;
}

// The presence check comes before the move, so a failing call leaves the row untouched.
std::expected<storage::Bytes, EngineError> kv_row_value(EngineRow&& row) {
  if (!row.value) return std::unexpected(EngineError::new_error(kKvValueCode, "stored KV row is missing a value"));
  return std::move(*row.value);
}

std::expected<KvRow, EngineError> decode_kv_row(std::string_view space, const EngineRow& row) {
  auto key = decode_kv_row_key(space, row.key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto value = kv_row_value(row);
  if (!value) return std::unexpected(std::move(value.error()));
  return KvRow{std::move(*key), std::move(*value), row.commit_version, row.timestamp};
}

std::expected<KvChangeRow, EngineError> decode_kv_change_row(std::string_view space, const EngineRow& row) {
  auto key = decode_kv_row_key(space, row.key);
  if (!key) return std::unexpected(std::move(key.error()));
  std::optional<storage::Bytes> value;
  // The flag decides, not the value: a marker yields no value whatever it carries, while a live
  // row with zero-length bytes keeps an empty value.
  if (!row.is_tombstone) {
    if (!row.value) {
      return std::unexpected(EngineError::new_error(kKvValueCode, "stored KV row is present but carries no value"));
    }
    value = *row.value;
  }
  return KvChangeRow{std::move(*key), std::move(value), row.commit_version, row.timestamp};
}

storage::Bytes copy_row_value(storage::BytesView value) { return storage::Bytes(value.begin(), value.end()); }

RowMutation build_kv_row_mutation(const BranchId& storage_branch, std::string_view space, storage::BytesView key,
                                  std::optional<storage::BytesView> value) {
  StorageRowKey row = kv_storage_row(storage_branch, kv_row_key(space, key));
  // Presence is tested, not length: an empty view still puts a zero-length value, and only nullopt
  // deletes.
  if (value) return RowMutation::put(std::move(row), copy_row_value(*value));
  return RowMutation::del(std::move(row));
}

}  // namespace velmor::engine
