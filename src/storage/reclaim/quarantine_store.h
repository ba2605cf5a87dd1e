#pragma once
// The quarantine: table objects nothing references any more are copied to
// "quarantine/<branch>/<object id>", listed in the branch's inventory
// "quarantine/<branch>/manifest", and only then removed from their live
// place. Purge deletes the copies later; reconciliation compares the
// inventory with what the quarantine family holds.
//
// Every step here is a plain function of the backend: callers decide which
// objects may go (nothing referenced ever reaches `move_objects_to_quarantine`).
//
// A move cut short by a crash is finished by the next move of the same
// source: an entry listed without its copy whose source still exists gets
// its copy and then loses its source. Only a copy whose size or bytes
// disagree with its entry or its source is an inventory mismatch.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/branch_id.h"
#include "storage/backend/object_backend.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/errors/quarantine_error.h"
#include "storage/format/quarantine_inventory.h"
#include "storage/ids/database_id.h"
#include "storage/lifecycle/recovery_health.h"

namespace velmor::storage {

using InventoryToken = std::array<std::uint8_t, 32>;

// Recovery faults the reclamation passes record.
inline constexpr std::uint8_t kQuarantineDebtFaultKind = kMaintenanceFaultKind;
inline constexpr std::uint8_t kQuarantineMismatchFaultKind = kQuarantineFaultKind;

// --- names and object steps -----------------------------------------------------------

// "quarantine/<branch text>/manifest"; a naming failure is Layout.
std::expected<ObjectName, QuarantineError> quarantine_manifest_name_for_branch(const BranchId& branch);
// "quarantine/<branch text>/<object id>"; "manifest" and invalid ids are Layout.
std::expected<ObjectName, QuarantineError> quarantine_object_name_for_branch(const BranchId& branch,
                                                                             std::string_view object_id);
// "object-" and the first 16 bytes of the SHA-256 of the source name, in hex.
std::string quarantine_object_id_for(std::string_view source_object);

// The result of a delete that must survive a crash.
struct ObjectCleanup {
  ObjectName object;
  std::optional<DeleteError> error;
  bool deleted = false;
  bool already_absent = false;
};
// Removed durably: deleted. Absent (outcome or NotFound): already_absent.
// Removed without a durable outcome: the error "durable cleanup requires a
// durable delete outcome". Any other failure: its error.
ObjectCleanup delete_object_durably(ObjectBackend& backend, const ObjectName& object);
// The same judgment of a delete's answer (for deletes made together).
ObjectCleanup durable_cleanup_of(const ObjectName& object, std::expected<DeleteOutcome, DeleteError> deleted);
DeleteError durable_cleanup_outcome_error(const ObjectName& object);

// The whole object, or none when it does not exist (a NotFound answer is
// absence, never an error); any other read failure is Read {object, source}.
std::expected<std::optional<Bytes>, QuarantineError> backend_probe_object(const ObjectBackend& backend,
                                                                          const ObjectName& name);

// --- inventory -----------------------------------------------------------------------------

struct LoadedQuarantineInventory {
  ObjectName object;
  QuarantineInventory inventory;
  InventoryToken inventory_token{};  // SHA-256 of the stored bytes (of the empty inventory when absent)
  bool stored = false;
  std::uint64_t stored_bytes = 0;
};

// Absent: the empty inventory (nothing written). Present: decoded and its
// database, branch and codec compared with the expected ones.
std::expected<LoadedQuarantineInventory, QuarantineError> load_quarantine_inventory(const ObjectBackend& backend,
                                                                                    const BranchId& branch,
                                                                                    const DatabaseId& database_id,
                                                                                    std::string_view codec_id);

struct PublishedQuarantineInventory {
  ObjectName object;
  QuarantineInventory inventory;  // decoded back from the published bytes
  PublishOutcome outcome;
  std::uint64_t encoded_bytes = 0;
};
// Checks every entry, encodes, decodes back and publishes durably (replacing).
std::expected<PublishedQuarantineInventory, QuarantineError> publish_quarantine_inventory(
    ObjectBackend& backend, const QuarantineInventory& inventory);

// --- one move ---------------------------------------------------------------------------

struct QuarantineGateInput {
  QuarantineGate gate = QuarantineGate::Safe;
  std::optional<StaticText> context;  // "recovery_health" when the health closed the gate
  RecoveryHealth health;
};
// Safe for Healthy and Degraded level 2; ProofIncomplete ("recovery_health") otherwise.
QuarantineGateInput quarantine_gate_for(const RecoveryHealth& health);

struct QuarantineRecord {
  std::string codec_id;
  std::string quarantine_object_id;
  ObjectName source_object;
  QuarantineGate gate = QuarantineGate::Safe;
  std::optional<StaticText> gate_context;
  RecoveryHealth recovery_health;
  BranchId branch_id;
  DatabaseId database_id{};
  std::uint64_t quarantine_timestamp = 0;
};

// InvalidConfig { field, reason } for a zero database id ("database_id",
// "must not be zero"), a source outside the families or in the quarantine
// family ("source_object", "must name a non-quarantine storage object") and
// a zero timestamp ("quarantine_timestamp", "must not be epoch").
std::expected<QuarantineRecord, LifecycleError> validate_quarantine_record(std::string codec_id,
                                                                           ObjectName source_object,
                                                                           const BranchId& branch_id,
                                                                           const DatabaseId& database_id,
                                                                           std::uint64_t quarantine_timestamp,
                                                                           QuarantineGateInput gate);

enum class QuarantineEntryOutcome : std::uint8_t {
  Moved = 0,
  AlreadyQuarantined = 1,
  Resumed = 2,
  SourceAbsent = 3,
  SourceDeleteFailed = 4,
  BlockedReferenced = 5,
  BlockedUnsafeRecovery = 6,
  BlockedProofIncomplete = 7,
  InventoryPublicationFailed = 8,
  InventoryPublicationUncertain = 9,
  ObjectPublicationFailed = 10,
  ObjectPublicationUncertain = 11,
  InventoryMismatch = 12,
  ServiceFailed = 13,
  ReadFailed = 14,
};
// Outcomes 0 to 3 leave the object in quarantine.
inline bool quarantine_outcome_quarantined(QuarantineEntryOutcome o) { return static_cast<std::uint8_t>(o) <= 3; }

struct QuarantineEntryReport {
  std::optional<LifecycleError> error;
  ObjectName source_object;
  std::optional<ObjectName> quarantine_object{};
  std::optional<ObjectName> published_object{};
  std::optional<RecoveryHealth> observed_health{};
  BranchId branch_id{};
  std::uint64_t size_bytes = 0;
  std::uint64_t inventory_entries = 0;
  QuarantineEntryOutcome outcome = QuarantineEntryOutcome::ServiceFailed;
};

// Never fails as a call: every failure is inside the report.
QuarantineEntryReport move_objects_to_quarantine(ObjectBackend& backend, const QuarantineRecord& record);

// The moves of several records with one inventory publication for all the
// objects moved afresh, in place of one per object (each republishes the
// whole inventory durably). Records are taken in order until their bytes
// reach `byte_allowance` (the first always); the reports are those of the
// records taken, in order. A record the fresh path cannot take as it is
// (not safe, already listed, a copy already there, unreadable metadata) and
// every record when the batch's own publication fails go through
// `move_objects_to_quarantine` one by one, after the batch publication.
std::vector<QuarantineEntryReport> move_objects_to_quarantine_batch(ObjectBackend& backend,
                                                                    std::span<const QuarantineRecord> records,
                                                                    std::uint64_t byte_allowance);

// The observations of the quarantine steps (the fault's detail names the
// branch). Reclamation never raises the recorded health above Degraded
// level 2: its bookkeeping must not make the database refuse writes.
RecoveryHealth reclaim_fault_observation(StaticText reason, std::optional<BranchId> subject, std::uint8_t kind);
RecoveryHealth quarantine_debt_observation(const BranchId& branch, StaticText reason);
RecoveryHealth quarantine_mismatch_observation(std::optional<BranchId> branch, StaticText reason);

}  // namespace velmor::storage
