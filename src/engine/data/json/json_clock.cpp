/*
 * Turns system clock instants into whole microseconds that saturate at both ends instead of
 * wrapping.
 */
#include "engine/data/json/json_clock.h"

#include <limits>

namespace velmor::engine {

std::uint64_t micros_since_epoch(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const auto since = instant.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto whole_seconds = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - whole_seconds).count();
  const auto secs = static_cast<std::uint64_t>(whole_seconds.count());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested by division because the product itself could wrap. In the normal case, 1 s and
  // 500000999 ns give 1000000 + 500000 = 1500000.
  if (secs > (kMax - static_cast<std::uint64_t>(nanos / 1000)) / 1000000) return kMax;
  return secs * 1000000 + static_cast<std::uint64_t>(nanos / 1000);
}

std::uint64_t json_now_micros() { return micros_since_epoch(std::chrono::system_clock::now()); }

}  // namespace velmor::engine
