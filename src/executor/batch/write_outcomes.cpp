#include "executor/batch/write_outcomes.h"

namespace velmor::executor {

WriteEffect stored_effect(bool created) {
  return WriteEffect{.applied = true,
                     .kind = created ? WriteEffectKind::Created : WriteEffectKind::Updated,
                     .matched = !created,
                     .affected_count = 1};
}

WriteEffect delete_effect(bool deleted) {
  if (deleted) return WriteEffect{.applied = true, .kind = WriteEffectKind::Deleted, .matched = true, .affected_count = 1};
  return WriteEffect{.applied = false, .kind = WriteEffectKind::NotFound, .matched = false, .affected_count = 0};
}

}  // namespace velmor::executor
