/*
 * Gives tests an open cache database and short ways to commit and read rows of a named branch. The
 * put and delete helpers build row mutations and hand them to `commit`, which looks up the branch
 * record, adds the space's catalog mutations and makes one commit. Reads build the same row key
 * and go straight to storage. The database is missing if opening failed, so `ok` has to be checked
 * before the methods that dereference it. The free functions build stored values, and the macros
 * at the end check results that hold either a value or an error.
 */
#pragma once
// A cache database for branch, space, diff and merge tests, with rows of the
// data families written straight through the row keys and the commit path
// (the way every primitive writes them: catalog mutations first, one commit).

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/database.h"
#include "engine/persistence/control_keys.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/storage_access.h"
#include "engine/space/space_mutations.h"

namespace velmor::engine::testing {

inline storage::Bytes text_bytes(std::string_view text) { return storage::bytes_of(text); }

// A value of format byte 1 followed by the given JSON text.
inline storage::Bytes stored_record(std::string_view json) {
  // One extra byte is reserved for the format, so `{}` becomes three bytes: 0x01, `{` and `}`.
  storage::Bytes out(1 + json.size());
  out[0] = 0x01;
  std::copy(json.begin(), json.end(), out.begin() + 1);
  return out;
}

// The stored value of a JSON document: format byte 1, then the record.
inline storage::Bytes stored_json_document(std::string_view id, std::string_view value_json) {
  // The id is pasted between quotes without escaping, so it must not contain quotes or
  // backslashes, and the value must be complete JSON text. Version and time are constants, so
  // equal ids and values give equal bytes.
  std::string body = "{\"id\":\"";
  body.append(id);
  body.append("\",\"document_version\":1,\"updated_at_micros\":0,\"value\":");
  body.append(value_json);
  body.push_back('}');
  return stored_record(body);
}

class EngineDatabase {
 public:
  // A constructor cannot return an error, and the fatal gtest assertions do not work in one. A
  // failed open is therefore recorded as a test failure and leaves the object empty for `ok` to
  // report.
  EngineDatabase() {
    auto opened = Database::open_cache(std::nullopt, std::nullopt);
    if (!opened) {
      ADD_FAILURE() << "open_cache failed: " << opened.error().display();
      return;
    }
    db_.emplace(std::move(*opened));
  }
  ~EngineDatabase() {
    // A test may have closed the database itself, so it is closed only while open. The result is
    // dropped because a destructor has no caller to report to.
    if (db_ && db_->is_open()) (void)db_->close();
  }

  bool ok() const { return db_.has_value(); }
  Database& db() { return *db_; }
  EngineStorage& storage() { return db_->storage(); }
  ControlPlane& plane() { return db_->control_plane(); }

  // Returns a copy, so the record a test holds does not change when the branch is later deleted or
  // created again. An unknown name fails the test and yields a default record, which lets the
  // caller carry on.
  BranchRecord record(std::string_view branch) {
    const BranchRecord* found = plane().find_record(branch);
    if (found == nullptr) {
      ADD_FAILURE() << "no record of " << branch;
      return BranchRecord{};
    }
    return *found;
  }

  // One commit of `mutations` on the branch, with the catalog mutations of
  // the space in front when it is not listed yet.
  CommitPoint commit(std::string_view branch, std::string_view space, std::vector<RowMutation> mutations) {
    // The record is read on each commit, so after a branch is created again the new generation is
    // used and not an old one.
    const BranchRecord rec = record(branch);
    auto catalog = ensure_space_in_catalog(storage(), rec, space);
    EXPECT_TRUE(catalog.has_value()) << (catalog ? "" : catalog.error().display());
    RowCommitRequest request;
    request.expected_generation = rec.generation;
    request.branch = rec.storage_branch_id;
    // The catalog mutations have to go in before the rows are appended, because this assignment
    // replaces the whole list.
    if (catalog) request.mutations = std::move(*catalog);
    request.mutations.insert(request.mutations.end(), mutations.begin(), mutations.end());
    auto committed = commit_rows(storage(), request);
    EXPECT_TRUE(committed.has_value()) << (committed ? "" : committed.error().display());
    // On failure the test is already marked, and the caller gets a default point whose version and
    // timestamp belong to no commit.
    return committed ? *committed : CommitPoint{};
  }

  RowMutation row_put(std::string_view branch, RowFamily family, std::string_view space, std::string_view suffix,
                      storage::Bytes value) {
    // The family decides both the key prefix and the storage space, so the two cannot disagree.
    // Nothing is written until the mutation is passed to `commit`.
    return RowMutation::put(
        StorageRowKey{build_row_key(family, space, suffix), record(branch).storage_branch_id,
                      family_storage_space(family)},
        std::move(value));
  }
  RowMutation row_delete(std::string_view branch, RowFamily family, std::string_view space,
                         std::string_view suffix) {
    return RowMutation::del(StorageRowKey{build_row_key(family, space, suffix), record(branch).storage_branch_id,
                                          family_storage_space(family)});
  }

  CommitPoint put_kv(std::string_view branch, std::string_view space, std::string_view key, std::string_view value) {
    return commit(branch, space, {row_put(branch, RowFamily::KvPair, space, key, text_bytes(value))});
  }
  CommitPoint delete_kv(std::string_view branch, std::string_view space, std::string_view key) {
    return commit(branch, space, {row_delete(branch, RowFamily::KvPair, space, key)});
  }
  CommitPoint put_json(std::string_view branch, std::string_view space, std::string_view id,
                       std::string_view value_json) {
    return commit(branch, space,
                  {row_put(branch, RowFamily::JsonDocument, space, id, stored_json_document(id, value_json))});
  }

  // Empty means that the key has no value at the chosen point, for instance after a delete. A
  // failed read also returns empty but marks the test as failed. An older point can be passed to
  // read the past.
  std::optional<std::string> get_kv(std::string_view branch, std::string_view space, std::string_view key,
                                    AsOfPoint at = AsOfPoint::latest()) {
    auto value = read_point_value(
        storage(),
        StorageRowKey{build_row_key(RowFamily::KvPair, space, key), record(branch).storage_branch_id,
                      EngineStorageSpace::KvRows},
        at);
    EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().display());
    // The first test is for a failed read, the second for an absent row; both must pass before the
    // double dereference.
    if (!value || !*value) return std::nullopt;
    return std::string(storage::text_of(**value));
  }

  // The latest commit version the branch's timeline knows.
  std::uint64_t latest_version(std::string_view branch) {
    // Zero stands for a timeline without any version as well as for a failed read, and the latter
    // also fails the test.
    auto facts = read_branch_timeline(storage(), record(branch).storage_branch_id);
    EXPECT_TRUE(facts.has_value());
    return facts && facts->latest_version ? *facts->latest_version : 0;
  }

 private:
  // Optional because opening can fail, and filled by moving the opened database in.
  std::optional<Database> db_;
};

// Asserts an expected holds a value, printing the error otherwise.
#define ASSERT_OK(expr)                                                                      \
  do {                                                                                       \
    const auto& velmor_ok_result = (expr);                                                   \
    ASSERT_TRUE(velmor_ok_result.has_value()) << velmor_ok_result.error().display();         \
  } while (false)

// Asserts an expected failed with the code and message.
#define EXPECT_ENGINE_ERROR(expr, expected_code, expected_message)                           \
  do {                                                                                       \
    const auto& velmor_err_result = (expr);                                                  \
    ASSERT_FALSE(velmor_err_result.has_value());                                             \
    EXPECT_EQ(velmor_err_result.error().code(), expected_code);                              \
    EXPECT_EQ(velmor_err_result.error().message(), expected_message);                        \
  } while (false)

}  // namespace velmor::engine::testing
