#pragma once
// JSON index rows and the entry changes of one document change.
//
// Definition row: 0x01 'm' | u16 space length | space | u16 name length |
// name, in the JSON index storage space, holding the StoredIndexDefinition.
// Entry row: 0x01 'i' | space (length-prefixed) | name (length-prefixed) |
// value bytes | 0xFF | document id, holding the single byte 0x01. The
// length-prefixed name keeps the entries of index "a" apart from those of
// index "ab"; 0xFF never occurs in UTF-8, so tag and text values end at the
// first 0xFF, and numeric values are always 8 bytes.
//
// Entry values (encode_json_index_value) of the value at the field path:
//   numeric: a number, as the IEEE 754 double's bits b, big-endian, with the
//            sign bit flipped when b's sign is 0 and all bits flipped when it
//            is 1 — so byte order is numeric order (-0.0 just below +0.0);
//   tag:     a string, lower-cased (full Unicode mapping, final sigma);
//   text:    the same, cut to at most 128 bytes on a character boundary;
// any other value, or nothing at the path, gives no entry.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "engine/data/json/json_records.h"
#include "engine/codec/branch_record.h"
#include "engine/persistence/storage_access.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

// Text index values keep at most this many bytes.
inline constexpr std::size_t kJsonTextIndexMaxBytes = 128;
// The value of every entry row.
inline constexpr std::uint8_t kJsonIndexEntryMarker = 0x01;

// The definition row of (space, name) on a storage branch.
StorageRowKey json_index_definition_row(std::string_view space, const BranchId& storage_branch,
                                        std::string_view name);
// The entry row of one document in one index.
StorageRowKey json_index_entry_row(std::string_view space, const BranchId& storage_branch, std::string_view name,
                                   storage::BytesView value_bytes, std::string_view document_id);
// The prefix of every definition row of the space.
storage::Bytes json_index_definitions_prefix(std::string_view space);
// The prefix of every entry row of one index.
storage::Bytes json_index_entries_prefix(std::string_view space, std::string_view name);

// The 8 order-preserving bytes of a number (held as u64, i64 or f64).
storage::Bytes encode_json_index_number(const json::Value& number);

// The entry value of a document for one index, or none.
std::optional<storage::Bytes> encode_json_index_value(const json::Value& document,
                                                      const StoredIndexDefinition& definition);

// The entry changes of one document going from `old_value` (absent: it did
// not exist) to `new_value` (absent: it is deleted), definition by
// definition: nothing when the entry is unchanged, else a delete of the old
// entry and/or a put of the new one. Rows go on the record's storage branch.
std::vector<RowMutation> plan_json_index_updates(std::string_view space, const BranchRecord& record,
                                                 std::string_view document_id, const json::Value* old_value,
                                                 const json::Value* new_value,
                                                 std::span<const StoredIndexDefinition> definitions);

}  // namespace velmor::engine
