// Decoding scanned row lists: key order kept, tombstones dropped from
// listings but kept in histories, and the whole list failing at the first
// damaged row.

#include <gtest/gtest.h>

#include <string>

#include "engine/persistence/row_key.h"
#include "engine/persistence/row_list_decoding.h"

namespace velmor::engine {
namespace {

// The third field is commit_version and the fourth is derived from it, so version 3 gives 3 and
// 30. The flag false marks the row as live.
EngineRow live(storage::Bytes key, std::string value = "v", std::uint64_t version = 1) {
  return EngineRow{std::move(key), storage::bytes_of(value), version, version * 10, false};
}

// A tombstone carries no value at all, so code that reads `row.value` has to look at the flag
// first.
EngineRow tombstone(storage::Bytes key, std::uint64_t version = 1) {
  return EngineRow{std::move(key), std::nullopt, version, version * 10, true};
}

// Fixes the space to "default", which must match the space name passed to the decoders; the
// "other" row below is built by hand for that reason.
storage::Bytes kv(std::string_view key) { return build_row_key(RowFamily::KvPair, "default", key); }

TEST(RowListDecoding, ListingsDropTombstonesEvenWithDamagedKeys) {
  std::vector<EngineRow> rows;
  rows.push_back(live(kv("a")));
  // These two bytes would fail the whole list if they were decoded, so the success below shows
  // that the flag is tested before the key.
  rows.push_back(tombstone(storage::Bytes{0x00, 0x01}));  // never looked at
  rows.push_back(live(kv("c")));
  auto keys = decode_kv_row_key("default", rows);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, (std::vector<storage::Bytes>{storage::bytes_of("a"), storage::bytes_of("c")}));
  // This copy keeps the full stored key, family and space included, while the decoder above
  // returns only the user's part, such as "a".
  EXPECT_EQ(copy_live_row_keys(rows), (std::vector<storage::Bytes>{kv("a"), kv("c")}));
}

TEST(RowListDecoding, TheFirstDamagedRowFailsTheWholeList) {
  // The third key is well formed but belongs to another space, and the fourth is a single byte.
  // The two good rows ahead of them are not handed back as a partial list.
  std::vector<EngineRow> rows = {live(kv("a")), live(kv("b")), live(build_row_key(RowFamily::KvPair, "other", "c")),
                                 live(storage::Bytes{0x02})};
  auto keys = decode_kv_row_key("default", rows);
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().code(), "data_loss.engine.kv_key");
  EXPECT_EQ(keys.error().message(), "stored KV row key is not valid for the selected product space");
}

TEST(RowListDecoding, HistoriesKeepTombstones) {
  std::vector<EngineRow> rows = {live(kv("a"), "one", 1), tombstone(kv("a"), 2), live(kv("a"), "three", 3)};
  // The callback sees every row, tombstones included, and branches before it dereferences the
  // value. Version 2 has none, so it becomes "deleted@2" between its neighbours.
  auto history = decode_history_rows(rows, [](EngineRow& row) -> std::expected<std::string, EngineError> {
    return row.is_tombstone ? std::string("deleted@") + std::to_string(row.commit_version)
                            : std::string(storage::text_of(*row.value));
  });
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(*history, (std::vector<std::string>{"one", "deleted@2", "three"}));
}

TEST(RowListDecoding, JsonIndexDefinitionRows) {
  // Dereferences the value unchecked, which relies on the list decoder refusing a live row without
  // a value before it calls this.
  const auto decode_value = [](const EngineRow& row) -> std::expected<std::string, EngineError> {
    const storage::BytesView value(*row.value);
    if (value.empty()) return std::unexpected(EngineError::new_error("data_loss.engine.json_index", "empty value"));
    return std::string(storage::text_of(value));
  };
  const auto index_key = [](std::string_view name) {
    return json_index_key(RowFamily::JsonIndexDefinition, "default", name);
  };
  // The item is what the value holds; the name in the key is only checked.
  std::vector<EngineRow> rows = {live(index_key("age"), "def-age"), tombstone(index_key("_gone")),
                                 live(index_key("name"), "def-name")};
  // The name "_gone" starts with an underscore, which is refused on a live row further down; here
  // its tombstone is dropped before the name is checked.
  EXPECT_EQ(decode_json_index_definition_row("default", rows, decode_value).value(),
            (std::vector<std::string>{"def-age", "def-name"}));

  // Spelled out field by field because `live` always stores a value, and this row must be live
  // without one.
  std::vector<EngineRow> no_value = {EngineRow{index_key("age"), std::nullopt, 1, 1, false}};
  auto missing = decode_json_index_definition_row("default", no_value, decode_value);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "data_loss.engine.json_index");
  EXPECT_EQ(missing.error().message(), "stored JSON index metadata row is missing a value");

  std::vector<EngineRow> bad_name = {live(index_key("_hidden"), "def")};
  EXPECT_EQ(decode_json_index_definition_row("default", bad_name, decode_value).error().message(),
            "stored JSON index metadata key is not a valid index name");
  // An error from the callback comes back with its own message, not replaced by one of the
  // decoder's.
  std::vector<EngineRow> bad_value = {live(index_key("age"), "")};
  EXPECT_EQ(decode_json_index_definition_row("default", bad_value, decode_value).error().message(), "empty value");
}

}  // namespace
}  // namespace velmor::engine
