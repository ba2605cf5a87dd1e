/*
 * Opens a cache database for a test, and reads, puts or deletes single rows of the control branch
 * through EngineStorage, below the Database interface. The row helpers share one key builder,
 * which fixes the branch id, so a caller gives just the key and its storage space. Each write
 * helper builds its mutations and hands them to one commit function, so a call is one commit.
 * Failures are reported through gtest, and the error matchers compare code and message exactly.
 */
#pragma once
// Helpers of the database tests: reading and writing control rows directly,
// the way a crash or damage would leave them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/codec/branch_catalog_codec.h"
#include "engine/control/database.h"
#include "engine/persistence/control_keys.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine::testing {

inline Database open_cache_database(std::optional<std::string> default_branch = std::nullopt) {
  auto database = Database::open_cache(std::nullopt, std::move(default_branch));
  // ASSERT macros need a void function, and there is no Database to return here, so the failure is
  // recorded and the process ends.
  if (!database) {
    ADD_FAILURE() << database.error().display();
    std::abort();
  }
  return std::move(*database);
}

inline StorageRowKey control_row(storage::Bytes key, EngineStorageSpace space) {
  return StorageRowKey{std::move(key), kControlBranchId, space};
}

inline std::optional<storage::Bytes> read_control(EngineStorage& storage, storage::Bytes key,
                                                  EngineStorageSpace space) {
  // A failed read and an absent row both come back as nullopt, but a failed read also marks the
  // test as failed.
  auto value = read_point_value(storage, control_row(std::move(key), space), AsOfPoint::latest());
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().display());
  return value ? *value : std::nullopt;
}

inline void commit_control(EngineStorage& storage, std::vector<RowMutation> mutations) {
  // No expected generation is given, so the commit is not tied to a branch record's generation.
  auto committed = commit_rows(storage, RowCommitRequest{std::nullopt, std::move(mutations), kControlBranchId});
  // A fatal failure leaves this helper, not the test that called it.
  ASSERT_TRUE(committed.has_value()) << committed.error().display();
}

inline void put_control(EngineStorage& storage, storage::Bytes key, EngineStorageSpace space, storage::Bytes value) {
  std::vector<RowMutation> mutations;
  mutations.push_back(RowMutation::put(control_row(std::move(key), space), std::move(value)));
  commit_control(storage, std::move(mutations));
}

inline void delete_control(EngineStorage& storage, storage::Bytes key, EngineStorageSpace space) {
  std::vector<RowMutation> mutations;
  mutations.push_back(RowMutation::del(control_row(std::move(key), space)));
  commit_control(storage, std::move(mutations));
}

// Leaves a pending entry for `record` as a branch operation writes it before
// its storage step.
inline void write_pending(EngineStorage& storage, const BranchRecord& record, PendingBranchOperationKind kind) {
  std::vector<RowMutation> mutations;
  // Index and record go into one commit. The index list holds just this name, so after calls for
  // "a" and then "b" it lists "b" alone.
  mutations.push_back(RowMutation::put(control_row(pending_branch_index_key(), EngineStorageSpace::BranchCatalogRows),
                                       encode_branch_name_list(kPendingBranchIndexFamily, {record.name}).value()));
  mutations.push_back(RowMutation::put(control_row(pending_branch_key(record.name), EngineStorageSpace::BranchCatalogRows),
                                       encode_pending_branch_record(record, kind)));
  commit_control(storage, std::move(mutations));
}

inline void expect_error(const std::expected<void, EngineError>& result, std::string_view code,
                         std::string_view message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), code);
  EXPECT_EQ(result.error().message(), message);
}

template <class T>
void expect_error(const std::expected<T, EngineError>& result, std::string_view code, std::string_view message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), code);
  EXPECT_EQ(result.error().message(), message);
}

}  // namespace velmor::engine::testing
