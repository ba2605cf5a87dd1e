// The cell's construction, destruction and write-group entry: the parts that
// reach into the durable runtime it may hold (the rest, which only guards the
// mutex, is cache/runtime_cell.cpp).
#include "storage/cache/runtime_cell.h"

#include "core/panic.h"
#include "storage/durable/durable_runtime.h"

namespace velmor::storage {

RuntimeCell::RuntimeCell(std::unique_ptr<CacheRuntime> core, std::shared_ptr<DurableRuntime> durable)
    : core_(std::move(core)), durable_(std::move(durable)) {
  // Must come before the write groups are attached, because that step dereferences core_.
  if (!core_) velmor::panic("internal error: a runtime cell needs its in-memory core");
  if (durable_) {
    durability_ = durable_->plan.always ? Durability::Always : Durability::Standard;
    attach_write_groups(*durable_, *core_, mutex_);
  }
}

MemberResult RuntimeCell::commit_through_write_group(CommitRequest& request, std::uint64_t expected_generation) {
  if (!durable_) velmor::panic("internal error: a cache runtime has no write groups");
  return velmor::storage::commit_through_write_group(*durable_->groups, request, expected_generation);
}

// Gives the visible position only while the log's durable position trails it: visible 40 with
// durable 35 gives 40, with durable 40 gives none. A visible value of 0 means nothing waits for a
// sync, and outside Always mode the answer is none.
std::optional<std::uint64_t> RuntimeCell::unsynced_visible_position() {
  if (!durable_ || durability_ != Durability::Always) return std::nullopt;
  WriteGroupRuntime& groups = *durable_->groups;
  const std::uint64_t visible = groups.visible_unsynced.load(std::memory_order_acquire);
  if (visible == 0 || groups.wal.durable_position().load(std::memory_order_acquire) >= visible) return std::nullopt;
  return visible;
}

std::expected<void, WalServiceError> RuntimeCell::sync_wal_through(std::uint64_t position) {
  if (!durable_) velmor::panic("internal error: a cache runtime has no log to sync");
  return velmor::storage::sync_wal_through(*durable_->groups, position);
}

// The body runs before any member is destroyed, so the timer is stopped while core_, durable_ and
// mutex_ still exist. A cell without a durable runtime has no timer to stop.
RuntimeCell::~RuntimeCell() {
  if (durable_) stop_wal_sync_timer(*durable_);
}

}  // namespace velmor::storage
