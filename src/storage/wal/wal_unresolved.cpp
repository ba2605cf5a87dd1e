/*
 * Hands a logged but unapplied commit to the unresolved gate, widening its range first when
 * needed.
 */
#include "storage/wal/wal_unresolved.h"

namespace velmor::storage {

std::expected<void, CommitRuntimeError> record_unresolved_durable_commit_after_append(
    const DurableCommitAdmission& admission, UnresolvedDurableGate& gate, UnresolvedCommitRecord record) {
  if (admission.write_group_member && admission.first_pending_version) {
    // A member at version 12 with first pending version 10 gets a range starting at 10.
    record.range_start = *admission.first_pending_version;
    if (auto ok = validate_commit_progress(record); !ok) return ok;
  }
  return record_unresolved_durable_commit(gate, record);
}

}  // namespace velmor::storage
