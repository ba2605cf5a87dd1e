#pragma once
// BranchView: a consistent copy of one branch's state taken under the runtime
// mutex, from which the timeline questions and the fork checks are answered.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/branch_id.h"
#include "storage/read/read_view.h"

namespace velmor::storage {

enum class TimelineIndexMode : std::uint8_t {
  BoundedToHead = 0,  // lookups consider entries at or below the head version
  Unbounded = 1,
  NotInMemory = 2,
};

struct BranchView {
  ReadViewPtr view;
  std::optional<std::uint64_t> head_version;
  std::optional<std::uint64_t> retained_floor;
  BranchId branch_id;
  std::shared_ptr<TimelineIndex> timeline;
  TimelineIndexMode timeline_mode = TimelineIndexMode::NotInMemory;
};

// The view of a captured read view.
BranchView branch_view_of(ReadViewPtr view);

}  // namespace velmor::storage
