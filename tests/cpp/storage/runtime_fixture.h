#pragma once
// Shared helpers of the StorageRuntime tests: a cache runtime, and short
// forms of the engine's commit and read calls.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/api/branch_operations.h"
#include "storage/api/commit_entry.h"
#include "storage/api/runtime_reads.h"
#include "storage/api/storage_runtime.h"
#include "storage/commit/commit_batch.h"
#include "test_values.h"

namespace velmor::storage::testing {

inline Bytes b(std::string_view s) { return bytes_of(s); }
inline Bytes space(std::uint8_t s = kSpace) { return Bytes{s}; }

inline BranchId main_branch() { return seeded_branch_id(); }

inline std::string text(const std::optional<Bytes>& v) { return v ? std::string(v->begin(), v->end()) : "<none>"; }

// The value of a set-up step the test cannot go on without. A failed step
// ends the test with its error as the failure (gtest reports the throw),
// where going on with an empty result would crash the whole binary, as it
// did on a full disk.
template <class T, class E>
T must(std::expected<T, E>&& result, std::string_view step) {
  if (!result) throw std::runtime_error(std::string(step) + " failed: " + result.error().message());
  return std::move(*result);
}

struct OpenedRuntime {
  RuntimeDescriptor descriptor;
  std::unique_ptr<StorageRuntime> runtime;
};

inline OpenedRuntime open_cache(OpenOptions options = {}) {
  auto opened = must(open_cache_runtime(options), "opening a cache runtime");
  return OpenedRuntime{opened.first, std::move(opened.second)};
}

inline CommitBatch batch(const BranchId& branch, std::vector<CommitMutation> mutations,
                         CommitBatchHeader header = {}) {
  return must(validate_commit_batch(branch, std::move(mutations), header), "validating a commit batch");
}

inline CommitReceipt put(const StorageRuntime& rt, const BranchId& branch, std::string_view key,
                         std::string_view value) {
  return must(commit_batch(rt, batch(branch, {CommitMutation::put(space(), b(key), b(value))})), "a put");
}

inline CommitReceipt del(const StorageRuntime& rt, const BranchId& branch, std::string_view key) {
  return must(commit_batch(rt, batch(branch, {CommitMutation::del(space(), b(key))})), "a delete");
}

inline std::expected<std::optional<ReadRow>, StorageApiError> get(const StorageRuntime& rt, const BranchId& branch,
                                                                  std::string_view key,
                                                                  ReadTarget target = ReadTarget::latest()) {
  return read_point(rt, PointReadRequest{target, space(), b(key), branch});
}

// The value a read sees: "<none>" for no row, "<deleted>" for a deletion.
inline std::string value_at(const StorageRuntime& rt, const BranchId& branch, std::string_view key,
                            ReadTarget target = ReadTarget::latest()) {
  auto r = get(rt, branch, key, target);
  if (!r) return "<error: " + r.error().message() + ">";
  if (!*r) return "<none>";
  if ((*r)->deleted) return "<deleted>";
  return text((*r)->value);
}

inline std::expected<BranchOperationOutcome, StorageApiError> create_branch(const StorageRuntime& rt,
                                                                            const BranchId& id) {
  BranchOperationRequest req;
  req.kind = BranchOperationKind::Create;
  req.branch_id = id;
  return branch_operation(rt, req);
}

inline std::expected<BranchOperationOutcome, StorageApiError> fork_from_head(const StorageRuntime& rt,
                                                                             const BranchId& source,
                                                                             const BranchId& child) {
  BranchOperationRequest req;
  req.kind = BranchOperationKind::ForkFromHead;
  req.source_branch_id = source;
  req.branch_id = child;
  return branch_operation(rt, req);
}

inline std::string message_of(const StorageApiError& e) { return e.message(); }

// A key's whole history, deletes included, as "version@timestamp=value" lines.
inline std::vector<std::string> history(const StorageRuntime& rt, const BranchId& branch, std::string_view key) {
  KeyHistoryRequest req;
  req.storage_space = space();
  req.key = b(key);
  req.branch_id = branch;
  req.include_deleted = true;
  auto rows = read_key_history(rt, req);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
  std::vector<std::string> out;
  if (!rows) return out;
  for (const ReadRow& r : *rows) {
    out.push_back(std::to_string(r.commit_version.value) + "@" + std::to_string(r.commit_timestamp.value) + "=" +
                  (r.deleted ? std::string("<deleted>") : text(r.value)));
  }
  return out;
}

}  // namespace velmor::storage::testing
