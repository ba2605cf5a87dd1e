/*
 * Flattens a read view into the fields that timeline and fork checks use, deriving the timeline
 * mode; `view` must not be null.
 */
#include "storage/read/branch_view.h"

namespace velmor::storage {

BranchView branch_view_of(ReadViewPtr view) {
  BranchView out;
  out.branch_id = view->branch;
  out.head_version = view->facts.max_commit_version;
  out.retained_floor = view->retained_version_floor;
  out.timeline = view->timeline;
  if (!view->timeline) {
    out.timeline_mode = TimelineIndexMode::NotInMemory;
  } else {
    out.timeline_mode = view->timeline_bounded ? TimelineIndexMode::BoundedToHead : TimelineIndexMode::Unbounded;
  }
  // Moved last because the lines above still read through it.
  out.view = std::move(view);
  return out;
}

}  // namespace velmor::storage
