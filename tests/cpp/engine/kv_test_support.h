/*
 * Opens a fresh cache database for each test and closes it afterwards, with short ways to write,
 * delete and name keys in between. The helpers build a scope on the default branch for each call
 * and hand it to the kv service. When a put or delete fails they record a test failure and return
 * a default result, so a test can use the result directly.
 */
#pragma once
// A volatile database with the kv service's usual scope, for the kv tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/database.h"
#include "engine/data/kv/kv_service.h"
#include "storage/base/bytes.h"

namespace velmor::engine::testing {

inline storage::Bytes b(std::string_view text) { return storage::bytes_of(text); }

inline std::vector<storage::Bytes> keys_of(std::initializer_list<std::string_view> texts) {
  std::vector<storage::Bytes> out;
  for (std::string_view text : texts) out.push_back(storage::bytes_of(text));
  return out;
}

class KvDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open_cache(std::nullopt, std::nullopt);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  // Runs even when SetUp failed before the database was stored, hence the check for an empty db_.
  void TearDown() override {
    if (db_) (void)db_->close();
  }

  Database& db() { return *db_; }
  const std::string& main_branch() { return db_->default_branch_name(); }

  DataScope scope(std::string space = "default") {
    auto made = db_->data_scope(main_branch(), std::move(space));
    if (!made) ADD_FAILURE() << made.error().display();
    return *made;
  }

  KvPutResult put(std::string_view key, std::string_view value, std::string space = "default") {
    auto result = kv_put(scope(std::move(space)), b(key), b(value));
    // ASSERT macros need a function that returns void, so the failure is added by hand and the
    // test goes on.
    if (!result) ADD_FAILURE() << result.error().display();
    return result.value_or(KvPutResult{});
  }

  KvDeleteResult del(std::string_view key, std::string space = "default") {
    auto result = kv_delete(scope(std::move(space)), b(key));
    if (!result) ADD_FAILURE() << result.error().display();
    return result.value_or(KvDeleteResult{});
  }

  // The latest commit version of the default branch.
  std::optional<std::uint64_t> latest_version() {
    // The name is resolved to a record first, because storage knows the branch by its own id. A
    // failed lookup gives nullopt and no test failure, so checking it is up to the caller.
    auto record = db_->control_plane().require_active(main_branch());
    if (!record) return std::nullopt;
    auto facts = read_branch_timeline(db_->storage(), record->storage_branch_id);
    if (!facts) return std::nullopt;
    return facts->latest_version;
  }

 private:
  // Empty until SetUp has opened the database; db() and the helpers above dereference it without a
  // check.
  std::optional<Database> db_;
};

}  // namespace velmor::engine::testing
