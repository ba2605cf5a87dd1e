#pragma once
// The idle wake: after a quiet period a runtime's wake pass runs once more
// with reason Idle, so idle-time work (retention, purge, sweeps, repair,
// cache preheat) gets done without a commit to trigger it.
//
// An armed idle wake stands until it fires or shutdown empties it: further
// arm requests neither replace nor move it. On the real clock it fires on a
// detached "velmor-idle-wake" thread holding only a copy of the handle and a
// weak reference to the callback, so it never keeps a runtime alive and does
// nothing after shutdown. If that thread cannot be started the deadline is
// cleared again, so a later pass can arm anew.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "storage/lifecycle/background/background_maintenance.h"

namespace velmor::storage {

void arm_idle_wake(const BackgroundMaintenance& handle, MaintenanceDuration delay,
                   std::weak_ptr<MaintenanceWakeCallback> callback);

// Arms an idle wake after `delay` (the runtime's quiescence debounce) each
// time the runtime's last operation in progress ends while the slot is
// enabled.
struct IdleArmHook {
  std::weak_ptr<MaintenanceWakeCallback> callback;
  BackgroundMaintenance handle;
  MaintenanceDuration delay{};
  void operator()() const { arm_idle_wake(handle, delay, callback); }
};

// Shared by a durable runtime and its caller. The durable wake pass rewrites
// `enabled` at its end; the hook runs under `mutex`, and takes only the idle
// deadline's mutex inside it. `enabled` is atomic so that the end of an
// operation can see a disabled slot without taking the mutex: every runtime
// call ends through here, and only one that finds the slot enabled locks.
struct IdleArmSlot {
  std::atomic<std::uint64_t> active_operations{0};
  std::mutex mutex;
  std::optional<IdleArmHook> hook;
  std::atomic<bool> enabled{false};
};

// Installs `hook`, dropping any hook already there.
void install_idle_arm_hook(IdleArmSlot& slot, IdleArmHook hook);
// Drops the hook; waits for a hook call in progress. Close and drop call it
// before shutting the scheduler down, so no hook arms a wake after that.
void clear_callback_slot(IdleArmSlot& slot);
void set_idle_arm_enabled(IdleArmSlot& slot, bool enabled);
bool idle_arm_enabled(const IdleArmSlot& slot);

// One runtime operation in progress. Its end lowers the count and, when the
// count reaches 0 while the slot is enabled, calls the hook.
void begin_activity(IdleArmSlot& slot);
void release_activity_guard(IdleArmSlot& slot);
// Something the slot waits for ended outside an operation (a reader let its
// retired view go): calls the hook when the slot is enabled and no
// operation is in progress.
void arm_when_quiet(IdleArmSlot& slot);

// Holds one operation in progress on a slot for its lifetime; none without
// a slot (a runtime that arms no idle wake). The slot must outlive it: a
// runtime operation's slot is kept by the shell the operation runs on.
class IdleArmActivity {
 public:
  IdleArmActivity() = default;
  explicit IdleArmActivity(IdleArmSlot* slot) : slot_(slot) {
    if (slot_) begin_activity(*slot_);
  }
  explicit IdleArmActivity(const std::shared_ptr<IdleArmSlot>& slot) : IdleArmActivity(slot.get()) {}
  ~IdleArmActivity() {
    if (slot_) release_activity_guard(*slot_);
  }
  IdleArmActivity(IdleArmActivity&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  IdleArmActivity& operator=(IdleArmActivity&& other) noexcept {
    if (this != &other) {
      if (slot_) release_activity_guard(*slot_);
      slot_ = std::exchange(other.slot_, nullptr);
    }
    return *this;
  }
  IdleArmActivity(const IdleArmActivity&) = delete;
  IdleArmActivity& operator=(const IdleArmActivity&) = delete;

 private:
  IdleArmSlot* slot_ = nullptr;
};

}  // namespace velmor::storage
