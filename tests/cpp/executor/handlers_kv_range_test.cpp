// The bounded kv range scan the binding's prefix scans use: the live pairs
// between a start and an exclusive end, in key order, within a limit, in the
// named or the default branch and space.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "handlers_test_support.h"

namespace velmor::executor {
namespace kv_range_test {

using testing::cache_executor;
using testing::envelope_of;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::optional<Bytes> maybe(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return bytes(*text);
}

// The keys of a range scan that must succeed, as text.
std::vector<std::string> keys_of(Executor& executor, std::optional<std::string_view> start,
                                 std::optional<std::string_view> end, std::uint64_t limit,
                                 const std::optional<std::string>& branch = std::nullopt) {
  auto rows = executor.kv_scan_range(branch, std::nullopt, maybe(start), maybe(end), limit);
  if (!rows) {
    ADD_FAILURE() << rows.error().display();
    return {};
  }
  std::vector<std::string> keys;
  for (const KvEntryRecord& row : *rows) keys.emplace_back(row.key.begin(), row.key.end());
  return keys;
}

// Keys a, ab, ac, b, c (base64 YQ==, YWI=, YWM=, Yg==, Yw==), then ac deleted.
Executor with_keys() {
  Executor executor = cache_executor();
  envelope_of(executor,
              R"({"type":"kv_batch_put","entries":[{"key":"YQ==","value":"MQ=="},{"key":"YWI=","value":"Mg=="},)"
              R"({"key":"YWM=","value":"Mw=="},{"key":"Yg==","value":"NA=="},{"key":"Yw==","value":"NQ=="}]})");
  envelope_of(executor, R"({"type":"kv_delete","key":"YWM="})");
  return executor;
}

TEST(KvScanRange, AnswersTheLivePairsBetweenItsBoundsWithinTheLimit) {
  Executor executor = with_keys();
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keys_of(executor, "a", "b", 10), (Keys{"a", "ab"}));  // ac was deleted, b is the end
  EXPECT_EQ(keys_of(executor, "ab", "c", 10), (Keys{"ab", "b"}));
  EXPECT_EQ(keys_of(executor, std::nullopt, std::nullopt, 10), (Keys{"a", "ab", "b", "c"}));
  EXPECT_EQ(keys_of(executor, std::nullopt, "ab", 10), (Keys{"a"}));
  EXPECT_EQ(keys_of(executor, "b", std::nullopt, 1), (Keys{"b"}));
  EXPECT_EQ(keys_of(executor, "a", "b", 0), Keys{});
  EXPECT_EQ(keys_of(executor, "c", "b", 10), Keys{});  // an end before the start holds nothing

  auto rows = executor.kv_scan_range(std::nullopt, std::nullopt, bytes("a"), bytes("ab"), 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_EQ((*rows)[0].value, bytes("1"));
  EXPECT_GT((*rows)[0].version, 0U);
}

TEST(KvScanRange, RefusesEmptyBoundsAndUnknownScopesAsKvScanDoes) {
  Executor executor = with_keys();
  auto empty_start = executor.kv_scan_range(std::nullopt, std::nullopt, Bytes{}, std::nullopt, 10);
  ASSERT_FALSE(empty_start);
  EXPECT_EQ(empty_start.error().display().rfind("invalid_argument.", 0), 0U) << empty_start.error().display();
  auto empty_end = executor.kv_scan_range(std::nullopt, std::nullopt, std::nullopt, Bytes{}, 10);
  ASSERT_FALSE(empty_end);
  auto missing = executor.kv_scan_range(std::string("missing"), std::nullopt, std::nullopt, std::nullopt, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display().rfind("not_found.", 0), 0U) << missing.error().display();
}

TEST(KvScanRange, ReadsTheNamedBranch) {
  Executor executor = with_keys();
  envelope_of(executor, R"({"type":"branch_fork_current","source":"default","branch":"side"})");
  envelope_of(executor, R"({"type":"kv_put","branch":"side","key":"YWE=","value":"Ng=="})");  // "aa"
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keys_of(executor, "a", "b", 10, std::string("side")), (Keys{"a", "aa", "ab"}));
  EXPECT_EQ(keys_of(executor, "a", "b", 10), (Keys{"a", "ab"}));
}

}  // namespace kv_range_test
}  // namespace velmor::executor
