// kv_scan and kv_list pages through the executor: each page holds exactly
// its limit, the cursor names the first row of the next page, and walking
// the cursors visits every key once.

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "handlers_test_support.h"

namespace velmor::executor {
namespace {

using testing::cache_executor;
using testing::envelope_of;

// Base64 of the one-letter keys "a" .. "e".
const std::vector<std::string> kPagedKeys = {"YQ==", "Yg==", "Yw==", "ZA==", "ZQ=="};

// The parsed form of one response. Both response kinds are reduced to it, so a whole page compares
// with a single EXPECT_EQ.
struct SeenPage {
  std::vector<std::string> keys;
  bool has_more = false;
  std::string cursor;  // "null" when absent
};

bool operator==(const SeenPage& a, const SeenPage& b) {
  return a.keys == b.keys && a.has_more == b.has_more && a.cursor == b.cursor;
}

// EXPECT_EQ prints both sides through this operator when they differ, which makes a wrong page
// readable in the failure text.
std::ostream& operator<<(std::ostream& out, const SeenPage& p) {
  out << "[";
  for (const auto& k : p.keys) out << k << " ";
  return out << "] has_more=" << p.has_more << " cursor=" << p.cursor;
}

// The page an envelope holds: kv_scan lists entries ({"key":..,"value":..}),
// kv_list the keys themselves.
SeenPage seen_page_of(const std::string& envelope) {
  // The capture stops at the first closing bracket, so no row may contain one; the base64 keys and
  // values stored here cannot. An empty list still matches, with an empty capture.
  static const std::regex items(R"re("items":\[([^\]]*)\])re");
  // The opening brace anchors the match to a row's key. The listed_key pattern would also pick up
  // field names and values, turning {"key":"YQ==","value":"dg=="} into four strings.
  static const std::regex entry_key(R"re(\{"key":"([^"]*)")re");
  static const std::regex listed_key(R"re("([^"]*)")re");
  SeenPage page;
  std::smatch listed;
  EXPECT_TRUE(std::regex_search(envelope, listed, items)) << envelope;
  // A named copy is needed because the iterators in the loop below point into this string.
  const std::string within = listed[1];
  const bool entries = envelope.find(R"("type":"kv_scan_result")") != std::string::npos;
  const std::regex& key = entries ? entry_key : listed_key;
  for (std::sregex_iterator it(within.begin(), within.end(), key), end; it != end; ++it) {
    page.keys.push_back((*it)[1]);
  }
  // Group 3 takes part only when the cursor is quoted. A bare null leaves it unmatched, and that
  // is how an absent cursor is told from a present one.
  static const std::regex tail(R"re("has_more":(true|false),"cursor":(null|"([^"]*)"))re");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(envelope, m, tail)) << envelope;
  page.has_more = m[1] == "true";
  page.cursor = m[3].matched ? std::string(m[3]) : std::string("null");
  return page;
}

// An empty start leaves the cursor field out, which asks for the first page. Limit 2 from "Yw=="
// gives {"type":"kv_scan","limit":2,"start":"Yw=="}. Nothing is escaped, which base64 text does
// not need.
std::string limited_listing(const char* type, const char* cursor_field, const std::string& from, int limit) {
  std::string text = std::string(R"({"type":")") + type + R"(","limit":)" + std::to_string(limit);
  if (!from.empty()) text += std::string(R"(,")") + cursor_field + R"(":")" + from + "\"";
  return text + "}";
}

class KvPaging : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& key : kPagedKeys) {
      envelope_of(executor, R"({"type":"kv_put","key":")" + key + R"(","value":"dg=="})");
    }
  }
  Executor executor = cache_executor();
};

TEST_F(KvPaging, PagesHoldExactlyTheirLimitAndTheCursorStartsTheNext) {
  struct Case {
    std::string from;
    int limit;
    SeenPage want;
  };
  // Limit 0 is the edge case: no rows, yet has_more is true and the cursor names the first key.
  // With five keys, limit 5 ends exactly on the last row and must not announce another page.
  const Case cases[] = {
      {"", 0, {{}, true, kPagedKeys[0]}},
      {"", 1, {{kPagedKeys[0]}, true, kPagedKeys[1]}},
      {"", 2, {{kPagedKeys[0], kPagedKeys[1]}, true, kPagedKeys[2]}},
      {"", 4, {{kPagedKeys[0], kPagedKeys[1], kPagedKeys[2], kPagedKeys[3]}, true, kPagedKeys[4]}},
      {"", 5, {kPagedKeys, false, "null"}},
      {"", 6, {kPagedKeys, false, "null"}},
      {kPagedKeys[2], 2, {{kPagedKeys[2], kPagedKeys[3]}, true, kPagedKeys[4]}},
      {kPagedKeys[4], 2, {{kPagedKeys[4]}, false, "null"}},
  };
  for (const Case& c : cases) {
    const std::string scan = envelope_of(executor, limited_listing("kv_scan", "start", c.from, c.limit));
    EXPECT_EQ(seen_page_of(scan), c.want) << scan;
  }

  // Walking the cursors visits every key once, for every page size.
  for (int limit = 1; limit <= 6; ++limit) {
    // The two commands take the cursor under different field names, so each type travels with its
    // own.
    for (const auto& [type, field] : {std::pair{"kv_scan", "start"}, std::pair{"kv_list", "cursor"}}) {
      std::vector<std::string> seen;
      std::string from;
      // The bound ends the walk even if a cursor never advances. Limit 1 needs five pages, so ten
      // are enough, and a stuck walk fails the comparison below through its repeated keys.
      for (int pages = 0; pages < 10; ++pages) {
        const SeenPage page = seen_page_of(envelope_of(executor, limited_listing(type, field, from, limit)));
        EXPECT_LE(page.keys.size(), static_cast<std::size_t>(limit)) << type << " limit " << limit;
        seen.insert(seen.end(), page.keys.begin(), page.keys.end());
        if (!page.has_more) break;
        from = page.cursor;
      }
      EXPECT_EQ(seen, kPagedKeys) << type << " limit " << limit;
    }
  }
}

}  // namespace
}  // namespace velmor::executor
