#include "python/connection.h"

#include <exception>
#include <mutex>
#include <utility>

#include "core/panic.h"
#include "executor/errors/executor_error.h"

namespace velmor::python {

namespace {

// Runs `body` with `mutex` held; a defect inside poisons the mutex.
template <class Body>
auto with_poisoning(PoisonableMutex& mutex, const char* poisoned_text, Body&& body) {
  std::lock_guard guard(mutex);
  if (mutex.poisoned()) panic(poisoned_text);
  try {
    return body();
  } catch (const PanicError&) {
    mutex.poison();
    throw;
  } catch (const std::exception& e) {
    mutex.poison();
    panic(e.what());
  }
}

}  // namespace

Connection::Connection(executor::Executor executor)
    : executor_(std::move(executor)),
      scope_{executor_->default_branch(), executor_->default_space()} {}

SessionScope Connection::copy_scope() {
  return with_poisoning(scope_mutex_, "scope lock poisoned", [&] { return scope_; });
}

template <class Result, class Run>
Result Connection::run_scoped(Run&& run) {
  // The scope is copied and applied only when it changed since it was last
  // applied in full; a scope the executor refused is applied (and refused)
  // again on every command.
  const std::uint64_t revision = scope_revision_.load(std::memory_order_acquire);
  std::optional<SessionScope> scope;
  if (revision != applied_scope_revision_.load(std::memory_order_acquire)) scope = copy_scope();
  // On an "always" database the command's commits are made visible without
  // waiting for their sync, and the sync is waited for below, after the
  // executor mutex is released: the commands of other threads append
  // meanwhile, and one sync acknowledges them together. The point covers
  // every commit visible when the command ended, so nothing the command
  // wrote or read is answered before it is durable.
  executor::DeferredSyncScope deferred_sync;
  std::optional<executor::DurabilityPoint> pending;
  Result result = with_poisoning(executor_mutex_, "executor lock poisoned", [&]() -> Result {
    if (scope) {
      if (auto set = executor_->set_default_branch(std::move(scope->branch)); !set) {
        return std::unexpected(std::move(set.error()));
      }
      if (auto set = executor_->set_default_space(std::move(scope->space)); !set) {
        return std::unexpected(std::move(set.error()));
      }
      applied_scope_revision_.store(revision, std::memory_order_release);
    }
    Result ran = run(*executor_);
    pending = executor::pending_durability(*executor_);
    return ran;
  });
  if (pending) {
    if (auto synced = executor::await_durability(*pending); !synced) return std::unexpected(std::move(synced.error()));
  }
  return result;
}

executor::CommandResult Connection::execute(executor::Command command) {
  return run_scoped<executor::CommandResult>(
      [&](executor::Executor& executor) { return executor.execute(std::move(command)); });
}

executor::PointResult Connection::execute_point(executor::PointCommand& command) {
  return run_scoped<executor::PointResult>(
      [&](executor::Executor& executor) { return executor.execute_point(command); });
}

std::expected<std::vector<executor::KvEntryRecord>, executor::ExecutorError> Connection::kv_scan_range(
    const std::optional<std::string>& branch, const std::optional<std::string>& space,
    std::optional<executor::Bytes> start, std::optional<executor::Bytes> end, std::uint64_t limit) {
  using Result = std::expected<std::vector<executor::KvEntryRecord>, executor::ExecutorError>;
  return run_scoped<Result>([&](executor::Executor& executor) {
    return executor.kv_scan_range(branch, space, std::move(start), std::move(end), limit);
  });
}

std::string Connection::branch() { return copy_scope().branch; }
std::string Connection::space() { return copy_scope().space; }

void Connection::set_branch(std::string name) {
  with_poisoning(scope_mutex_, "scope lock poisoned", [&] {
    scope_.branch = std::move(name);
    scope_revision_.fetch_add(1, std::memory_order_acq_rel);
  });
}

void Connection::set_space(std::string name) {
  with_poisoning(scope_mutex_, "scope lock poisoned", [&] {
    scope_.space = std::move(name);
    scope_revision_.fetch_add(1, std::memory_order_acq_rel);
  });
}

std::expected<void, executor::ExecutorError> Connection::close() {
  std::optional<executor::Executor> executor;
  {
    std::lock_guard guard(executor_mutex_);  // poisoning is ignored: close still closes
    executor.swap(executor_);
  }
  if (!executor) return {};
  return executor->close();
}

}  // namespace velmor::python
