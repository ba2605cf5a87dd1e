// Ordered scans return rows in the byte order of a length-prefixed text
// component, not in key order (which sorts by length first).

#include <gtest/gtest.h>

#include "database_test_support.h"
#include "engine/control/storage_bring_up.h"
#include "engine/persistence/ordered_scan.h"

namespace velmor::engine {
namespace {

// Commits graph node rows whose keys hold a length-prefixed text and checks two scans that give
// them back in text order. key_of builds the keys, the fixture writes them one commit at a time
// into a fresh cache storage, and its rows and page helpers reduce scan results to lists of texts.
// The row scan returns each matching row, the page scan one row for each distinct text. Both must
// merge the groups of equal length, since storage order alone would put "b" before "aa".
const BranchId kScanBranch{BranchId::Bytes{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}};
const storage::Bytes kPrefix = storage::bytes_of("\x01q");

// The length is written as two bytes, high byte first: "ab" gives 00 02 and a text of 300 bytes
// gives 01 2C. Texts must therefore stay below 65536 bytes. `rest` lies outside the counted
// length, so it makes different keys that share one text.
storage::Bytes key_of(std::string_view text, std::string_view rest = "") {
  storage::Bytes key = kPrefix;
  key.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  key.push_back(static_cast<std::uint8_t>(text.size()));
  key.insert(key.end(), text.begin(), text.end());
  key.insert(key.end(), rest.begin(), rest.end());
  return key;
}

class OrderedScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_storage_runtime(OpenTarget::cache(), std::nullopt);
    ASSERT_TRUE(opened.has_value());
    storage_ = std::move(opened->storage);
    ASSERT_TRUE(ensure_storage_branch(*storage_, kScanBranch, 1).has_value());
  }

  void put(storage::Bytes key) { write(RowMutation::put(row(std::move(key)), storage::bytes_of("v"))); }
  void del(storage::Bytes key) { write(RowMutation::del(row(std::move(key)))); }

  // The error code handed over here is the one under which the scan reports a damaged key.
  OrderedScan request() { return OrderedScan{AsOfPoint::latest(), kPrefix, *storage_, "data_loss.engine.graph_node_key",
                                             kScanBranch, EngineStorageSpace::GraphNodeRows}; }

  std::vector<std::string> rows(std::optional<std::string_view> cursor, std::optional<std::string_view> prefix,
                                std::uint64_t limit = 100) {
    // The cursor is exclusive in this scan. On a failure the helper records it and returns an
    // empty list, so the test goes on to its own comparison.
    auto scanned = scan_ordered_rows(request(), cursor, prefix, limit);
    EXPECT_TRUE(scanned.has_value()) << (scanned ? "" : scanned.error().display());
    std::vector<std::string> texts;
    if (!scanned) return texts;
    for (const EngineRow& row : *scanned) texts.emplace_back(ordered_scan_component(request(), row.key).value());
    return texts;
  }

  // With `after` false the cursor's own text is included, with true it is left out. The loop also
  // checks that the text paired with a row matches the one in its key.
  std::vector<std::string> page(std::optional<std::string_view> cursor, bool after, std::uint64_t limit = 100) {
    auto scanned = scan_ordered_page(request(), cursor, after, limit);
    EXPECT_TRUE(scanned.has_value()) << (scanned ? "" : scanned.error().display());
    std::vector<std::string> texts;
    if (!scanned) return texts;
    for (const auto& [text, row] : *scanned) {
      EXPECT_EQ(ordered_scan_component(request(), row.key).value(), text);
      texts.push_back(text);
    }
    return texts;
  }

  std::unique_ptr<EngineStorage> storage_;

 private:
  StorageRowKey row(storage::Bytes key) { return StorageRowKey{std::move(key), kScanBranch, EngineStorageSpace::GraphNodeRows}; }
  // Each mutation is a commit of its own, so a test can put a key and delete it later.
  void write(RowMutation mutation) {
    std::vector<RowMutation> m;
    m.push_back(std::move(mutation));
    ASSERT_TRUE(commit_rows(*storage_, RowCommitRequest{std::nullopt, std::move(m), kScanBranch}).has_value());
  }
};

using Texts = std::vector<std::string>;

TEST_F(OrderedScanTest, ComponentsComeInTextOrder) {
  for (const char* text : {"b", "aa", "ab", "abc", "a"}) put(key_of(text));
  EXPECT_EQ(rows(std::nullopt, std::nullopt), (Texts{"a", "aa", "ab", "abc", "b"}));
  // The limit applies after ordering. The first two keys in storage are "a" and "b", yet the
  // answer is "a" and "aa".
  EXPECT_EQ(rows(std::nullopt, std::nullopt, 2), (Texts{"a", "aa"}));
  EXPECT_TRUE(rows(std::nullopt, std::nullopt, 0).empty());
}

TEST_F(OrderedScanTest, CursorsAndTextPrefixes) {
  for (const char* text : {"a", "ab", "abc", "b"}) put(key_of(text));
  EXPECT_EQ(rows("ab", std::nullopt), (Texts{"abc", "b"}));
  EXPECT_EQ(page("ab", false), (Texts{"ab", "abc", "b"}));
  EXPECT_EQ(page("ab", true), (Texts{"abc", "b"}));
  EXPECT_EQ(rows(std::nullopt, "ab"), (Texts{"ab", "abc"}));
  // The prefix selects "ab" and "abc", and the exclusive cursor then drops "ab".
  EXPECT_EQ(rows("ab", "ab"), (Texts{"abc"}));
  EXPECT_EQ(rows("zz", std::nullopt), Texts{});
}

TEST_F(OrderedScanTest, PagesReturnTheFirstRowOfEachComponent) {
  put(key_of("x", "1"));
  put(key_of("x", "2"));
  put(key_of("x", "3"));
  put(key_of("y", "1"));
  auto entries = scan_ordered_page(request(), std::nullopt, false, 10);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].first, "x");
  EXPECT_EQ((*entries)[0].second.key, key_of("x", "1"));
  EXPECT_EQ((*entries)[1].second.key, key_of("y", "1"));
  // Rows of one component come in key order.
  EXPECT_EQ(rows(std::nullopt, std::nullopt), (Texts{"x", "x", "x", "y"}));
  // The limit of a page counts texts, not rows, so 1 yields "x" once although three rows carry it.
  EXPECT_EQ(page(std::nullopt, false, 1), Texts{"x"});
}

TEST_F(OrderedScanTest, DeletedRowsNeverAppear) {
  for (const char* text : {"a", "bb", "bc", "c"}) put(key_of(text));
  del(key_of("a"));   // the probe of length 1 lands on a deletion
  del(key_of("bb"));  // so does the probe of length 2
  // A deletion at the head of a length group must not end that group: "c" still follows the
  // deleted "a", and "bc" the deleted "bb".
  EXPECT_EQ(rows(std::nullopt, std::nullopt), (Texts{"bc", "c"}));
  EXPECT_EQ(page(std::nullopt, false), (Texts{"bc", "c"}));
}

TEST_F(OrderedScanTest, DamagedKeyFailsTheWholeScan) {
  put(key_of("a"));
  storage::Bytes broken = kPrefix;
  broken.insert(broken.end(), {0x00, 0x09, 'x'});  // promises nine bytes, holds one
  put(broken);
  auto scanned = scan_ordered_rows(request(), std::nullopt, std::nullopt, 10);
  // The sound row "a" is not returned as a partial result. The scan is called directly because the
  // rows helper would count the error as a test failure.
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error().code(), "data_loss.engine.graph_node_key");
  EXPECT_EQ(scanned.error().message(), "stored row key does not carry the text component its prefix promises");
}

}  // namespace
}  // namespace velmor::engine
