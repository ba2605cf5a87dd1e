// Every storage failure reaches engine callers through this one mapping, so
// that no storage code ever leaves the engine: the engine error carries its
// own code and fixed message, the storage error's fields as details, and the
// storage error itself (with its own chain) as the source for diagnostics.

#include <string>
#include <utility>
#include <vector>

#include "engine/error/engine_error.h"
#include "storage/errors/failure_cause.h"
#include "storage/errors/lifecycle_enums.h"
#include "storage/errors/storage_api_error.h"
#include "storage/errors/wal_service_error.h"
#include "storage/names/object_layout.h"
#include "storage/base/overloaded.h"

namespace velmor::engine {

namespace {

using storage::StorageApiError;

// Shared by the three alternatives in map_kind that mean storage cannot take the request yet. The
// permission failure in add_cause uses the same code but replaces the hint, because waiting does
// not cure it.
constexpr std::string_view kNotReadyHint = "Wait for the database to become ready, then retry.";

// The draft of one engine error. map_kind fills it, add_cause may rewrite it, and from_storage
// moves its parts out. `code` is a view and owns nothing, so it may point only at static text; the
// other members own their strings and outlive the storage error they were read from.
struct Mapping {
  std::string_view code;
  std::string message;
  std::vector<ErrorDetail> details;
  std::vector<std::string> hints;
};

// Details hold their own strings, so each view is copied out before from_storage moves the storage
// error away.
std::string text(std::string_view value) { return std::string(value); }
std::string number(std::uint64_t value) { return std::to_string(value); }

// What a recovery refusal found, for its details: the object whose bytes
// failed, where in it, the check that failed, and the whole chain's cause.
// The message stays the registered one.
void add_damage_details(const storage::StorageError& source, std::vector<ErrorDetail>& details) {
  // Walks from the outermost error towards the root and stops at the first WAL error, so at most
  // one set of object, offset and check is reported even if more WAL errors lie deeper.
  for (const storage::StorageError* e = &source; e != nullptr; e = e->source()) {
    const auto* wal = storage::error_as<storage::WalServiceError>(e);
    if (wal == nullptr) continue;
    if (const auto* format = wal->get_if<storage::WalServiceError::Format>()) {
      details.push_back({"object", format->object.text()});
      // The offset is left out when unknown, since a 0 would read as a real position.
      if (format->offset) details.push_back({"offset", number(*format->offset)});
      details.push_back({"check", format->source.message()});
    } else if (const auto* backend = wal->get_if<storage::WalServiceError::Backend>()) {
      details.push_back({"object", backend->object.text()});
      details.push_back({"check", backend->source.message()});
    } else if (const auto* gap = wal->get_if<storage::WalServiceError::SegmentInventoryGap>()) {
      // The object is the one that is not there: the first id of the hole.
      if (auto missing = storage::wal_segment_object_name(gap->missing_segment)) {
        // If no object name can be formed for the missing segment, the entry still carries the
        // check below.
        details.push_back({"object", std::string(missing->text())});
      }
      details.push_back({"check", wal->message()});
    } else if (const auto* mismatch = wal->get_if<storage::WalServiceError::DatabaseMismatch>()) {
      details.push_back({"object", mismatch->object.text()});
      details.push_back({"check", "segment belongs to a different database"});
    } else {
      // The remaining WAL alternatives contribute no object, just their message.
      details.push_back({"check", wal->message()});
    }
    break;
  }
  // Taken from the whole chain, so it is added even when the loop met no WAL error. It cannot
  // appear twice, because add_cause returns early for a degraded recovery.
  if (auto cause = storage::failure_cause(source)) details.push_back({"cause", std::move(cause->text)});
}

// One lambda per alternative and no catch-all, so an alternative added to the variant without a
// mapping fails to compile. Each lambda spells out its return type because a braced list cannot be
// deduced and std::visit needs the same type from all of them.
Mapping map_kind(const StorageApiError& error) {
  return std::visit(
      storage::Overloaded{
          [](const StorageApiError::InvalidArgument& v) -> Mapping {
            return {"invalid_argument.engine.persistence", "persistence request was invalid",
                    {{"field", text(v.field)}, {"reason", text(v.reason)}}, {}};
          },
          [](const StorageApiError::SizeLimitExceeded& v) -> Mapping {
            // The one message here assembled from the error's values. With field "value", 2000
            // actual bytes and a limit of 1000 it ends "the value is too large to encode (2000
            // bytes; the limit is 1000)".
            std::string message = "persistence request was invalid: the ";
            message += v.field.view();
            message += " is too large to encode (";
            message += number(v.actual_bytes);
            message += " bytes; the limit is ";
            message += number(v.limit_bytes);
            message += ')';
            std::vector<ErrorDetail> details = {{"field", text(v.field)}, {"reason", text(v.reason)}};
            // The size details follow field and reason, so those two keep the positions they have
            // for InvalidArgument under the same code.
            for (auto& detail : size_limit_details(v.actual_bytes, v.limit_bytes)) details.push_back(std::move(detail));
            return {"invalid_argument.engine.persistence", std::move(message), std::move(details), {}};
          },
          [](const StorageApiError::UnsupportedCapability& v) -> Mapping {
            return {"unsupported.engine.persistence_capability", "requested persistence capability is unavailable",
                    {{"capability", text(v.capability)}, {"reason", text(v.reason)}}, {}};
          },
          [](const StorageApiError::InvalidRuntimeState& v) -> Mapping {
            return {"failed_precondition.engine.persistence",
                    "persistence is temporarily unable to accept the request",
                    {{"reason", text(v.reason)}},
                    {text(kNotReadyHint)}};
          },
          [](const StorageApiError::WriterLockHeld&) -> Mapping {
            // Nothing is read from the error, so the reason is fixed text and does not identify
            // the holder.
            return {"failed_precondition.engine.writer_lock", "the database is open by another process or handle",
                    {{"reason", "the database writer lock is held by another opener"}}, {}};
          },
          [](const StorageApiError::BranchNotFound& v) -> Mapping {
            return {"not_found.engine.persistence", "persistence target was not found",
                    {{"branch_id", v.branch_id.to_string()}},
                    {"Target an existing branch before retrying."}};
          },
          [](const StorageApiError::BranchAlreadyExists& v) -> Mapping {
            return {"already_exists.engine.persistence", "persistence target already exists",
                    {{"branch_id", v.branch_id.to_string()}}, {}};
          },
          [](const StorageApiError::BranchGenerationMismatch& v) -> Mapping {
            return {"conflict.engine.branch_generation", "branch generation changed before the write could commit",
                    {{"branch_id", v.branch_id.to_string()},
                     {"expected_generation", number(v.expected)},
                     {"actual_generation", number(v.actual)}},
                    {"Reload the branch state before retrying this write."}};
          },
          [](const StorageApiError::BranchHasDependentChildren& v) -> Mapping {
            return {"failed_precondition.engine.branch_has_children",
                    "branch is the source of a fork that still depends on it",
                    {{"branch_id", v.branch_id.to_string()}}, {}};
          },
          [](const StorageApiError::Conflict& v) -> Mapping {
            // The branch comes first and the reason last; the three in between appear only when
            // present. With just storage_space 7 set, the details are branch_id, space_id "7",
            // reason. The tests ask for presence, so a stored 0 is still reported.
            std::vector<ErrorDetail> details = {{"branch_id", v.branch_id.to_string()}};
            if (v.storage_space) details.push_back({"space_id", number(*v.storage_space)});
            if (v.key_fingerprint) details.push_back({"key_fingerprint", number(*v.key_fingerprint)});
            if (v.user_key_len) details.push_back({"user_key_len", number(*v.user_key_len)});
            details.push_back({"reason", text(v.reason)});
            return {"conflict.engine.persistence", "persistence target conflicted with existing state",
                    std::move(details), {}};
          },
          [](const StorageApiError::RetainedHistoryUnavailable& v) -> Mapping {
            return {"history_unavailable.engine.persistence_history", "requested persistence history is unavailable",
                    {{"reason", text(v.reason)}}, {}};
          },
          [](const StorageApiError::TimestampHistoryUnavailable& v) -> Mapping {
            // Same code and message as the case above, so the reason detail is what tells the two
            // apart.
            return {"history_unavailable.engine.persistence_history", "requested persistence history is unavailable",
                    {{"reason", text(v.reason)}}, {}};
          },
          [](const StorageApiError::DurableUncertain& v) -> Mapping {
            // This code is final: add_cause may append a cause to the message but does not change
            // the code, because knowing why the commit is in doubt does not settle whether it
            // happened.
            return {"ambiguous_commit.engine.persistence",
                    "persistence could not prove whether the commit succeeded",
                    {{"reason", text(v.reason)}}, {}};
          },
          [](const StorageApiError::RecoveryDegraded& v) -> Mapping {
            Mapping mapping{"corruption.engine.persistence_recovery", "persistence recovery reported degraded state",
                            {{"reason", text(v.reason)}}, {}};
            // The source is optional; without it the reason is the sole detail.
            if (v.source) add_damage_details(*v.source, mapping.details);
            return mapping;
          },
          [](const StorageApiError::MaintenanceRejected& v) -> Mapping {
            return {"failed_precondition.engine.persistence",
                    "persistence is temporarily unable to accept the request",
                    {{"reason", text(v.reason)}},
                    {text(kNotReadyHint)}};
          },
          [](const StorageApiError::StoragePressure& v) -> Mapping {
            return {"failed_precondition.engine.persistence",
                    "persistence is temporarily unable to accept the request",
                    {{"branch_id", v.branch_id.to_string()},
                     {"severity", text(storage::debug_name(v.severity))},
                     {"pressure_reason", text(storage::debug_name(v.pressure_reason))},
                     {"reason", text(v.reason)},
                     {"retryable", v.retryable ? "true" : "false"}},
                    {text(kNotReadyHint)}};
          },
          [](const StorageApiError::ResourceExhausted& v) -> Mapping {
            // add_cause reuses this code for a full disk with resource "disk" and no byte counts,
            // so readers of the details cannot rely on the three numbers being there.
            return {"resource_exhausted.engine.persistence_budget", "persistence resource budget is exhausted",
                    {{"resource", text(v.resource)},
                     {"requested_bytes", number(v.requested_bytes)},
                     {"used_bytes", number(v.used_bytes)},
                     {"limit_bytes", number(v.limit_bytes)},
                     {"reason", text(v.reason)}},
                    {}};
          },
          [](const StorageApiError::IncompatibleLayout&) -> Mapping {
            return {"failed_precondition.engine.layout_version",
                    "this directory holds a database from a pre-V1 version of Velmor", {}, {}};
          },
          [](const StorageApiError::IncompatibleFormat& v) -> Mapping {
            return {"failed_precondition.engine.format_version",
                    "this database was written by a newer version of Velmor",
                    {{"format", text(v.format)},
                     {"format_version", number(v.version)},
                     {"max_supported_version", number(v.max_supported)}},
                    {}};
          },
          [](const StorageApiError::LowerLayer& v) -> Mapping {
            // Provisional: add_cause may replace this code and message once it knows the cause.
            // The layer and reason details stay in either case.
            return {"unavailable.engine.persistence", "persistence lower layer is unavailable",
                    {{"layer", text(storage::debug_name(v.layer))}, {"reason", text(v.reason)}}, {}};
          },
      },
      error.variant());
}

// A failure whose chain names its cause says it: the message ends with the
// object or file and the operating system's reason (or the damage found),
// and the "cause" detail repeats it. A lower-layer failure takes the code
// of its cause: damage is corruption and never worth a retry, a full disk
// is an exhausted resource, a refused write a failed precondition, anything
// else stays unavailable.
void add_cause(const StorageApiError& error, Mapping& mapping) {
  // Past this check a null `lower` means the commit outcome is uncertain, which is why the steps
  // that choose a new code test it again.
  const auto* lower = error.get_if<StorageApiError::LowerLayer>();
  if (lower == nullptr && !error.is<StorageApiError::DurableUncertain>()) return;
  std::optional<storage::FailureCause> cause = storage::failure_cause(error);
  if (!cause && lower != nullptr && lower->source) {
    // Neither the disk nor damage: a refusal of storage's own (a close held
    // back by an unsettled commit, say). Its deepest text is the one that
    // says what stood in the way; the code stays unavailable.
    const storage::StorageError* root = lower->source.get();
    while (root->source() != nullptr) root = root->source();
    // Io is chosen because the switch below leaves the code alone for it. An empty text leaves the
    // cause unset, which keeps the message from ending in a bare ": ".
    if (std::string text = root->message(); !text.empty()) cause = storage::FailureCause{storage::FailureCauseKind::Io, std::move(text)};
  }
  // With no cause, the mapping stays exactly as map_kind made it.
  if (!cause) return;
  if (lower != nullptr) {
    // Must run before the cause is appended below, since these cases assign the whole message and
    // would wipe out the suffix.
    switch (cause->kind) {
      case storage::FailureCauseKind::Damage:
        // The same code a degraded recovery gets, though the message differs.
        mapping.code = "corruption.engine.persistence_recovery";
        mapping.message = "persistence found damaged stored data";
        break;
      case storage::FailureCauseKind::NoSpace:
        mapping.code = "resource_exhausted.engine.persistence_budget";
        mapping.message = "persistence resource budget is exhausted";
        // Placed at the front, so the details read resource, layer, reason and finally cause.
        mapping.details.insert(mapping.details.begin(), {"resource", "disk"});
        break;
      case storage::FailureCauseKind::PermissionDenied:
        // Retrying the same request cannot help until someone changes the
        // directory's permissions (or remounts it writable).
        mapping.code = "failed_precondition.engine.persistence";
        mapping.message = "persistence may not write the database directory";
        // Assigning loses nothing, because the lower-layer mapping starts without hints.
        mapping.hints = {"Give the process write access to the database directory, then retry."};
        break;
      case storage::FailureCauseKind::Io: break;
    }
  }
  // For a full disk with the cause text "wal: no space left", the message becomes "persistence
  // resource budget is exhausted: wal: no space left".
  mapping.message += ": ";
  mapping.message += cause->text;
  // Moves the text, so it has to come after the message has copied it.
  mapping.details.push_back({"cause", std::move(cause->text)});
}

}  // namespace

// The order matters: both helpers read the error by reference, and it is moved into the result
// only afterwards. The mapping keeps no view into the error, so that move leaves the code,
// message, details and hints intact.
EngineError EngineError::from_storage(storage::StorageApiError error) {
  Mapping mapping = map_kind(error);
  add_cause(error, mapping);
  return with_storage_source(mapping.code, std::move(mapping.message), std::move(mapping.details),
                             std::move(mapping.hints), std::move(error));
}

}  // namespace velmor::engine
