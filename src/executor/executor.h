#pragma once
// The command executor over one open engine database. Commands run one at a
// time (the caller holds the executor mutex); execute() takes no lock itself
// because import and export re-enter it on the same thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/control/database.h"
#include "engine/persistence/storage_access.h"
#include "executor/command/command.h"
#include "executor/command/plain_intake.h"
#include "executor/errors/executor_error.h"
#include "executor/output/output.h"
#include "executor/output/point_output.h"
#include "inference/inference_runtime.h"

namespace velmor::executor {

using CommandResult = std::expected<Output, ExecutorError>;
using PointResult = std::expected<PointOutput, ExecutorError>;

class Executor {
 public:
  // Takes ownership of an opened database; the defaults are its default
  // branch and the space "default".
  static Executor create(engine::Database database);

  Executor(Executor&&) noexcept = default;
  Executor& operator=(Executor&&) noexcept = default;

  CommandResult execute(Command command);
  // A single-key kv command from its record held in place: the same work,
  // outcome and errors as execute() of the same command, without a Command
  // body or a boxed payload.
  PointResult execute_point(PointCommand& command);
  // The live kv pairs from `start` (inclusive; the first key without one) up
  // to `end` (exclusive; the end of the space without one), at most `limit`
  // of them, in key order, in the named branch and space or the defaults:
  // the rows kv_scan answers, bounded at both ends, for a prefix scan that
  // must not read past its prefix. A start or end that is empty is refused
  // as kv_scan refuses an empty start.
  std::expected<std::vector<KvEntryRecord>, ExecutorError> kv_scan_range(
      const std::optional<std::string>& branch, const std::optional<std::string>& space,
      std::optional<Bytes> start, std::optional<Bytes> end, std::uint64_t limit);

  // Closes the engine database (and its storage); the executor stays in place.
  std::expected<void, ExecutorError> close();

  // Check the name's form and store it as the default; on failure the
  // previous default stays.
  std::expected<void, ExecutorError> set_default_branch(std::string name);
  std::expected<void, ExecutorError> set_default_space(std::string name);

  const std::string& default_branch() const { return default_branch_; }
  const std::string& default_space() const { return default_space_; }
  // True once the current default passed its name check: commands that fall
  // back to it need not check it again.
  bool default_branch_checked() const { return default_branch_checked_; }
  bool default_space_checked() const { return default_space_checked_; }
  engine::Database& database() { return database_; }
  // The scope of the two defaults, when a command naming neither branch nor
  // space has resolved it since the default branch last changed and the
  // database's control plane has not changed since: it is then what a fresh
  // resolution would answer.
  std::optional<engine::DataScope> kept_default_scope();
  // Keeps the default branch's record as a scope of the defaults found it.
  void keep_default_branch_record(const engine::DataScope& scope);
  // The inference service this executor owns, built with it (the user
  // configuration path and the models directory are taken then).
  const inference::InferenceRuntime& inference_runtime() const { return *inference_; }

  // One handler per command kind, named after its tag.
#define VELMOR_COMMAND(index, tag, camel) CommandResult tag(Command& command);
#include "executor/command/command_kinds.def"
#undef VELMOR_COMMAND

 private:
  explicit Executor(engine::Database database);
  CommandResult dispatch(Command& command);

  engine::Database database_;
  std::string default_branch_;
  std::string default_space_;
  bool default_branch_checked_ = false;
  bool default_space_checked_ = false;
  // The default branch's active record and the control plane's revision
  // it was found at (the records live in the control plane, not here).
  const engine::BranchRecord* default_record_ = nullptr;
  std::uint64_t default_record_revision_ = 0;
  std::unique_ptr<inference::InferenceRuntime> inference_;
};

// The durability a durable open asks for, and the reading of its name, under
// the names the binding uses.
using engine::Durability;
using engine::durability_from_name;

// Opens a volatile in-memory database and an executor over it.
// `retained_history_window`: how many commit versions of history behind a
// branch's newest one stay readable; none keeps every version.
std::expected<Executor, ExecutorError> open_cache_executor(
    std::optional<std::uint64_t> retained_history_window = std::nullopt);
// Opens the database in `path` and an executor over it; storage bring-up
// answers whether this build can hold a durable database.
std::expected<Executor, ExecutorError> open_durable_executor(
    const std::string& path, Durability durability, std::optional<std::uint64_t> memory_budget,
    std::optional<std::uint64_t> retained_history_window = std::nullopt);

// A handle's command whose "always" commits share syncs with other
// threads' commands (engine::DeferredSyncScope): the scope is open around
// the command, the pending point is taken before the next command may
// start, and waited for once it may, before the command answers.
using DeferredSyncScope = engine::DeferredSyncScope;
using DurabilityPoint = engine::DurabilityPoint;
std::optional<DurabilityPoint> pending_durability(Executor& executor);
std::expected<void, ExecutorError> await_durability(const DurabilityPoint& point);

}  // namespace velmor::executor
