#pragma once
// The kv row format and the answers the kv family gives to branch diff and
// merge.
//
// A kv pair is one row of family 'k' in the kv storage space: the key is
// 0x01 'k' <u16 BE space length> <space> <kv key bytes>, the value is the kv
// value bytes exactly as given (no format byte, no envelope). Within a space
// rows therefore sort by the unsigned bytes of the kv key. A deletion is a
// deletion marker of the row.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/branch_id.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/storage_access.h"
#include "engine/data/kv/kv_records.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

inline constexpr std::string_view kKvValueCode = "data_loss.engine.kv_value";

// The row key of a kv key in a space.
RowKey kv_row_key(std::string_view space, storage::BytesView key);
// The key every kv row of the space starts with.
RowKey kv_family_prefix(std::string_view space);
// The address of a kv row on a storage branch.
StorageRowKey kv_storage_row(const BranchId& storage_branch, RowKey row_key);

// The value bytes of a read kv row; "data_loss.engine.kv_value" "stored KV
// row is missing a value" when it has none. The deletion flag is not looked
// at: callers skip deletion markers first.
std::expected<storage::Bytes, EngineError> kv_row_value(const EngineRow& row);
// The same, moving the value out of a row the caller is done with.
std::expected<storage::Bytes, EngineError> kv_row_value(EngineRow&& row);

// Key, value, version and timestamp of a scanned live kv row of `space`. A key
// of another family or space, or an empty kv key, is "data_loss.engine.kv_key".
std::expected<KvRow, EngineError> decode_kv_row(std::string_view space, const EngineRow& row);

// A scanned kv row as branch diff and merge see it: the kv key, the value
// (absent for a deletion marker), and the row's commit version and timestamp.
struct KvChangeRow {
  storage::Bytes key;
  std::optional<storage::Bytes> value;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;

  friend bool operator==(const KvChangeRow&, const KvChangeRow&) = default;
};

// A live row without value bytes is "data_loss.engine.kv_value" "stored KV row
// is present but carries no value".
std::expected<KvChangeRow, EngineError> decode_kv_change_row(std::string_view space, const EngineRow& row);

// The stored value as merges report it: the bytes unchanged.
storage::Bytes copy_row_value(storage::BytesView value);

// Put of `value` to the kv row of (space, key) on the storage branch, or
// Delete of that row when no value is given.
RowMutation build_kv_row_mutation(const BranchId& storage_branch, std::string_view space, storage::BytesView key,
                                  std::optional<storage::BytesView> value);

// Whether branch diff and merge preview leave the kv family out (they do not)
// and whether merge preview takes it in (it does). kv rows have no owning
// object.
inline constexpr bool kKvSkippedByDiff = false;
inline constexpr bool kKvTakenIntoMergePreview = true;

}  // namespace velmor::engine
