#pragma once
// Decoding a scanned list of rows, one item per row, in the order the scan
// returned them (key order). Every loop behaves alike:
//  - a listing drops rows whose tombstone flag is set without looking at
//    their key or value (so the damaged key of a deleted row never fails a
//    listing); a history keeps them and hands them to its step;
//  - the first row whose step fails ends the loop: its error is the result of
//    the whole list and the items decoded so far are discarded.
// The family steps that read row values belong to the primitives' codecs;
// they plug into decode_live_rows / decode_history_rows.

#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/error/engine_error.h"
#include "engine/persistence/row_key_decoding.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// Applies `step(row)` -> expected<Item, EngineError> to every live row.
template <class Step>
auto decode_live_rows(std::vector<EngineRow> rows, Step step)
    -> std::expected<std::vector<typename std::invoke_result_t<Step&, EngineRow&>::value_type>, EngineError> {
  using Item = typename std::invoke_result_t<Step&, EngineRow&>::value_type;
  std::vector<Item> items;
  items.reserve(rows.size());
  for (EngineRow& row : rows) {
    if (row.is_tombstone) continue;
    auto item = step(row);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

// Applies `step(row)` to every row, tombstones included.
template <class Step>
auto decode_history_rows(std::vector<EngineRow> rows, Step step)
    -> std::expected<std::vector<typename std::invoke_result_t<Step&, EngineRow&>::value_type>, EngineError> {
  using Item = typename std::invoke_result_t<Step&, EngineRow&>::value_type;
  std::vector<Item> items;
  items.reserve(rows.size());
  for (EngineRow& row : rows) {
    auto item = step(row);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

// The keys of the live rows, any family.
std::vector<storage::Bytes> copy_live_row_keys(std::vector<EngineRow> rows);

// The KV keys of live `k` rows of `space`: the prefix check, then the KV key
// rule, whose error passes unchanged.
std::expected<std::vector<storage::Bytes>, EngineError> decode_kv_row_key(std::string_view space,
                                                                          std::vector<EngineRow> rows);

// The index definitions of live `m` rows of `space`. The key must decode to a
// valid index name (which is then dropped: the item is the definition stored
// in the value); a row without value is "data_loss.engine.json_index" "stored
// JSON index metadata row is missing a value"; `decode_definition(row)`
// decodes the row, whose value is then present, and its error passes
// unchanged.
template <class DecodeDefinition>
auto decode_json_index_definition_row(std::string_view space, std::vector<EngineRow> rows,
                                      DecodeDefinition decode_definition) {
  return decode_live_rows(std::move(rows), [&](EngineRow& row) -> decltype(decode_definition(row)) {
    if (auto name = decode_json_index_definition_key(space, row.key); !name) {
      return std::unexpected(std::move(name.error()));
    }
    if (!row.value) {
      return std::unexpected(row_key_error(kJsonIndexCode, "stored JSON index metadata row is missing a value"));
    }
    return decode_definition(row);
  });
}

}  // namespace velmor::engine
