#pragma once
// The write-throttle delay each member of a write group must observe, and
// the assembly of the members' result records. While the adaptive throttle
// is engaged the token bucket decides; otherwise the delay grows with the
// square of how far the member's pressure ratio lies above the soft ratio.
// All arithmetic saturates; nothing here fails.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "storage/lifecycle/lifecycle_config.h"

namespace velmor::storage {

// The graded delay (throttle not engaged): 0 unless the throttle is enabled,
// the member carries its pressure value and its ratio (capped at 1000) lies
// above the soft ratio; then max_delay * x * x / 1e6 with
// x = (r - s) * 1000 / (1000 - s).
std::uint64_t graded_throttle_delay_millis(const WriteThrottleConfig& config, bool has_pressure_value,
                                           std::uint16_t pressure_ratio_permille);

// A token-bucket wait in whole milliseconds: seconds * 1000 + nanoseconds /
// 1e6, saturating.
std::uint64_t wait_millis(std::chrono::nanoseconds wait);

// The runtime's throttle state as the delay rule reads it; `bucket_wait`
// asks the token bucket for the wait of a commit of `bytes` at the current
// rate (it may refill the bucket).
struct WriteThrottleState {
  bool engaged = false;
  std::uint64_t current_rate = 0;
  std::function<std::chrono::nanoseconds(std::uint64_t bytes, std::uint64_t rate)> bucket_wait;
};

// The delay of one member.
std::uint64_t member_throttle_delay_millis(const WriteThrottleConfig& config, WriteThrottleState& state,
                                           std::uint64_t member_bytes, bool has_pressure_value,
                                           std::uint16_t pressure_ratio_permille);

template <class Outcome, class Group>
struct ThrottledMemberResult {
  Outcome outcome;
  std::uint64_t delay_millis = 0;
  Group group;
};

// One result per (member outcome, member size) pair, in member order (the
// shorter list decides how many); outcomes move in, the group outcome is
// copied into each. `pressure_of` gives (has value, ratio permille).
template <class Outcome, class Group, class Pressure>
void assemble_member_results(std::vector<Outcome>& outcomes, std::span<const std::uint64_t> sizes,
                             const WriteThrottleConfig& config, WriteThrottleState& state, const Group& group,
                             Pressure pressure_of, std::vector<ThrottledMemberResult<Outcome, Group>>& results) {
  const std::size_t count = std::min(outcomes.size(), sizes.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto [has_value, ratio] = pressure_of(outcomes[i]);
    const std::uint64_t delay = member_throttle_delay_millis(config, state, sizes[i], has_value, ratio);
    results.push_back(ThrottledMemberResult<Outcome, Group>{std::move(outcomes[i]), delay, group});
  }
}

}  // namespace velmor::storage
