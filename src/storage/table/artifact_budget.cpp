/*
 * Charges a built table's bytes to the generated-artifact pool, unless artifact_holds_one_key
 * finds a single physical key in it.
 */
#include "storage/table/artifact_budget.h"

namespace velmor::storage {

bool artifact_holds_one_key(const TableArtifact& artifact) {
  // Without rows there is no key, so equal bounds alone do not suffice.
  return artifact.facts.row_count != 0 && artifact.row_facts.physical_key_min == artifact.row_facts.physical_key_max;
}

std::expected<void, LifecycleError> reserve_artifact_budget(const StorageBudgetLedger& ledger,
                                                            const TableArtifact& artifact, StaticText reason) {
  if (artifact_holds_one_key(artifact)) return {};
  return reserve_storage_budget(ledger, BudgetPool::GeneratedArtifact, artifact.facts.byte_count, 0, reason);
}

}  // namespace velmor::storage
