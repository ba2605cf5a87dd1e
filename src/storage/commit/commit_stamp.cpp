/*
 * Gives a commit its version and timestamp from one shared state. A refused request returns before
 * anything in that state changes; a granted one moves both the version and the floor, so the next
 * request is measured against it. Nothing here locks, so calls on one state must not overlap.
 */
#include "storage/commit/commit_stamp.h"

namespace velmor::storage {

std::expected<CommitStamp, CommitRuntimeError> allocate_commit_stamp(CommitStampState& state,
                                                                     const StampRequest& request) {
  using C = CommitRuntimeError;
  CommitStamp stamp;
  stamp.branch = request.branch;
  if (request.read_only) return stamp;  // no allocation: the state is not touched
  // Adding one to the largest value would wrap to 0, which stands for no commit yet.
  if (state.last_allocated.value == UINT64_MAX) {
    return std::unexpected(C{C::VersionAllocatorOverflow{state.last_allocated}});
  }
  const auto floor = state.timestamp_floor;
  std::uint64_t chosen = 0;
  TimestampSource source = TimestampSource::AsRequested;
  // With a floor of 50 and the counter at 7, the stamp gets 50 marked RaisedToFloor and the
  // counter moves to 8. A value equal to the floor stays AsRequested.
  auto at_least_floor = [&](std::uint64_t v) {
    if (floor && floor->value > v) {
      chosen = floor->value;
      source = TimestampSource::RaisedToFloor;
    } else {
      chosen = v;
      source = TimestampSource::AsRequested;
    }
  };
  switch (request.policy.kind) {
    case TimestampPolicy::Kind::RuntimeCounter: {
      const std::uint64_t t = state.next_counter_timestamp;
      state.next_counter_timestamp = t == UINT64_MAX ? t : t + 1;
      at_least_floor(t);
      break;
    }
    case TimestampPolicy::Kind::ExplicitAtLeastFloor: at_least_floor(request.policy.value); break;
    case TimestampPolicy::Kind::ExplicitStrict:
      if (floor && floor->value > request.policy.value) {
        return std::unexpected(C{C::InvalidTimestampPolicy{"explicit commit timestamp is before the monotonic floor"}});
      }
      chosen = request.policy.value;
      source = TimestampSource::Strict;
      break;
  }
  state.last_allocated = CommitVersion{state.last_allocated.value + 1};
  state.timestamp_floor = Timestamp{chosen};
  stamp.allocated = true;
  stamp.instant = request.instant;
  stamp.commit_version = state.last_allocated;
  stamp.timestamp = Timestamp{chosen};
  stamp.timestamp_source = source;
  return stamp;
}

}  // namespace velmor::storage
