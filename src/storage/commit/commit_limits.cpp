/*
 * Checks a CommitLimits value rule by rule and returns the first broken one as InvalidConfig with
 * the field's name; check_commit_request runs it before it reads a limit.
 */
#include "storage/commit/commit_limits.h"

namespace velmor::storage {

std::expected<void, CommitRuntimeError> validate_commit_limits(const CommitLimits& limits) {
  using C = CommitRuntimeError;
  auto fail = [](StaticText field, StaticText reason) { return std::unexpected(C{C::InvalidConfig{field, reason}}); };
  if (limits.max_mutations_per_batch == 0) return fail("max_mutations_per_batch", "must be nonzero");
  if (limits.max_validation_facts_per_batch == 0) return fail("max_validation_facts_per_batch", "must be nonzero");
  if (limits.max_commit_rows_per_batch == 0) return fail("max_commit_rows_per_batch", "must be nonzero");
  // Equal values pass: build_commit_rows stamps one row per mutation, so a full batch must fit.
  if (limits.max_commit_rows_per_batch < limits.max_mutations_per_batch) {
    return fail("max_commit_rows_per_batch", "must be greater than or equal to max_mutations_per_batch");
  }
  // An unset optional never compares equal to 0, so these four tests let unset limits through and
  // catch just a configured zero.
  if (limits.under_pressure_mutations == 0u) return fail("under_pressure_mutations", "must be nonzero when configured");
  if (limits.under_pressure_bytes == 0u) return fail("under_pressure_bytes", "must be nonzero when configured");
  if (limits.maintenance_mutations == 0u) return fail("maintenance_mutations", "must be nonzero when configured");
  if (limits.maintenance_bytes == 0u) return fail("maintenance_bytes", "must be nonzero when configured");
  return {};
}

}  // namespace velmor::storage
