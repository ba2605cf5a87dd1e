#include "storage/lifecycle/background/idle_wake.h"

namespace velmor::storage {
namespace {

void run_idle_wake_job(const BackgroundMaintenance& handle, const std::weak_ptr<MaintenanceWakeCallback>& weak) {
  std::shared_ptr<MaintenanceWakeCallback> callback = weak.lock();
  if (!callback) return;  // the runtime is gone
  std::optional<MaintenanceDuration> taken;
  {
    std::lock_guard lock(handle.shared->idle_mutex);
    taken.swap(handle.shared->idle_deadline);
  }
  // Empty: shutdown emptied it, and the handle ignores wakes by now.
  if (taken) wake_background_worker(handle, kWakeAfterRequest, WakeReason::Idle, std::move(callback));
}

}  // namespace

void arm_idle_wake(const BackgroundMaintenance& handle, MaintenanceDuration delay,
                   std::weak_ptr<MaintenanceWakeCallback> callback) {
  if (handle.is_shut_down()) return;
  const MaintenanceDuration deadline = saturating_add(handle.clock->now(), delay);
  {
    std::lock_guard lock(handle.shared->idle_mutex);
    // An armed idle wake stands: a second request neither replaces nor moves it.
    if (handle.shared->idle_deadline) return;
    handle.shared->idle_deadline = deadline;
  }
  DelayedJob job = [handle, weak = std::move(callback)]() { run_idle_wake_job(handle, weak); };
  if (!handle.clock->wake_after(delay, std::move(job))) {
    // No thread to carry it: disarm, so a later pass can arm again instead
    // of idle maintenance stopping for the runtime's life.
    std::lock_guard lock(handle.shared->idle_mutex);
    handle.shared->idle_deadline.reset();
  }
}

void install_idle_arm_hook(IdleArmSlot& slot, IdleArmHook hook) {
  std::optional<IdleArmHook> previous;
  {
    std::lock_guard lock(slot.mutex);
    previous = std::exchange(slot.hook, std::move(hook));
  }
}

void clear_callback_slot(IdleArmSlot& slot) {
  std::optional<IdleArmHook> previous;
  {
    std::lock_guard lock(slot.mutex);
    previous.swap(slot.hook);
  }
}

void set_idle_arm_enabled(IdleArmSlot& slot, bool enabled) {
  // Under the mutex, so a hook call in progress ends before the flag turns.
  std::lock_guard lock(slot.mutex);
  slot.enabled.store(enabled, std::memory_order_release);
}

bool idle_arm_enabled(const IdleArmSlot& slot) { return slot.enabled.load(std::memory_order_acquire); }

void begin_activity(IdleArmSlot& slot) { slot.active_operations.fetch_add(1, std::memory_order_acq_rel); }

namespace {

void call_hook_if_enabled(IdleArmSlot& slot) {
  // Read again under the mutex: a wake pass may have turned it since.
  std::lock_guard lock(slot.mutex);
  if (slot.enabled.load(std::memory_order_relaxed) && slot.hook) (*slot.hook)();
}

}  // namespace

void release_activity_guard(IdleArmSlot& slot) {
  // The fast path of every runtime call: one atomic subtraction, and one
  // load when it was the last. Only a slot found enabled takes the mutex.
  if (slot.active_operations.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (!slot.enabled.load(std::memory_order_acquire)) return;
  call_hook_if_enabled(slot);
}

void arm_when_quiet(IdleArmSlot& slot) {
  if (slot.active_operations.load(std::memory_order_acquire) != 0) return;  // its end arms
  if (!slot.enabled.load(std::memory_order_acquire)) return;
  call_hook_if_enabled(slot);
}

}  // namespace velmor::storage
