// The kv row format byte for byte, and how stored kv rows are decoded for
// reads and for branch diff and merge, damaged rows included.

#include <gtest/gtest.h>

#include "engine/data/kv/kv_rows.h"
#include "key_test_support.h"

namespace velmor::engine::testing {
namespace {

storage::Bytes text(std::string_view t) { return storage::bytes_of(t); }

// Builds a stored row with version 7 and timestamp 70. The two differ so that a decoder that swaps
// them fails the comparisons below.
EngineRow row(storage::Bytes key, std::optional<storage::Bytes> value, bool tombstone = false) {
  return EngineRow{std::move(key), std::move(value), 7, 70, tombstone};
}

TEST(KvRowsTest, RowKeyIsTheSpaceThenTheRawKeyBytes) {
  // The two bytes 00 07 are the length of "default", high byte first, and the kv key follows the
  // name unescaped. The explicit length 3 keeps the zero byte inside the key, where a plain
  // literal would stop after "a".
  EXPECT_EQ(hex_of(kv_row_key("default", text(std::string_view("a\x00z", 3)))), "01 6B 00 07 64 65 66 61 75 6C 74 61 00 7A");
  // The prefix ends after the space name. Because the length comes first, space "s" with key "tk"
  // (00 01 73 74 6B) and space "st" with key "k" (00 02 73 74 6B) get different rows.
  EXPECT_EQ(hex_of(kv_family_prefix("s")), "01 6B 00 01 73");

  const BranchId branch{BranchId::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  const RowMutation put = build_kv_row_mutation(branch, "s", text("k"), storage::BytesView(text("v")));
  EXPECT_EQ(put, RowMutation::put(StorageRowKey{hex_bytes("01 6B 00 01 73 6B"), branch, EngineStorageSpace::KvRows},
                                  text("v")));
  // An absent value builds a deletion of the same row key that a put would write.
  const RowMutation del = build_kv_row_mutation(branch, "s", text("k"), std::nullopt);
  EXPECT_EQ(del, RowMutation::del(StorageRowKey{hex_bytes("01 6B 00 01 73 6B"), branch, EngineStorageSpace::KvRows}));
}

TEST(KvRowsTest, LiveRowsDecodeToKeyValueVersionAndTimestamp) {
  auto decoded = decode_kv_row("s", row(kv_row_key("s", text("k")), text("v")));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(*decoded, (KvRow{text("k"), text("v"), 7, 70}));

  // An empty value is a value.
  auto empty = decode_kv_row("s", row(kv_row_key("s", text("k")), storage::Bytes{}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->value.empty());
}

TEST(KvRowsTest, DamagedRowsAreDataLoss) {
  struct Case {
    const char* name;
    EngineRow stored;
    std::string_view code;
    std::string_view message;
  };
  // Each row breaks one rule: the key names another space, the key is of another row family,
  // nothing follows the space name, or a row not marked as a deletion has no value. The first
  // three share one code, since the key itself is at fault.
  const Case cases[] = {
      {"other space", row(kv_row_key("t", text("k")), text("v")), "data_loss.engine.kv_key",
       "stored KV row key is not valid for the selected product space"},
      {"other family", row(build_row_key(RowFamily::JsonDocument, "s", std::string_view("k")), text("v")),
       "data_loss.engine.kv_key", "stored KV row key is not valid for the selected product space"},
      {"empty kv key", row(kv_family_prefix("s"), text("v")), "data_loss.engine.kv_key",
       "stored KV row key is not valid for the selected product space"},
      {"no value", row(kv_row_key("s", text("k")), std::nullopt), "data_loss.engine.kv_value",
       "stored KV row is missing a value"},
  };
  // The code and the full message are both compared, so a change of wording fails here as well.
  for (const Case& c : cases) {
    auto decoded = decode_kv_row("s", c.stored);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().code(), c.code) << c.name;
    EXPECT_EQ(decoded.error().message(), c.message) << c.name;
  }
}

TEST(KvRowsTest, ChangeRowsReadDeletionsAsKeysWithoutValue) {
  // The tombstone flag is what makes a missing value legal. The deletion keeps its version and
  // timestamp, so a diff or merge can still place it in time.
  auto deleted = decode_kv_change_row("s", row(kv_row_key("s", text("k")), std::nullopt, true));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
  EXPECT_EQ(*deleted, (KvChangeRow{text("k"), std::nullopt, 7, 70}));

  auto live = decode_kv_change_row("s", row(kv_row_key("s", text("k")), text("v")));
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->value, text("v"));

  // The same row without the flag is damage. The code is the one decode_kv_row gives, but the
  // message differs.
  auto valueless = decode_kv_change_row("s", row(kv_row_key("s", text("k")), std::nullopt));
  ASSERT_FALSE(valueless.has_value());
  EXPECT_EQ(valueless.error().code(), "data_loss.engine.kv_value");
  EXPECT_EQ(valueless.error().message(), "stored KV row is present but carries no value");

  // Being a deletion does not excuse a wrong key: the space is checked for tombstones too.
  auto foreign = decode_kv_change_row("s", row(kv_row_key("t", text("k")), std::nullopt, true));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().code(), "data_loss.engine.kv_key");
}

}  // namespace
}  // namespace velmor::engine::testing
