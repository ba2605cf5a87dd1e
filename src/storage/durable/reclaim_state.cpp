/*
 * Passes over a value that is unset or zero, so first 5 with second 0 gives 5, never 0.
 */
#include "storage/durable/reclaim_state.h"

namespace velmor::storage {

std::uint64_t quarantine_timestamp(const ReclaimState& state) {
  if (state.quarantine_time_second && *state.quarantine_time_second != 0) return *state.quarantine_time_second;
  if (state.quarantine_time_first && *state.quarantine_time_first != 0) return *state.quarantine_time_first;
  return 1;
}

}  // namespace velmor::storage
