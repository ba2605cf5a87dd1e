#pragma once
// Helpers of the JSON document tests: a cache database with a data scope,
// values and paths from text, and a direct look at the stored index rows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/normalize.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "database_test_support.h"
#include "engine/data/json/json_index_rows.h"
#include "engine/data/json/json_path.h"
#include "engine/data/json/json_service.h"

namespace velmor::engine::testing {

// A value from JSON text, objects sorted as stored documents hold them.
inline json::Value jv(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    ADD_FAILURE() << "bad JSON in test: " << text << ": " << value.error().message;
    std::abort();
  }
  json::normalize_dynamic(*value);
  return std::move(*value);
}

// Compact text with sorted members.
inline std::string text_of(const json::Value& value) {
  std::string out;
  json::write_value(out, value, true);
  return out;
}

inline JsonPath path(std::string_view text) {
  auto parsed = JsonPath::parse(text);
  if (!parsed) {
    ADD_FAILURE() << "bad path in test: " << text << ": " << parsed.error().display();
    std::abort();
  }
  return std::move(*parsed);
}

template <class T>
T ok(std::expected<T, EngineError> result) {
  if (!result) {
    std::string details;
    for (const auto& detail : result.error().details()) details += " " + detail.key + "=" + detail.value;
    ADD_FAILURE() << result.error().display() << details;
    std::abort();
  }
  return std::move(*result);
}

// One open cache database and a scope on its default branch.
class JsonDatabase : public ::testing::Test {
 protected:
  JsonDatabase() : db_(open_cache_database()) {}

  DataScope scope(std::string space = "default", std::string branch = "default") {
    return DataScope{std::move(branch), std::move(space), db_, db_.control_plane()};
  }

  JsonSetResult set(std::string_view id, std::string_view at, std::string_view value, std::string space = "default") {
    return ok(json_set(scope(std::move(space)), id, path(at), jv(value)));
  }

  // The whole document at the head as text, or "<none>".
  std::string get(std::string_view id, std::string_view at = "$", std::string space = "default") {
    auto found = ok(json_get(scope(std::move(space)), id, path(at)));
    return found ? text_of(found->value) : "<none>";
  }

  // Every live entry of one index as "<value bytes as text>|<id>" (numeric
  // values in hexadecimal), in key order.
  std::vector<std::string> index_entries(std::string_view name, bool numeric = false, std::string space = "default") {
    const BranchRecord record = *db_.control_plane().find_active("default");
    const storage::Bytes prefix = json_index_entries_prefix(space, name);
    auto rows = ok(scan_prefix_rows(db_.storage(), record.storage_branch_id, EngineStorageSpace::JsonIndexRows, prefix,
                                    AsOfPoint::latest(), std::nullopt, std::nullopt));
    std::vector<std::string> out;
    for (const EngineRow& row : rows) {
      if (row.is_tombstone) continue;
      EXPECT_EQ(row.value, std::optional<storage::Bytes>(storage::Bytes{0x01}));
      std::string tail(row.key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), row.key.end());
      std::string value;
      std::string id;
      if (numeric) {
        static const char* hex = "0123456789ABCDEF";
        for (std::size_t i = 0; i < 8; ++i) {
          value.push_back(hex[static_cast<unsigned char>(tail[i]) >> 4]);
          value.push_back(hex[static_cast<unsigned char>(tail[i]) & 0xF]);
        }
        EXPECT_EQ(static_cast<unsigned char>(tail[8]), 0xFF);
        id = tail.substr(9);
      } else {
        const std::size_t end = tail.find('\xFF');
        value = tail.substr(0, end);
        id = tail.substr(end + 1);
      }
      out.push_back(value + "|" + id);
    }
    return out;
  }

  Database db_;
};

}  // namespace velmor::engine::testing
