#include "storage/cache/runtime_cell.h"

#include "core/panic.h"
#include "storage/durable/durable_runtime.h"

namespace velmor::storage {

RuntimeCell::RuntimeCell(std::unique_ptr<CacheRuntime> core, std::shared_ptr<DurableRuntime> durable)
    : core_(std::move(core)), durable_(std::move(durable)) {
  if (!core_) velmor::panic("internal error: a runtime cell needs its in-memory core");
  if (durable_) {
    durability_ = durable_->plan.always ? DurabilityMode::Always : DurabilityMode::Standard;
    attach_write_groups(*durable_, *core_, mutex_);
  }
}

MemberResult RuntimeCell::commit_through_write_group(QueuedCommit commit) {
  if (!durable_) velmor::panic("internal error: a cache runtime has no write groups");
  return velmor::storage::commit_through_write_group(*durable_->groups, std::move(commit));
}

RuntimeCell::~RuntimeCell() {
  if (durable_) stop_wal_sync_timer(*durable_);
}

LockedRuntime RuntimeCell::lock() { return LockedRuntime(*this, std::unique_lock(mutex_)); }

std::optional<LockedRuntime> RuntimeCell::try_lock() {
  std::unique_lock held(mutex_, std::try_to_lock);
  if (!held.owns_lock()) return std::nullopt;
  return LockedRuntime(*this, std::move(held));
}

LockedRuntime RuntimeCell::adopt(std::unique_lock<std::mutex>&& held) {
  check_held(held);
  return LockedRuntime(*this, std::move(held));
}

void RuntimeCell::check_held(const std::unique_lock<std::mutex>& held) const {
  if (held.mutex() != &mutex_ || !held.owns_lock()) {
    velmor::panic("internal error: the runtime was reached without holding its mutex");
  }
}

CacheRuntime& RuntimeCell::core(const std::unique_lock<std::mutex>& held) {
  check_held(held);
  return *core_;
}

DurableRuntime* RuntimeCell::durable(const std::unique_lock<std::mutex>& held) {
  check_held(held);
  return durable_.get();
}

}  // namespace velmor::storage
