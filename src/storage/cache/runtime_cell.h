#pragma once
// RuntimeCell: one opened runtime behind its mutex, shared by the handle,
// the scheduler's wake pass and the durable runtime's timer.
//
// The in-memory core (a CacheRuntime, of either kind) and the durable parts
// (a DurableRuntime, none for a cache runtime) are private to the cell. The
// only way to them is a LockedRuntime, which holds the mutex: `cell.lock()`
// (or `try_lock()`), or, for code that holds the mutex as a plain
// std::unique_lock (the wake passes), `core(held)` / `adopt(held)`, which
// check that `held` owns this cell's mutex. So every function of
// cache_runtime.h, durable_runtime.h and what they call runs under the mutex
// by construction. A runtime built and not yet shared (the opens, tests that
// build a core themselves) is used directly, before it goes into a cell.
//
// Code that must let commits go on in the middle of an operation (a flush
// writing its table objects, the checkpoint's flush ahead of its snapshot, a
// preheat chunk) releases the mutex through its guard: `unlocked(f)` runs `f` without it
// and takes it again on every way out; `unlock()` / `lock()` do the same in
// two steps. A reference to the core taken before such a release stays
// valid (the core lives as long as the cell) but must not be used until
// the mutex is held again.
//
// Two durable things are reached without the guard: the durability mode,
// fixed at open, and the entry to the write groups, which take the mutex
// themselves. The cell wires the groups to its mutex when it takes the
// runtime over, the one place its mutex is handed out; the groups touch
// the core only while they hold it, and let go of it for their covering
// sync.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "storage/commit/commit_request.h"
#include "storage/errors/wal_service_error.h"
#include "storage/lifecycle/unlocked_section.h"

namespace velmor::storage {

struct CacheRuntime;
struct DurableRuntime;
struct MemberResult;
class LockedRuntime;

class RuntimeCell {
 public:
  // Takes over a built runtime; a durable one's write groups are wired to
  // the cell's mutex here.
  explicit RuntimeCell(std::unique_ptr<CacheRuntime> core, std::shared_ptr<DurableRuntime> durable = nullptr);
  // Stops the durable runtime's timer first: its quiet-time step uses the
  // mutex and the core.
  ~RuntimeCell();
  RuntimeCell(const RuntimeCell&) = delete;
  RuntimeCell& operator=(const RuntimeCell&) = delete;

  // Waits for the mutex.
  LockedRuntime lock();
  // None while another thread holds the mutex.
  std::optional<LockedRuntime> try_lock();
  // The guard over a lock of this cell's mutex that the caller took as a
  // plain std::unique_lock; panics unless `held` owns it. release() gives
  // the lock back.
  LockedRuntime adopt(std::unique_lock<std::mutex>&& held);
  // The parts under such a lock, with the same check.
  CacheRuntime& core(const std::unique_lock<std::mutex>& held);
  DurableRuntime* durable(const std::unique_lock<std::mutex>& held);

  // Cache for a cache runtime, else Standard or Always (fixed at open).
  Durability durability() const { return durability_; }
  // A durable runtime's commit: entered without the mutex, which its write
  // group takes. The request stays the caller's and is consumed only when
  // the commit was admitted. Panics on a cache runtime.
  MemberResult commit_through_write_group(CommitRequest& request, std::uint64_t expected_generation);
  // An "always" runtime's commits made visible before their sync
  // (storage/sync/deferred_sync.h): the WAL position a caller must see
  // synced before it answers, or none when every visible commit is synced
  // (always none for other runtimes). Without the mutex.
  std::optional<std::uint64_t> unsynced_visible_position();
  // Syncs the log through that position (the write groups' sync, without
  // the mutex on entry).
  std::expected<void, WalServiceError> sync_wal_through(std::uint64_t position);

 private:
  void check_held(const std::unique_lock<std::mutex>& held) const;

  std::mutex mutex_;
  std::unique_ptr<CacheRuntime> core_;
  std::shared_ptr<DurableRuntime> durable_;
  Durability durability_ = Durability::NotDurable;
};

// The runtime mutex held, and the way to the parts it guards. Movable, not
// copyable; the mutex is released when the guard goes (unless release()
// handed it on).
class LockedRuntime {
 public:
  LockedRuntime(LockedRuntime&&) noexcept = default;
  LockedRuntime& operator=(LockedRuntime&&) noexcept = default;

  // Panic once the mutex was released through unlock().
  CacheRuntime& core() const { return cell_->core(lock_); }
  // None for a cache runtime.
  DurableRuntime* durable() const { return cell_->durable(lock_); }

  bool owns_lock() const { return lock_.owns_lock(); }
  void unlock() { lock_.unlock(); }
  void lock() { lock_.lock(); }

  // Runs `f()` with the mutex released and returns its result; the mutex is
  // held again when this returns or throws.
  template <class F>
  decltype(auto) unlocked(F&& f) {
    return run_with_mutex_released(lock_, std::forward<F>(f));
  }

  // The same, as the release a maintenance step takes (the guard must
  // outlive it).
  MutexRelease mutex_release() {
    return [this](const std::function<void()>& work) { unlocked(work); };
  }

  // Hands the held lock to code that takes a plain std::unique_lock; the
  // guard is empty afterwards.
  std::unique_lock<std::mutex> release() && { return std::move(lock_); }

 private:
  friend class RuntimeCell;
  LockedRuntime(RuntimeCell& cell, std::unique_lock<std::mutex> lock) : cell_(&cell), lock_(std::move(lock)) {}

  RuntimeCell* cell_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace velmor::storage
