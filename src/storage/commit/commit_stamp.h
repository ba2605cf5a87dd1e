#pragma once
// Commit stamps: versions count up by one per commit across all branches of a
// runtime, starting at 1; timestamps never go below the previous commit's.
// A version once allocated is never given back.

#include <cstdint>
#include <expected>
#include <optional>

#include "core/branch_id.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/ids/commit_version.h"
#include "storage/ids/timestamp.h"

namespace velmor::storage {

struct CommitStampState {
  std::optional<Timestamp> timestamp_floor;  // the last stamped commit's timestamp
  CommitVersion last_allocated;              // 0 before the first commit
  std::uint64_t next_counter_timestamp = 1;  // what RuntimeCounter hands out next
};

struct TimestampPolicy {
  enum class Kind : std::uint8_t { RuntimeCounter = 0, ExplicitAtLeastFloor = 1, ExplicitStrict = 2 };
  Kind kind = Kind::RuntimeCounter;
  std::uint64_t value = 0;
};

// Where a stamp's timestamp came from: as computed or requested, raised to
// the monotonic floor, or requested under ExplicitStrict.
enum class TimestampSource : std::uint8_t { AsRequested, RaisedToFloor, Strict };

struct CommitStamp {
  bool allocated = false;  // false: the no-allocation marker of a read-only request
  std::optional<std::uint64_t> instant;
  BranchId branch;
  CommitVersion commit_version;
  Timestamp timestamp;
  TimestampSource timestamp_source = TimestampSource::AsRequested;
};

struct StampRequest {
  BranchId branch;
  bool read_only = false;
  std::optional<std::uint64_t> instant;
  TimestampPolicy policy;
};

std::expected<CommitStamp, CommitRuntimeError> allocate_commit_stamp(CommitStampState& state,
                                                                     const StampRequest& request);

}  // namespace velmor::storage
