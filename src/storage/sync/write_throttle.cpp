/*
 * Turns a commit's estimated bytes or memory pressure into a delay, and measures WAL growth
 * against its limits. write_throttle_delay asks write_throttle_engaged which rule applies: the
 * bucket path reads the clock and lets throttle_bucket_take update the bucket, while the
 * soft-ratio path changes no state. The bucket has no lock of its own, so callers must already
 * hold the one that guards the runtime. assess_wal_growth stands apart and works only on its
 * arguments.
 */
#include "storage/sync/write_throttle.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/saturating.h"
#include "storage/commit/write_throttle_delay.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// a * b > limit, without overflowing.
bool product_exceeds(std::uint64_t value, std::uint64_t factor, std::uint64_t limit) {
  // The test is value > factor * limit, computed in 128 bits. A product beyond 64 bits answers
  // false, since no 64-bit value can exceed it.
  unsigned __int128 product = static_cast<unsigned __int128>(factor) * limit;
  return product >> 64 == 0 && value > static_cast<std::uint64_t>(product);
}

}  // namespace

std::chrono::nanoseconds steady_clock_since_origin() {
  // Set on the first call, before the second clock read, so no answer is negative.
  static const auto origin = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin);
}

std::chrono::nanoseconds throttle_bucket_take(ThrottleBucket& bucket, std::uint64_t bytes, std::uint64_t rate,
                                              std::chrono::nanoseconds now) {
  // A clock reading at or before the last refill counts as no time, where an unsigned difference
  // would wrap to a huge refill.
  const std::uint64_t elapsed =
      now > bucket.last_refill ? static_cast<std::uint64_t>((now - bucket.last_refill).count()) : 0;
  const std::uint64_t r = std::max<std::uint64_t>(rate, 1);
  const unsigned __int128 product = static_cast<unsigned __int128>(elapsed) * r;
  std::uint64_t available = r;
  // Below this bound the quotient fits in 64 bits. Above it the refill dwarfs one second of bytes,
  // so the bucket counts as full at r.
  if (static_cast<std::uint64_t>(product >> 64) < kNanosPerSecond) {
    const auto refill = static_cast<std::uint64_t>(product / kNanosPerSecond);
    available = std::min(saturating_add(bucket.tokens, refill), r);
  }
  bucket.last_refill = now;
  if (bytes <= available) {
    bucket.tokens = available - bytes;
    return std::chrono::nanoseconds{0};
  }
  bucket.tokens = 0;
  // At rate 1000 with 200 tokens and half a second elapsed, 700 bytes are available; taking 1000
  // empties the bucket and waits for the other 300, which is 300 ms.
  const unsigned __int128 wait = static_cast<unsigned __int128>(bytes - available) * kNanosPerSecond / r;
  const std::uint64_t nanos = wait > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(wait);
  // A wait of at most one millisecond is reported as exactly one.
  if (nanos <= 1'000'000) return std::chrono::milliseconds{1};
  if (nanos > static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count())) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds{static_cast<std::int64_t>(nanos)};
}

std::uint64_t soft_ratio_delay(const WriteThrottleConfig& config, const std::optional<PressureAssessment>& pressure) {
  if (!pressure) return 0;
  // Clamped before the narrowing cast, so use above the full budget counts as 1000.
  const std::uint64_t use = std::min<std::uint64_t>(pressure->budget_use_permille, 1000);
  return graded_throttle_delay_millis(config, true, static_cast<std::uint16_t>(use));
}

AdmissionSwitch read_admission_switch() {
  const char* value = std::getenv("VELMOR_ADMISSION");
  return value != nullptr && std::strcmp(value, "legacy") == 0 ? AdmissionSwitch::Off : AdmissionSwitch::On;
}

ThrottleMode throttle_mode_for(AdmissionSwitch admission) {
  return admission == AdmissionSwitch::Off ? ThrottleMode::SoftRatio : ThrottleMode::Adaptive;
}

bool write_throttle_engaged(const WriteThrottleRuntime& throttle) {
  if (throttle.mode == ThrottleMode::TokenBucket) return true;
  if (throttle.mode == ThrottleMode::SoftRatio) return false;
  return throttle.config.enabled && throttle.current_rate < throttle.config.max_rate;
}

std::uint64_t write_throttle_delay(WriteThrottleRuntime& throttle, std::uint64_t estimated_bytes,
                                   const std::optional<PressureAssessment>& pressure) {
  if (!write_throttle_engaged(throttle)) return soft_ratio_delay(throttle.config, pressure);
  // Reached only in TokenBucket mode, as Adaptive is not engaged at the maximum rate. The bucket
  // is left untouched.
  if (throttle.current_rate >= throttle.config.max_rate) return 0;
  const auto now = throttle.now ? throttle.now() : steady_clock_since_origin();
  const auto wait = throttle_bucket_take(throttle.bucket, estimated_bytes, throttle.current_rate, now);
  // The cap shortens only the reported delay; the bucket has already been charged.
  return std::min(wait_millis(wait), throttle.config.max_graded_delay_millis);
}

WalGrowthAssessment assess_wal_growth(const WalInventoryFigures& inventory, std::uint64_t visible_version,
                                      std::optional<std::uint64_t> checkpoint_version, bool policy_enabled,
                                      const WalGrowthLimits& limits) {
  WalGrowthAssessment out;
  out.inventory = inventory;
  // Visible version 120 with a checkpoint at 100 gives 20. A checkpoint ahead of the visible
  // version gives 0, and without one every version counts.
  out.commits_since_checkpoint = checkpoint_version
                                     ? (visible_version > *checkpoint_version ? visible_version - *checkpoint_version : 0)
                                     : visible_version;
  if (!policy_enabled) return out;
  // The first limit passed names the trigger, so bytes win over segments and segments over
  // commits. With a segment limit of 4, the trigger needs 33 sealed segments, since 8 * 4 = 32 is
  // not yet above.
  if (product_exceeds(inventory.sealed_bytes, 16, limits.max_retained_wal_bytes)) {
    out.trigger = WalGrowthTrigger::RetainedBytes;
  } else if (product_exceeds(inventory.sealed_segments, 8, limits.max_retained_wal_segments)) {
    out.trigger = WalGrowthTrigger::RetainedSegments;
  } else if (limits.max_commits_since_checkpoint != 0 &&
             product_exceeds(out.commits_since_checkpoint, 16, limits.max_commits_since_checkpoint)) {
    out.trigger = WalGrowthTrigger::CommitsSinceCheckpoint;
  }
  return out;
}

}  // namespace velmor::storage
