/*
 * Gives access to the runtime's parts only against a held mutex: lock and try_lock take it
 * themselves, while adopt, core and durable first check the lock the caller brings.
 */
#include "storage/cache/runtime_cell.h"

#include "core/panic.h"

namespace velmor::storage {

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

// Ownership alone is not enough: a held lock on another cell's mutex panics too.
void RuntimeCell::check_held(const std::unique_lock<std::mutex>& held) const {
  if (held.mutex() != &mutex_ || !held.owns_lock()) {
    velmor::panic("internal error: the runtime was reached without holding its mutex");
  }
}

CacheRuntime& RuntimeCell::core(const std::unique_lock<std::mutex>& held) {
  check_held(held);
  return *core_;
}

// The pointer is non-owning; the cell keeps its share.
DurableRuntime* RuntimeCell::durable(const std::unique_lock<std::mutex>& held) {
  check_held(held);
  return durable_.get();
}

}  // namespace velmor::storage
