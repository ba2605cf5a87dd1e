/*
 * Turns an open plan into the limits recovery runs under, then judges those limits before the run
 * and the health after it. The checks change nothing and stop at the first violation, so a caller
 * sees one error even when several rules are broken.
 */
#include "storage/runtime/recovery_request.h"

#include "storage/format/field_checks.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

}  // namespace

RecoveryRequest recovery_request_for_plan(const DurableOpenPlan& plan) {
  // Fields not set here keep their defaults: 4096 snapshot sections and no table object
  // references.
  RecoveryRequest request;
  request.max_faults = plan.facts.config.max_recovery_faults;
  request.lossy = plan.facts.recovery_fallback == RecoveryFallback::Lossy;
  return request;
}

std::expected<void, LifecycleError> check_recovery_request(const RecoveryRequest& request,
                                                           const DurableOpenPlan& plan) {
  if (auto identity = check_table_identity_text(request.table_identity_prefix); !identity) {
    // The pointer is null when the identity check failed with another kind of error, and the
    // general reason is used instead.
    const auto* config = identity.error().get_if<TableRuntimeError::InvalidConfig>();
    return std::unexpected(L{L::InvalidConfig{"table_identity", config ? config->reason : StaticText("is invalid")}});
  }
  if (request.max_faults == 0) return std::unexpected(L{L::InvalidConfig{"max_faults", "must be nonzero"}});
  if (request.max_snapshot_sections == 0) {
    return std::unexpected(L{L::InvalidConfig{"max_snapshot_sections", "must be nonzero"}});
  }
  if (request.table_object_reference_count != 0) {
    return std::unexpected(L{L::RecoveryFailed{"table object recovery references require a table manifest"}});
  }
  // The rule runs one way: a strict request under a lossy plan passes.
  if (request.lossy && !plan.lossy_recovery_enabled) {
    return std::unexpected(L{L::InvalidOpenPlan{"lossy recovery request requires lossy open plan"}});
  }
  return {};
}

std::expected<void, LifecycleError> check_recovered_health(const RecoveryHealth& health) {
  if (health.kind == RecoveryHealth::Kind::Degraded && health.faults.empty()) {
    return std::unexpected(L{L::RecoveryFailed{"degraded recovery health requires at least one fault"}});
  }
  return {};
}

}  // namespace velmor::storage
