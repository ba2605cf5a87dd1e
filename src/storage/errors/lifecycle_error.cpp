/*
 * Renders a lifecycle error in its three textual forms, namely code, display message and debug
 * dump, and hands out the lower error it may hold. Names and codes come from tables indexed by the
 * variant's position, while the message comes from a visitor that has a specific branch for
 * irregular texts and a generic one for "prefix: reason". Debug output and source access probe at
 * compile time which fields a variant has, so variants need no common base. The tables, the switch
 * in prefix_of and the order of the variant list in the header must therefore change together.
 */
#include "storage/errors/lifecycle_error.h"

#include <array>

#include "storage/base/debug_writer.h"
#include "storage/base/overloaded.h"
#include "storage/errors/display_text.h"

namespace velmor::storage {

VELMOR_STORAGE_ERROR_SPECIAL_MEMBERS(LifecycleError)
namespace {

using L = LifecycleError;

// Entry i names the variant alternative with index i, so this must keep the order of
// LifecycleError::Variant. Inserting an alternative in the middle shifts the later entries here,
// in kCodes and in the case labels of prefix_of; the compiler does not notice a mismatch in order.
constexpr std::array<std::string_view, L::kVariantCount> kNames = {
    "InvalidConfig",
    "InvalidLifecycleState",
    "WriterLockHeld",
    "InvalidOpenPlan",
    "BranchAlreadyExists",
    "BranchNotFound",
    "BranchNotWritable",
    "BranchHasRecoveryDependentChildren",
    "BranchGenerationMismatch",
    "BranchGenerationExhausted",
    "BranchHistoryUnavailable",
    "InsufficientTimestampHistory",
    "PinnedViewReleaseBlocked",
    "SourceHasUnflushedRows",
    "BranchStateMismatch",
    "CapabilityMismatch",
    "RecoveryFailed",
    "RecoveryCorruption",
    "MaintenanceFailed",
    "MaintenanceQueueFull",
    "MaintenanceTaskFailed",
    "StoragePressureRejected",
    "StorageBudgetExceeded",
    "FlushPublicationFailed",
    "FlushPublicationUncertain",
    "FlushPublicationOrphaned",
    "RewritePublicationFailed",
    "RewritePublicationUncertain",
    "RewritePublicationOrphaned",
    "TableManifestPublicationFailed",
    "TableManifestPublicationUncertain",
    "TableManifestRecoveryMismatch",
    "TableManifestBranchInstallFailed",
    "TableManifestCheckpointConflict",
    "RewriteOutputRacedSweep",
    "CheckpointPublicationFailed",
    "CheckpointSnapshotOrphaned",
    "RetentionBlocked",
    "QuarantineProofBlocked",
    "QuarantineInventoryMismatch",
    "QuarantinePublicationFailed",
    "QuarantinePublicationUncertain",
    "PurgeProofBlocked",
    "QuarantineRepairInconclusive",
    "WalRetentionProofIncomplete",
    "CloseFailed",
    "CloseTimeout",
    "TimelineRecoveryMismatch",
    "WalTailRepairRejected",
    "RecoveryVisibilityFailed",
    "LowerLayer",
};

// Codes by variant index; LowerLayer's entry is replaced by its layer's code.
constexpr std::array<std::string_view, L::kVariantCount> kCodes = {
    "invalid_argument.lifecycle.config",
    "failed_precondition.lifecycle.state",
    "failed_precondition.lifecycle.writer_lock",
    "invalid_argument.lifecycle.open_plan",
    "already_exists.lifecycle.branch",
    "not_found.lifecycle.branch",
    "failed_precondition.lifecycle.branch",
    "failed_precondition.lifecycle.branch_dependent_children",
    "failed_precondition.lifecycle.branch_generation",
    "resource_exhausted.lifecycle.branch_generation",
    "failed_precondition.lifecycle.branch_history",
    "failed_precondition.lifecycle.timestamp_history",
    "failed_precondition.lifecycle.pinned_view_release",
    "failed_precondition.lifecycle.fork_source_unflushed",
    "failed_precondition.lifecycle.branch_state",
    "failed_precondition.lifecycle.capability",
    "corruption.lifecycle.recovery",
    "corruption.lifecycle.recovery_corruption",
    "failed_precondition.lifecycle.maintenance",
    "resource_exhausted.lifecycle.maintenance_queue",
    "failed_precondition.lifecycle.maintenance_task",
    "failed_precondition.lifecycle.storage_pressure",
    "resource_exhausted.lifecycle.storage_budget",
    "failed_precondition.lifecycle.flush_publication",
    "ambiguous_commit.lifecycle.flush_publication",
    "ambiguous_commit.lifecycle.flush_publication_orphan",
    "failed_precondition.lifecycle.rewrite_publication",
    "ambiguous_commit.lifecycle.rewrite_publication",
    "ambiguous_commit.lifecycle.rewrite_publication_orphan",
    "failed_precondition.lifecycle.table_manifest_publication",
    "ambiguous_commit.lifecycle.table_manifest_publication",
    "corruption.lifecycle.table_manifest",
    "failed_precondition.lifecycle.table_manifest_branch_install",
    "failed_precondition.lifecycle.table_manifest_checkpoint_conflict",
    "unavailable.lifecycle.rewrite_output_sweep_race",
    "failed_precondition.lifecycle.checkpoint_publication",
    "ambiguous_commit.lifecycle.checkpoint_snapshot",
    "failed_precondition.lifecycle.retention",
    "failed_precondition.lifecycle.quarantine",
    "corruption.lifecycle.quarantine",
    "failed_precondition.lifecycle.quarantine_publication",
    "ambiguous_commit.lifecycle.quarantine_publication",
    "failed_precondition.lifecycle.purge",
    "failed_precondition.lifecycle.quarantine_repair",
    "failed_precondition.lifecycle.wal_retention",
    "failed_precondition.lifecycle.close",
    "failed_precondition.lifecycle.close_timeout",
    "corruption.lifecycle.timeline",
    "failed_precondition.lifecycle.wal_tail_repair",
    "failed_precondition.lifecycle.recovery_visibility",
    "",
};

// Indexed by LowerLayerKind, in its numbering. The class before the first dot varies by layer:
// Backend is "io", Layout "internal" and Format "serialization", while the four service and
// runtime layers share "failed_precondition".
constexpr std::array<std::string_view, 7> kLowerLayerCodes = {
    "io.lifecycle.backend",
    "internal.lifecycle.layout",
    "serialization.lifecycle.format",
    "failed_precondition.lifecycle.service",
    "failed_precondition.lifecycle.table_runtime",
    "failed_precondition.lifecycle.branch_runtime",
    "failed_precondition.lifecycle.commit_runtime",
};

// The text before ": {reason}" of the variants whose text is just that.
constexpr std::string_view prefix_of(std::size_t index) {
  // The labels are variant indices, the same numbers noted beside the structs in the header. Gaps
  // belong to variants that have their own branch in message(): index 2, WriterLockHeld, has no
  // reason to print, and index 25, FlushPublicationOrphaned, puts an object name between prefix
  // and reason.
  switch (index) {
    case 1: return "invalid lifecycle state";
    case 3: return "invalid storage open plan";
    case 16: return "recovery failed";
    case 17: return "recovery found corrupt durable state";
    case 18: return "maintenance failed";
    case 19: return "maintenance queue is full";
    case 20: return "maintenance task failed";
    case 23: return "flush publication failed";
    case 24: return "flush publication uncertain";
    case 26: return "table rewrite publication failed";
    case 29: return "table manifest publication failed";
    case 30: return "table manifest publication uncertain";
    case 31: return "table manifest recovery mismatch";
    case 32: return "table manifest branch install failed";
    case 33: return "table manifest conflicts with checkpoint";
    case 35: return "checkpoint publication failed";
    case 37: return "retention blocked";
    case 38: return "quarantine proof blocked";
    case 39: return "quarantine inventory mismatch";
    case 40: return "quarantine publication failed";
    case 41: return "quarantine publication uncertain";
    case 42: return "purge proof blocked";
    case 43: return "quarantine repair inconclusive";
    case 44: return "WAL retention proof incomplete";
    case 45: return "close failed";
    case 47: return "timeline recovery mismatch";
    case 48: return "WAL tail repair rejected";
    // Not reached by the present variants, because the ones without a case have their own branch
    // in message(). A new variant with a reason but neither a branch nor a case would end up here
    // and print as ": " followed by its reason.
    default: return "";
  }
}

using display_text::s;
using display_text::d;
using display_text::b;

std::string capability_list(const std::vector<BackendCapability>& list) {
  // An explicit word keeps the message readable when nothing is listed: an empty missing list ends
  // the text with "missing none".
  if (list.empty()) return "none";
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += display_name(list[i]);
  }
  return out;
}

// " at {object}" when an object is named.
std::string at_object(const std::optional<ObjectName>& object) { return object ? " at " + object->text() : ""; }

// " at a,b" when the list is not empty.
std::string at_objects(const std::vector<ObjectName>& objects) {
  // Returning nothing at all, not even " at ", lets callers append the result unconditionally. Two
  // objects named a and b give " at a,b"; the leading space is part of the result, so the caller's
  // prefix must not end in one.
  if (objects.empty()) return "";
  std::string joined;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (i > 0) joined += ',';
    joined += objects[i].text();
  }
  return " at " + joined;
}

// Every variant's fields, in declaration order (each variant's order agrees
// with this canonical order).
template <class V>
void debug_fields(DebugStruct& out, const V& v) {
  // Each test is resolved at compile time for the concrete variant, so a line whose field is
  // absent produces no code. CloseTimeout, for instance, writes only phase and reason. A field
  // whose name is not in this list is silently left out of the debug output, so a new field name
  // needs a line here, placed to suit the declaration order of the structs that use it.
  if constexpr (requires { v.field; }) out.field("field", v.field);
  if constexpr (requires { v.branch_id; }) out.field("branch_id", v.branch_id);
  // The names expected and actual serve two types: generation numbers in BranchGenerationMismatch
  // and branch ids in BranchStateMismatch. The writer's field call has to accept both.
  if constexpr (requires { v.expected; }) out.field("expected", v.expected);
  if constexpr (requires { v.actual; }) out.field("actual", v.actual);
  if constexpr (requires { v.state; }) out.field("state", v.state);
  if constexpr (requires { v.generation; }) out.field("generation", v.generation);
  if constexpr (requires { v.storage_mode; }) out.field("storage_mode", v.storage_mode);
  if constexpr (requires { v.required; }) out.field("required", v.required);
  if constexpr (requires { v.missing; }) out.field("missing", v.missing);
  // The struct member is passed whole here, while message() prints its inner value.
  if constexpr (requires { v.recovered_visible_version; })
    out.field("recovered_visible_version", v.recovered_visible_version);
  if constexpr (requires { v.severity; }) out.field("severity", v.severity);
  if constexpr (requires { v.pressure_reason; }) out.field("pressure_reason", v.pressure_reason);
  if constexpr (requires { v.retryable; }) out.field("retryable", v.retryable);
  if constexpr (requires { v.pool; }) out.field("pool", v.pool);
  if constexpr (requires { v.requested_bytes; }) out.field("requested_bytes", v.requested_bytes);
  if constexpr (requires { v.used_bytes; }) out.field("used_bytes", v.used_bytes);
  if constexpr (requires { v.limit_bytes; }) out.field("limit_bytes", v.limit_bytes);
  if constexpr (requires { v.requested_count; }) out.field("requested_count", v.requested_count);
  if constexpr (requires { v.used_count; }) out.field("used_count", v.used_count);
  if constexpr (requires { v.limit_count; }) out.field("limit_count", v.limit_count);
  if constexpr (requires { v.object; }) out.field("object", v.object);
  if constexpr (requires { v.objects; }) out.field("objects", v.objects);
  if constexpr (requires { v.phase; }) out.field("phase", v.phase);
  if constexpr (requires { v.layer; }) out.field("layer", v.layer);
  if constexpr (requires { v.reason; }) out.field("reason", v.reason);
  // The debug form is the one that includes the lower error; message() leaves it out, so a log
  // that needs the cause must use debug_string() or follow source().
  if constexpr (requires { v.source; }) out.field("source", v.source);
}

}  // namespace

std::string_view lifecycle_lower_layer_code(LowerLayerKind kind) {
  // Works from the kind alone, so a caller can learn the code without building an error. The
  // lookup is unchecked and needs a declared enumerator.
  return kLowerLayerCodes[static_cast<std::size_t>(kind)];
}

std::string_view LifecycleError::code() const {
  // LowerLayer has to be handled before the table lookup, because its code depends on the layer
  // field and not on the variant index. An error with layer CommitRuntime, number 6, reports
  // "failed_precondition.lifecycle.commit_runtime".
  if (const auto* lower = get_if<LowerLayer>()) return lifecycle_lower_layer_code(lower->layer);
  return kCodes[index()];
}

std::string_view lifecycle_error_code(const LifecycleError& error) { return error.code(); }

// Also supplies the struct name that debug_string() prints, so renaming an entry changes the debug
// output too.
std::string_view LifecycleError::variant_name() const { return kNames[index()]; }

std::string LifecycleError::message() const {
  // Taken before the visit because the generic branch receives only the alternative, not its
  // position, and needs the position to find its prefix.
  const std::size_t index = this->index();
  // Overload resolution prefers a lambda that names the exact type over the generic one at the
  // end, so the generic branch gets just the variants not listed. That branch reads v.reason, so a
  // variant without a reason fails to compile until it has its own lambda. std::visit also
  // requires one return type throughout, which is why the fixed text of WriterLockHeld is wrapped
  // in std::string.
  return std::visit(
      Overloaded{
          [](const InvalidConfig& v) { return "invalid lifecycle config " + s(v.field) + ": " + s(v.reason); },
          [](const WriterLockHeld&) { return std::string("the database writer lock is held by another opener"); },
          [](const BranchAlreadyExists& v) { return "branch already exists: " + b(v.branch_id); },
          [](const BranchNotFound& v) { return "branch not found: " + b(v.branch_id); },
          [](const BranchNotWritable& v) { return "branch " + b(v.branch_id) + " is not writable: " + s(v.state); },
          [](const BranchHasRecoveryDependentChildren& v) {
            return "branch " + b(v.branch_id) + " is the source of a live fork whose recovery depends on it";
          },
          [](const BranchGenerationMismatch& v) {
            return "branch generation mismatch for " + b(v.branch_id) + ": expected " + d(v.expected) + ", actual " +
                   d(v.actual);
          },
          [](const BranchGenerationExhausted& v) {
            return "branch generation exhausted for " + b(v.branch_id) + ": " + d(v.generation);
          },
          [](const BranchHistoryUnavailable& v) {
            return "branch retained history unavailable for " + b(v.branch_id) + ": " + s(v.reason);
          },
          [](const InsufficientTimestampHistory& v) {
            return "branch timestamp history insufficient for " + b(v.branch_id) + ": " + s(v.reason);
          },
          [](const PinnedViewReleaseBlocked& v) {
            return "pinned view release blocked for " + b(v.branch_id) + ": " + s(v.reason);
          },
          [](const SourceHasUnflushedRows& v) { return "fork source " + b(v.branch_id) + " contains unflushed rows"; },
          [](const BranchStateMismatch& v) {
            return "branch state mismatch: expected " + b(v.expected) + ", actual " + b(v.actual);
          },
          [](const CapabilityMismatch& v) {
            // The view from display_name is converted to std::string first, as a string_view
            // cannot be joined to a std::string with +.
            return "storage capability mismatch for " + std::string(display_name(v.storage_mode)) + ": required " +
                   capability_list(v.required) + "; missing " + capability_list(v.missing);
          },
          [](const StoragePressureRejected& v) {
            // With severity Urgent and reason FrozenBacklog the middle of the text reads "commit
            // rejected by urgent storage pressure from frozen table backlog". The variant's own
            // reason follows after the colon.
            std::string out = "branch " + b(v.branch_id) + " commit rejected by " +
                              std::string(display_name(v.severity)) + " storage pressure from " +
                              std::string(display_name(v.pressure_reason)) + ": " + s(v.reason);
            // The hint comes from the flag set by whoever built the error; it is not worked out
            // from the severity.
            if (v.retryable) out += " (retryable after maintenance)";
            return out;
          },
          [](const StorageBudgetExceeded& v) {
            // Bytes and counts are printed in pairs. A block cache request of 10 bytes and 1
            // entry, with 95 bytes and 3 entries used and a limit of 100 bytes, reads "requested
            // 10 bytes/1 count, used 95 bytes/3 count, limit 100 bytes".
            std::string out = "storage budget exceeded for " + std::string(display_name(v.pool)) + ": requested " +
                              d(v.requested_bytes) + " bytes/" + d(v.requested_count) + " count, used " +
                              d(v.used_bytes) + " bytes/" + d(v.used_count) + " count, limit " + d(v.limit_bytes) +
                              " bytes";
            // Tests whether a count limit exists, not whether it is nonzero: a limit of 0 still
            // prints "/0 count", while an absent one leaves just the byte limit.
            if (v.limit_count) out += "/" + d(*v.limit_count) + " count";
            out += ": " + s(v.reason);
            return out;
          },
          [](const FlushPublicationOrphaned& v) {
            // Without an object the text closes up to "flush publication orphaned: " and the
            // reason, since at_object then returns an empty string.
            return "flush publication orphaned" + at_object(v.object) + ": " + s(v.reason);
          },
          [](const RewritePublicationUncertain& v) {
            // A rewrite can name several objects, so this uses the list form; the flush and
            // checkpoint variants name at most one.
            return "table rewrite publication uncertain" + at_objects(v.objects) + ": " + s(v.reason);
          },
          [](const RewritePublicationOrphaned& v) {
            return "table rewrite publication orphaned" + at_objects(v.objects) + ": " + s(v.reason);
          },
          [](const RewriteOutputRacedSweep& v) {
            // The object is mandatory in this variant, so it is printed directly and there is no
            // reason text to add.
            return "table rewrite output raced a table-object sweep: " + v.object.text();
          },
          [](const CheckpointSnapshotOrphaned& v) {
            return "checkpoint snapshot orphaned" + at_object(v.object) + ": " + s(v.reason);
          },
          [](const CloseTimeout& v) {
            return "close timed out during " + std::string(display_name(v.phase)) + ": " + s(v.reason);
          },
          [](const RecoveryVisibilityFailed& v) {
            return "recovery visibility failed at " + d(v.recovered_visible_version.value) + ": " + s(v.reason);
          },
          [](const LowerLayer& v) {
            // The reason is the fixed text chosen by the conversion, not the lower error's
            // message. A failed commit runtime thus reads "lifecycle lower layer commit-runtime
            // failed: commit runtime failed".
            return "lifecycle lower layer " + std::string(display_name(v.layer)) + " failed: " + s(v.reason);
          },
          [index](const auto& v) { return std::string(prefix_of(index)) + ": " + s(v.reason); },
      },
      variant());
}

std::string LifecycleError::debug_string() const {
  std::string out;
  std::visit(
      [&](const auto& v) {
        // The writer is local to the visitor, so it is destroyed before out is returned. Its name
        // hides the number formatter d used in message().
        DebugStruct d(out, variant_name());
        debug_fields(d, v);
      },
      variant());
  return out;
}

const StorageError* LifecycleError::source() const {
  // The explicit return type is needed: without it the branch returning nullptr would deduce a
  // different type from the other, and std::visit requires them to agree.
  return std::visit(
      [](const auto& v) -> const StorageError* {
        if constexpr (requires { v.source; }) {
          // The pointer is borrowed from the handle held in this error. Do not keep it beyond the
          // error's lifetime or across an assignment to it; take shared_source() for that.
          return v.source.get();
        } else {
          return nullptr;
        }
      },
      variant());
}

SharedError LifecycleError::shared_source() const {
  return std::visit(
      [](const auto& v) -> SharedError {
        if constexpr (requires { v.source; }) {
          // Returns a copy of the handle, so the lower error outlives this one for as long as the
          // caller keeps the copy.
          return v.source;
        } else {
          return nullptr;
        }
      },
      variant());
}

}  // namespace velmor::storage
