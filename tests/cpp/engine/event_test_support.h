#pragma once
// Helpers of the event log tests: a cache database with a data scope, direct
// access to the rows of a log (to damage them the way a bad disk or a foreign
// writer would), and an event hash computed here from the byte layout alone,
// without the engine's codec.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/reader.h"
#include "database_test_support.h"
#include "engine/codec/event_records.h"
#include "engine/data/event/event_rows.h"
#include "engine/data/event/event_service.h"

namespace velmor::engine::testing {

// A payload from JSON text, as the caller wrote it (no sorting).
inline json::Value payload(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    ADD_FAILURE() << "bad JSON in test: " << text;
    std::abort();
  }
  return std::move(*value);
}

inline std::string hex(const EventHash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : hash) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

// SHA-256 of the hash input laid out byte by byte here: sequence (u64 LE),
// type length (u32 LE), type, timestamp (u64 LE), payload text length (u32
// LE), payload text, previous hash.
inline EventHash independent_event_hash(std::uint64_t sequence, std::string_view event_type,
                                        std::uint64_t timestamp, std::string_view payload_text,
                                        const EventHash& previous) {
  std::string input;
  const auto le = [&](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) input.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  le(sequence, 8);
  le(event_type.size(), 4);
  input += event_type;
  le(timestamp, 8);
  le(payload_text.size(), 4);
  input += payload_text;
  input.append(reinterpret_cast<const char*>(previous.data()), previous.size());

  EventHash digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha256(), nullptr);
  EXPECT_EQ(size, 32u);
  return digest;
}

template <class T>
T must(std::expected<T, EngineError> result) {
  if (!result) {
    ADD_FAILURE() << result.error().display();
    std::abort();
  }
  return std::move(*result);
}

class EventDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.emplace(open_cache_database()); }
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

  BranchRecord branch() { return db_->control_plane().require_active(main_branch()).value(); }

  EventAppendReceipt append(std::string_view type, std::string_view payload_text = "{}",
                            std::string space = "default") {
    return must(event_append(scope(std::move(space)), std::string(type), payload(payload_text)));
  }

  // Appends `types` in one batch; every item must be accepted.
  EventBatchResult append_all(const std::vector<std::string>& types, std::string space = "default") {
    std::vector<EventAppendItem> items;
    for (const std::string& type : types) items.push_back(EventAppendItem{type, payload("{}")});
    return must(event_batch_append(scope(std::move(space)), std::move(items)));
  }

  // Replays events with the given (type, timestamp) pairs.
  void replay(const std::vector<std::pair<std::string, std::uint64_t>>& events, std::string space = "default") {
    std::vector<ReplayedEvent> replayed;
    for (const auto& [type, timestamp] : events) replayed.push_back(ReplayedEvent{type, payload("{}"), timestamp});
    auto done = import_event_record(scope(std::move(space)), std::move(replayed));
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }

  // Row addresses of the default space on the main branch.
  StorageRowKey event_row(std::uint64_t sequence) { return event_row_key(scope(), branch(), sequence); }
  StorageRowKey head_row() { return event_meta_key(scope(), branch()); }

  std::optional<storage::Bytes> raw(const StorageRowKey& row) {
    auto value = read_point_value(db_->storage(), row, AsOfPoint::latest());
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
  }

  // Writes rows straight into storage, bypassing the event service.
  void write_raw(std::vector<RowMutation> mutations) {
    const BranchRecord record = branch();
    auto committed =
        commit_rows(db_->storage(), RowCommitRequest{record.generation, std::move(mutations), record.storage_branch_id});
    ASSERT_TRUE(committed.has_value()) << committed.error().display();
  }
  void put_raw(const StorageRowKey& row, storage::Bytes value) {
    std::vector<RowMutation> mutations;
    mutations.push_back(RowMutation::put(row, std::move(value)));
    write_raw(std::move(mutations));
  }
  void delete_raw(const StorageRowKey& row) {
    std::vector<RowMutation> mutations;
    mutations.push_back(RowMutation::del(row));
    write_raw(std::move(mutations));
  }

  EventLogHead head() { return must(load_event_metadata(scope(), branch(), AsOfPoint::latest())); }

  // The commit timestamp of the branch's newest commit: reads as of it see
  // the head.
  std::uint64_t latest_timestamp() {
    auto facts = read_branch_timeline(db_->storage(), branch().storage_branch_id);
    if (!facts || !facts->latest_timestamp) ADD_FAILURE() << "branch has no commit timestamp";
    return facts && facts->latest_timestamp ? *facts->latest_timestamp : 0;
  }

  std::optional<std::uint64_t> latest_version() {
    auto facts = read_branch_timeline(db_->storage(), branch().storage_branch_id);
    if (!facts) return std::nullopt;
    return facts->latest_version;
  }

 private:
  std::optional<Database> db_;
};

}  // namespace velmor::engine::testing
