/*
 * Turns a scanned row list into the keys of its live rows: copy_live_row_keys moves the stored
 * keys out unchecked, while decode_kv_row_key decodes each one and stops at the first failure.
 */
#include "engine/persistence/row_list_decoding.h"

namespace velmor::engine {

std::vector<storage::Bytes> copy_live_row_keys(std::vector<EngineRow> rows) {
  std::vector<storage::Bytes> keys;
  keys.reserve(rows.size());
  for (EngineRow& row : rows) {
    if (!row.is_tombstone) keys.push_back(std::move(row.key));
  }
  return keys;
}

std::expected<std::vector<storage::Bytes>, EngineError> decode_kv_row_key(std::string_view space,
                                                                          std::vector<EngineRow> rows) {
  return decode_live_rows(std::move(rows), [&](EngineRow& row) { return decode_kv_row_key(space, row.key); });
}

}  // namespace velmor::engine
