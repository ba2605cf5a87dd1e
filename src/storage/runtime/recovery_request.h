#pragma once
// What an open asks of recovery, drawn from its plan and checked before
// recovery reads anything: how many faults a lossy open may tolerate, how
// many sections a checkpoint snapshot may carry, and whether the open is
// lossy at all (the checkpoint install holds the snapshot to the section
// limit). Also the check of the health recovery ends with.

#include <cstdint>
#include <expected>
#include <string>

#include "storage/durable/durable_runtime.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/recovery_health.h"

namespace velmor::storage {

inline constexpr std::uint64_t kMaxRecoverySnapshotSections = 4096;

struct RecoveryRequest {
  // The identity prefix of the tables recovery builds from checkpoint rows.
  std::string table_identity_prefix = "lifecycle-checkpoint";
  std::uint64_t max_faults = 0;
  std::uint64_t max_snapshot_sections = kMaxRecoverySnapshotSections;
  // Table objects recovery is asked to resolve without a manifest: never
  // any from an open.
  std::uint64_t table_object_reference_count = 0;
  bool lossy = false;
};

// The request of an open: its configured fault limit, lossy when its
// storage configuration falls back to lossy recovery.
RecoveryRequest recovery_request_for_plan(const DurableOpenPlan& plan);

// In this order: the table identity prefix (InvalidConfig "table_identity"),
// max_faults and max_snapshot_sections nonzero (InvalidConfig "must be
// nonzero"), no table object references (RecoveryFailed "table object
// recovery references require a table manifest"), and a lossy request only
// under a lossy plan (InvalidOpenPlan "lossy recovery request requires lossy
// open plan").
std::expected<void, LifecycleError> check_recovery_request(const RecoveryRequest& request,
                                                           const DurableOpenPlan& plan);

// A degraded health names what was lost: RecoveryFailed "degraded recovery
// health requires at least one fault" when it names nothing.
std::expected<void, LifecycleError> check_recovered_health(const RecoveryHealth& health);

}  // namespace velmor::storage
