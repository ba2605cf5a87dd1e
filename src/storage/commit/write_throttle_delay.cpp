/*
 * Turns a member's size or pressure ratio into a delay in whole milliseconds, choosing by whether
 * the throttle is engaged.
 */
#include "storage/commit/write_throttle_delay.h"

#include <limits>

#include "core/saturating.h"

namespace velmor::storage {

std::uint64_t graded_throttle_delay_millis(const WriteThrottleConfig& config, bool has_pressure_value,
                                           std::uint16_t pressure_ratio_permille) {
  if (!config.enabled || !has_pressure_value) return 0;
  const std::uint64_t r = std::min<std::uint64_t>(pressure_ratio_permille, 1000);
  const std::uint64_t s = config.soft_ratio_permille;
  // Also keeps r - s from wrapping and 1000 - s from being zero in the next step.
  if (r <= s || s >= 1000) return 0;
  // With a soft ratio of 600, a ratio of 800 and a maximum of 100 ms, x is 200 * 1000 / 400 = 500
  // and the delay is 100 * 500 * 500 / 1e6 = 25 ms.
  const std::uint64_t x = (r - s) * 1000 / (1000 - s);
  return saturating_mul(saturating_mul(config.max_delay_millis, x), x) / 1'000'000;
}

std::uint64_t wait_millis(std::chrono::nanoseconds wait) {
  if (wait.count() <= 0) return 0;
  const auto total = static_cast<std::uint64_t>(wait.count());
  const std::uint64_t seconds = total / 1'000'000'000;
  const std::uint64_t nanos = total % 1'000'000'000;
  const std::uint64_t millis = saturating_mul(seconds, 1000);
  // Part milliseconds are cut off: 1,500,999,999 ns gives 1500.
  const std::uint64_t extra = nanos / 1'000'000;
  return millis > UINT64_MAX - extra ? UINT64_MAX : millis + extra;
}

std::uint64_t member_throttle_delay_millis(const WriteThrottleConfig& config, WriteThrottleState& state,
                                           std::uint64_t member_bytes, bool has_pressure_value,
                                           std::uint16_t pressure_ratio_permille) {
  if (state.engaged) {
    // At or above the maximum rate the bucket is not asked at all, so its state stays untouched.
    if (state.current_rate >= config.max_rate || !state.bucket_wait) return 0;
    const std::uint64_t wait = wait_millis(state.bucket_wait(member_bytes, state.current_rate));
    return std::min(wait, config.max_graded_delay_millis);
  }
  return graded_throttle_delay_millis(config, has_pressure_value, pressure_ratio_permille);
}

}  // namespace velmor::storage
