#pragma once
// The write throttle: every commit that passes through a write group leaves
// with a delay in milliseconds. In the token-bucket mode the commit pays for
// its estimated bytes from a bucket that refills at the runtime's current
// write rate; in any other mode the delay grows with the square of how far
// the member's memory-budget use lies above the soft ratio. Nothing here
// sleeps: callers decide how to honour the delay.
//
// Also the WAL growth assessment: how far the retained WAL and the commits
// since the last checkpoint have grown beyond several times their limits.

#include <chrono>
#include <cstdint>
#include <optional>

#include "storage/lifecycle/lifecycle_config.h"
#include "storage/lifecycle/open_options.h"
#include "storage/lifecycle/pressure_admission.h"

namespace velmor::storage {

// Adaptive: the token bucket decides only while the compaction backlog holds
// the rate below its maximum. TokenBucket: the bucket always decides.
// SoftRatio: the bucket never decides; only memory-budget use delays.
enum class ThrottleMode : std::uint8_t { Adaptive, TokenBucket, SoftRatio };

// The process's admission switch, VELMOR_ADMISSION: on unless the variable
// holds exactly "legacy", which turns it off. Any other value (another
// spelling, empty, not text) leaves it on: the switch only ever opts out.
enum class AdmissionSwitch : std::uint8_t { Off, On };
AdmissionSwitch read_admission_switch();
// The throttle a runtime opened under the switch uses: with the switch off,
// commits are slowed by memory-budget use alone, as before the compaction
// backlog lowered the write rate.
ThrottleMode throttle_mode_for(AdmissionSwitch admission);

// The bucket; `last_refill` is the time since the runtime clock's origin.
struct ThrottleBucket {
  std::uint64_t tokens = 0;
  std::chrono::nanoseconds last_refill{0};
};

// The runtime's throttle state, changed only under the runtime lock.
// `current_rate` and `compaction_debt_bytes` are recomputed from the worst
// branch's compaction backlog after maintenance passes and branch changes.
struct WriteThrottleRuntime {
  WriteThrottleConfig config;
  ThrottleMode mode = ThrottleMode::Adaptive;  // fixed at assembly
  std::uint64_t current_rate = 16777216;
  std::uint64_t compaction_debt_bytes = 0;
  ThrottleBucket bucket;
  // The monotonic clock the bucket reads (time since an origin).
  std::chrono::nanoseconds (*now)() = nullptr;
};

std::chrono::nanoseconds steady_clock_since_origin();

// Takes `bytes` from the bucket at `rate` bytes per second: the bucket refills
// for the time since its last refill and holds at most one second of bytes.
// Returns the wait for the bytes that did not fit (0 when they all did; never
// below 1 ms when some had to wait).
std::chrono::nanoseconds throttle_bucket_take(ThrottleBucket& bucket, std::uint64_t bytes, std::uint64_t rate,
                                              std::chrono::nanoseconds now);
// The soft-ratio rule; 0 when disabled or without an assessment.
std::uint64_t soft_ratio_delay(const WriteThrottleConfig& config, const std::optional<PressureAssessment>& pressure);
// Whether the token bucket decides a member's delay: always in TokenBucket
// mode, and otherwise while the enabled throttle's rate is below its maximum
// (the compaction backlog slowed it down).
bool write_throttle_engaged(const WriteThrottleRuntime& throttle);
// One member's delay (reads the clock once): the token bucket while engaged,
// else the soft-ratio rule.
std::uint64_t write_throttle_delay(WriteThrottleRuntime& throttle, std::uint64_t estimated_bytes,
                                   const std::optional<PressureAssessment>& pressure);

struct WalInventoryFigures {
  std::uint64_t sealed_segments = 0;
  std::uint64_t sealed_bytes = 0;
};

struct WalGrowthAssessment {
  WalInventoryFigures inventory;
  std::uint64_t commits_since_checkpoint = 0;
  WalGrowthTrigger trigger = WalGrowthTrigger::None;
};

// `checkpoint_version`: the version the last checkpoint covers, if any.
WalGrowthAssessment assess_wal_growth(const WalInventoryFigures& inventory, std::uint64_t visible_version,
                                      std::optional<std::uint64_t> checkpoint_version, bool policy_enabled,
                                      const WalGrowthLimits& limits);

}  // namespace velmor::storage
