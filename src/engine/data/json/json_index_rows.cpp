/*
 * Builds the keys of index rows and works out which entry rows a document change touches.
 * plan_json_index_updates encodes the old and the new document once per definition and compares
 * the resulting bytes, not the JSON values. Since those bytes are part of the entry key, a changed
 * value means deleting one row and putting another, never overwriting.
 */
#include "engine/data/json/json_index_rows.h"

#include <bit>
#include <cstdint>
#include <string>
#include <utility>

#include "engine/data/json/json_path_ops.h"
#include "engine/data/json/unicode_tables.h"
#include "engine/persistence/row_key.h"

namespace velmor::engine {
namespace {

// Brings the three number forms to one type so that 1 and 1.0 share an entry value. Integers
// beyond 2^53 may round: 9007199254740993 becomes 9007199254740992, and the two entries then
// differ only by document id.
double number_as_double(const json::Value& number) {
  if (number.is_u64()) return static_cast<double>(number.as_u64());
  if (number.is_i64()) return static_cast<double>(number.as_i64());
  return number.as_f64();
}

// The longest prefix of at most `limit` bytes that ends on a character
// boundary (continuation bytes are 10xxxxxx).
std::string_view cut_on_character_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out, so a continuation byte there means the cut splits a
  // character. With limit 128 and a three-byte character at bytes 127 to 129, end steps back from
  // 128 to 127 and the whole character is dropped.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

StorageRowKey json_index_definition_row(std::string_view space, const BranchId& storage_branch,
                                        std::string_view name) {
  return StorageRowKey{json_index_key(RowFamily::JsonIndexDefinition, space, name), storage_branch,
                       EngineStorageSpace::JsonIndexRows};
}

StorageRowKey json_index_entry_row(std::string_view space, const BranchId& storage_branch, std::string_view name,
                                   storage::BytesView value_bytes, std::string_view document_id) {
  return StorageRowKey{json_index_entry_key(space, name, value_bytes, document_id), storage_branch,
                       EngineStorageSpace::JsonIndexRows};
}

storage::Bytes json_index_definitions_prefix(std::string_view space) {
  return build_row_key(RowFamily::JsonIndexDefinition, space, std::string_view{});
}

storage::Bytes json_index_entries_prefix(std::string_view space, std::string_view name) {
  return json_index_key(RowFamily::JsonIndexEntry, space, name);
}

storage::Bytes encode_json_index_number(const json::Value& number) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(number_as_double(number));
  // Makes unsigned byte order follow numeric order. 1.0 goes from 0x3FF0000000000000 to
  // 0xBFF0000000000000, +0.0 becomes 0x8000000000000000, and -1.0 goes from 0xBFF0000000000000 to
  // 0x400FFFFFFFFFFFFF; inverting all bits also puts -2.0 below -1.0.
  bits = (bits >> 63) == 0 ? bits ^ 0x8000000000000000ULL : ~bits;
  storage::Bytes out(8);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits & 0xFF);
    bits >>= 8;
  }
  return out;
}

std::optional<storage::Bytes> encode_json_index_value(const json::Value& document,
                                                      const StoredIndexDefinition& definition) {
  const json::Value* found = find_at_path(document, definition.field_path);
  if (found == nullptr) return std::nullopt;
  switch (definition.index_type) {
    case JsonIndexType::Numeric:
      if (!found->is_number()) return std::nullopt;
      return encode_json_index_number(*found);
    case JsonIndexType::Tag:
      if (!found->is_string()) return std::nullopt;
      return storage::bytes_of(unicode_lowercase(found->as_string()));
    case JsonIndexType::Text: {
      if (!found->is_string()) return std::nullopt;
      // Lower-cased before the cut, because the mapping can change the byte length and the limit
      // applies to the stored bytes.
      const std::string lowered = unicode_lowercase(found->as_string());
      return storage::bytes_of(cut_on_character_boundary(lowered, kJsonTextIndexMaxBytes));
    }
  }
  return std::nullopt;
}

std::vector<RowMutation> plan_json_index_updates(std::string_view space, const BranchRecord& record,
                                                 std::string_view document_id, const json::Value* old_value,
                                                 const json::Value* new_value,
                                                 std::span<const StoredIndexDefinition> definitions) {
  std::vector<RowMutation> mutations;
  for (const StoredIndexDefinition& definition : definitions) {
    std::optional<storage::Bytes> old_entry;
    std::optional<storage::Bytes> new_entry;
    if (old_value != nullptr) old_entry = encode_json_index_value(*old_value, definition);
    if (new_value != nullptr) new_entry = encode_json_index_value(*new_value, definition);
    // Equal bytes mean the row is already right. A tag going from "Red" to "RED" writes nothing,
    // as does a text change past the cut, while "Red" to "blue" deletes the "red" row and puts a
    // "blue" one.
    if (old_entry && new_entry && *old_entry == *new_entry) continue;
    if (old_entry) {
      mutations.push_back(RowMutation::del(
          json_index_entry_row(space, record.storage_branch_id, definition.name, *old_entry, document_id)));
    }
    if (new_entry) {
      mutations.push_back(RowMutation::put(
          json_index_entry_row(space, record.storage_branch_id, definition.name, *new_entry, document_id),
          storage::Bytes{kJsonIndexEntryMarker}));
    }
  }
  return mutations;
}

}  // namespace velmor::engine
