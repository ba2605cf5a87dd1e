#pragma once
// What an open Handle holds: the executor under the executor mutex and the
// session scope under the scope mutex. Defects propagate as PanicError after
// poisoning the lock that was held.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "executor/executor.h"
#include "python/locks.h"

namespace velmor::python {

struct SessionScope {
  std::string branch;
  std::string space;
};

class Connection {
 public:
  explicit Connection(executor::Executor executor);

  // Copies the scope, then holds the executor mutex while applying it and
  // running the command.
  executor::CommandResult execute(executor::Command command);
  // The same for a single-key kv command held in place.
  executor::PointResult execute_point(executor::PointCommand& command);
  // The same for the executor's bounded kv range scan.
  std::expected<std::vector<executor::KvEntryRecord>, executor::ExecutorError> kv_scan_range(
      const std::optional<std::string>& branch, const std::optional<std::string>& space,
      std::optional<executor::Bytes> start, std::optional<executor::Bytes> end, std::uint64_t limit);

  std::string branch();
  std::string space();
  void set_branch(std::string name);
  void set_space(std::string name);

  // Closes the executor even when its mutex is poisoned.
  std::expected<void, executor::ExecutorError> close();

 private:
  SessionScope copy_scope();
  // Applies a changed scope, then runs `run` on the executor, both under
  // the executor mutex.
  template <class Result, class Run>
  Result run_scoped(Run&& run);

  PoisonableMutex executor_mutex_;
  std::optional<executor::Executor> executor_;
  PoisonableMutex scope_mutex_;
  SessionScope scope_;
  // Bumped by every scope change (under the scope mutex); the executor's
  // defaults were last set from the scope at applied_scope_revision_, which
  // starts apart from it so the first command applies the scope.
  std::atomic<std::uint64_t> scope_revision_{1};
  std::atomic<std::uint64_t> applied_scope_revision_{0};
};

}  // namespace velmor::python
