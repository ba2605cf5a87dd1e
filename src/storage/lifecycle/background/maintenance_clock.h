#pragma once
// The time background maintenance measures: real monotonic time for the
// worker pool, or a manual clock that moves only when told to (inline mode,
// tests). The clock also delivers the delayed idle wake.
//
// Times are durations since the clock was made. Additions saturate at the
// largest duration instead of wrapping.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/saturating.h"

namespace velmor::storage {

using MaintenanceDuration = std::chrono::nanoseconds;

// A one-shot job the clock runs after a delay.
using DelayedJob = std::move_only_function<void()>;

// a + b, at most MaintenanceDuration::max() (both are taken as at least 0).
MaintenanceDuration saturating_add(MaintenanceDuration a, MaintenanceDuration b);
// The integer form stays visible beside the duration form in this namespace.
using velmor::saturating_add;
// a - b, at least 0.
MaintenanceDuration saturating_sub(MaintenanceDuration a, MaintenanceDuration b);
// Milliseconds of a configuration value as a duration, saturating.
MaintenanceDuration duration_from_millis(std::uint64_t millis);

class MaintenanceClock {
 public:
  virtual ~MaintenanceClock() = default;
  // The implementation's name and its one field.
  virtual std::string debug_string() const = 0;
  // Time elapsed on this clock.
  virtual MaintenanceDuration now() const = 0;
  virtual void sleep(MaintenanceDuration duration) = 0;
  virtual void advance(MaintenanceDuration duration) = 0;
  // Runs `job` once after `delay`, or drops it. False only when the job
  // could not be scheduled (no thread could be started); the job is then
  // dropped unrun.
  virtual bool wake_after(MaintenanceDuration delay, DelayedJob job) = 0;
  // Drops every delayed job not yet run, and any later one, and waits for
  // the threads that carried them: after this returns no thread of the
  // clock runs. Shutdown calls it.
  virtual void cancel_delayed_jobs() {}
};

// Monotonic time since the clock was made. `sleep` blocks; `advance` does
// nothing; `wake_after` runs the job on its own thread named
// "velmor-idle-wake" (the job must hold only what stays valid: a copy of the
// handle and weak references). Nobody waits for that thread but
// cancel_delayed_jobs, which wakes it early, drops its job and joins it.
class RealMaintenanceClock final : public MaintenanceClock {
 public:
  RealMaintenanceClock();
  ~RealMaintenanceClock() override;
  std::string debug_string() const override;
  MaintenanceDuration now() const override;
  void sleep(MaintenanceDuration duration) override;
  void advance(MaintenanceDuration) override {}
  bool wake_after(MaintenanceDuration delay, DelayedJob job) override;
  void cancel_delayed_jobs() override;

  struct Delayed;

 private:
  std::chrono::steady_clock::time_point origin_;
  std::shared_ptr<Delayed> delayed_;
};

// A count of nanoseconds that only `sleep` and `advance` move (identically,
// saturating at the largest count); nothing blocks. `wake_after` drops its
// job: on this clock an armed idle wake never fires.
class ManualMaintenanceClock final : public MaintenanceClock {
 public:
  std::string debug_string() const override;
  MaintenanceDuration now() const override;
  void sleep(MaintenanceDuration duration) override { advance(duration); }
  void advance(MaintenanceDuration duration) override;
  bool wake_after(MaintenanceDuration delay, DelayedJob job) override;
  std::uint64_t elapsed_nanos() const { return elapsed_nanos_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> elapsed_nanos_{0};
};

}  // namespace velmor::storage
