#include "executor/batch/write_outcomes.h"

#include "executor/output/result_builders.h"

namespace velmor::executor {

CommitInfo commit_info_of_receipt(const engine::CommitReceipt& receipt) {
  return CommitInfo{.version = receipt.version,
                    .timestamp = receipt.timestamp,
                    .committed_at = receipt.committed_at,
                    .durability = durability_outcome_from_byte(receipt.durability),
                    .put_count = receipt.put_count,
                    .delete_count = receipt.delete_count};
}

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
