/*
 * Gives a StorageApiError its dotted code, its error class, its display sentence, its debug dump
 * and the link to its inner error. Code and class come from constant tables indexed by the
 * position of the held alternative, while both texts come from a std::visit over that same
 * variant. Adding or moving an alternative therefore touches the tables as well as the visitors,
 * and the compiler only catches a gap in the visitors. LowerLayer is the one alternative whose
 * code depends on its contents, since code() picks it by layer. The methods are const and keep no
 * state between calls.
 */
#include "storage/errors/storage_api_error.h"

#include <array>

#include "storage/base/debug_writer.h"
#include "storage/base/overloaded.h"
#include "storage/errors/display_text.h"

namespace velmor::storage {

VELMOR_STORAGE_ERROR_SPECIAL_MEMBERS(StorageApiError)
namespace {

using A = StorageApiError;

// Pairs the dotted code with its class. The two must agree: the text before the first dot is what
// class_name() gives for cls, as with not_found.storage_api.branch and NotFound.
struct CodeEntry {
  // Empty only in LowerLayer's row, because code() answers for that variant before it reaches this
  // table.
  std::string_view code;
  // Read for LowerLayer as well, so its row must hold a real class even though its code is empty.
  StorageErrorClass cls;
};

// Row n belongs to alternative n of StorageApiError::Variant. BranchNotFound is the sixth
// alternative, so index() is 5 and row 5 supplies not_found.storage_api.branch. An extra row does
// not compile, but a short table is filled up with empty codes and class value 0, InvalidArgument,
// and swapped rows compile without notice. The first two rows are equal: SizeLimitExceeded shares
// code and class with InvalidArgument, so callers tell them apart by the variant, not by the code.
constexpr std::array<CodeEntry, A::kVariantCount> kApiCodes = {{
    {"invalid_argument.storage_api.argument", StorageErrorClass::InvalidArgument},
    {"invalid_argument.storage_api.argument", StorageErrorClass::InvalidArgument},
    {"unsupported.storage_api.capability", StorageErrorClass::Unsupported},
    {"failed_precondition.storage_api.state", StorageErrorClass::FailedPrecondition},
    {"failed_precondition.storage_api.writer_lock", StorageErrorClass::FailedPrecondition},
    {"not_found.storage_api.branch", StorageErrorClass::NotFound},
    {"already_exists.storage_api.branch", StorageErrorClass::AlreadyExists},
    {"failed_precondition.storage_api.branch_generation", StorageErrorClass::FailedPrecondition},
    {"failed_precondition.storage_api.branch_dependent_children", StorageErrorClass::FailedPrecondition},
    {"conflict.storage_api.conflict", StorageErrorClass::Conflict},
    {"history_unavailable.storage_api.retained", StorageErrorClass::HistoryUnavailable},
    {"history_unavailable.storage_api.timestamp", StorageErrorClass::HistoryUnavailable},
    {"ambiguous_commit.storage_api.durable_uncertain", StorageErrorClass::AmbiguousCommit},
    {"failed_precondition.storage_api.recovery_degraded", StorageErrorClass::FailedPrecondition},
    {"failed_precondition.storage_api.maintenance", StorageErrorClass::FailedPrecondition},
    {"failed_precondition.storage_api.storage_pressure", StorageErrorClass::FailedPrecondition},
    {"resource_exhausted.storage_api.memory_budget", StorageErrorClass::ResourceExhausted},
    {"failed_precondition.storage_api.incompatible_layout", StorageErrorClass::FailedPrecondition},
    {"failed_precondition.storage_api.incompatible_format", StorageErrorClass::FailedPrecondition},
    {"", StorageErrorClass::Internal},
}};

// Indexed by the numeric value of StorageApiLayer, 0 to 7, so the order must follow the enum.
constexpr std::array<std::string_view, 8> kLayerNames = {"Backend", "Layout", "Format", "Service",
                                                         "Table",   "Branch", "Commit", "Lifecycle"};
// Same index as kLayerNames. A LowerLayer with layer Table has value 4 and gets
// internal.storage_api.table; a new layer needs an entry in both arrays.
constexpr std::array<std::string_view, 8> kApiLowerLayerCodes = {
    "internal.storage_api.backend", "internal.storage_api.layout", "internal.storage_api.format",
    "internal.storage_api.service", "internal.storage_api.table",  "internal.storage_api.branch",
    "internal.storage_api.commit",  "internal.storage_api.lifecycle"};
constexpr std::array<std::string_view, 4> kSeverityNames = {"None", "Background", "Urgent", "Blocking"};
// Follows the numbering of StorageErrorClass, not the order of kApiCodes: Unsupported is 5 here,
// although its row there is 2.
constexpr std::array<std::string_view, 10> kClassNames = {
    "invalid_argument", "failed_precondition", "not_found",        "already_exists",     "conflict",
    "unsupported",      "history_unavailable", "ambiguous_commit", "resource_exhausted", "internal"};

using display_text::s;
using display_text::d;
using display_text::b;

}  // namespace

// The value is used as an index without a range check, so it must be one of the declared layers.
// The view refers to a string literal and stays valid for the whole run.
std::string_view debug_name(StorageApiLayer layer) { return kLayerNames[static_cast<std::size_t>(layer)]; }
// Accepts values 0 to 3. pressure_severity_from() casts a WriteAdmission by its number, so the two
// enums have to keep matching numbers for the name to be right.
std::string_view debug_name(PressureSeverity severity) { return kSeverityNames[static_cast<std::size_t>(severity)]; }
std::string_view class_name(StorageErrorClass cls) { return kClassNames[static_cast<std::size_t>(cls)]; }

// Writes an optional text so that absent and empty stay distinct: no value gives None, while a
// present value is quoted inside Some(...). LowerLayer's inner_code has this type.
void append_debug(std::string& out, const std::optional<StaticText>& text) {
  if (!text) {
    out += "None";
    return;
  }
  out += "Some(";
  append_quoted_debug(out, text->view());
  out += ')';
}

// Returns a view of a literal, so the result may outlive the error object.
std::string_view StorageApiError::code() const {
  // LowerLayer must be handled first, since its row in kApiCodes has no code. The layer chosen
  // here says where the failure arose; the inner error's own code stays in inner_code.
  if (const auto* lower = get_if<LowerLayer>()) return kApiLowerLayerCodes[static_cast<std::size_t>(lower->layer)];
  return kApiCodes[index()].code;
}

// Needs no special case for LowerLayer: whatever the layer, its row gives Internal, which matches
// the internal prefix of the per-layer codes.
StorageErrorClass StorageApiError::error_class() const { return kApiCodes[index()].cls; }

std::string StorageApiError::message() const {
  // std::visit needs the same return type from every lambda, here std::string. That is why the
  // WriterLockHeld text, which joins nothing, is wrapped explicitly. There is no catch-all lambda,
  // so an alternative without a text fails to compile.
  return std::visit(
      Overloaded{
          [](const InvalidArgument& v) { return "invalid storage API argument " + s(v.field) + ": " + s(v.reason); },
          [](const SizeLimitExceeded& v) {
            // Starts exactly like the InvalidArgument text and then adds the sizes, for example
            // "(300 bytes, limit 255)".
            return "invalid storage API argument " + s(v.field) + ": " + s(v.reason) + " (" + d(v.actual_bytes) +
                   " bytes, limit " + d(v.limit_bytes) + ")";
          },
          [](const UnsupportedCapability& v) {
            return "unsupported storage capability " + s(v.capability) + ": " + s(v.reason);
          },
          [](const InvalidRuntimeState& v) { return "invalid storage runtime state: " + s(v.reason); },
          [](const WriterLockHeld&) { return std::string("the database writer lock is held by another opener"); },
          [](const BranchNotFound& v) { return "branch " + b(v.branch_id) + " not found"; },
          [](const BranchAlreadyExists& v) { return "branch " + b(v.branch_id) + " already exists"; },
          [](const BranchGenerationMismatch& v) {
            return "branch " + b(v.branch_id) + " generation mismatch: expected " + d(v.expected) + ", actual " +
                   d(v.actual);
          },
          [](const BranchHasDependentChildren& v) {
            return "branch " + b(v.branch_id) + " is the source of a live fork whose recovery depends on it";
          },
          [](const Conflict& v) { return "branch " + b(v.branch_id) + " commit conflict: " + s(v.reason); },
          [](const RetainedHistoryUnavailable& v) {
            return "branch " + b(v.branch_id) + " retained history unavailable: " + s(v.reason);
          },
          [](const TimestampHistoryUnavailable& v) {
            return "branch " + b(v.branch_id) + " timestamp history unavailable: " + s(v.reason);
          },
          [](const DurableUncertain& v) { return "storage durability is uncertain: " + s(v.reason); },
          [](const RecoveryDegraded& v) { return "storage recovery is degraded: " + s(v.reason); },
          [](const MaintenanceRejected& v) { return "storage maintenance rejected: " + s(v.reason); },
          [](const StoragePressure& v) {
            // debug_name() returns a string_view, which cannot be joined to a std::string with +
            // before C++26, hence the conversions. Severity value 2 reads as "Urgent storage
            // pressure from".
            std::string out = "branch " + b(v.branch_id) + " commit rejected by " +
                              std::string(debug_name(v.severity)) + " storage pressure from " +
                              std::string(debug_name(v.pressure_reason)) + ": " + s(v.reason);
            // The hint is added only when the flag is set; otherwise the sentence ends with the
            // reason.
            if (v.retryable) out += " (retryable after maintenance)";
            return out;
          },
          [](const ResourceExhausted& v) {
            return "storage resource " + s(v.resource) + " exhausted: " + s(v.reason) + " (requested " +
                   d(v.requested_bytes) + " bytes, used " + d(v.used_bytes) + ", limit " + d(v.limit_bytes) + ")";
          },
          [](const IncompatibleLayout& v) { return "incompatible storage layout: " + s(v.reason); },
          [](const IncompatibleFormat& v) {
            // The wording assumes that version is above max_supported, as with version 5 in a
            // build that reads up to 4. The numbers are not compared here, so whoever builds the
            // error must ensure it.
            return "this database was written by a newer version of Velmor (" + s(v.format) + " format " +
                   d(v.version) + "; this build reads up to " + d(v.max_supported) + ")";
          },
          [](const LowerLayer& v) {
            // Prints the layer and the reason but not the inner error's text; a caller who wants
            // that follows source().
            return "storage lower layer " + std::string(debug_name(v.layer)) + " failed: " + s(v.reason);
          },
      },
      variant());
}

std::string storage_error_display(const StorageApiError& error) { return error.message(); }

std::string StorageApiError::debug_string() const {
  std::string out;
  // Each lambda appends to out and returns nothing, which gives the visit its common void type.
  // Struct and field names are spelled by hand, so renaming a member does not change the dump
  // unless the string is edited too.
  std::visit(
      Overloaded{
          [&](const InvalidArgument& v) { DebugStruct(out, "InvalidArgument").field("field", v.field).field("reason", v.reason); },
          [&](const SizeLimitExceeded& v) {
            DebugStruct(out, "SizeLimitExceeded")
                .field("field", v.field)
                .field("actual_bytes", v.actual_bytes)
                .field("limit_bytes", v.limit_bytes)
                .field("reason", v.reason);
          },
          [&](const UnsupportedCapability& v) {
            DebugStruct(out, "UnsupportedCapability").field("capability", v.capability).field("reason", v.reason);
          },
          [&](const InvalidRuntimeState& v) { DebugStruct(out, "InvalidRuntimeState").field("reason", v.reason); },
          [&](const WriterLockHeld&) { out += "WriterLockHeld"; },
          [&](const BranchNotFound& v) { DebugStruct(out, "BranchNotFound").field("branch_id", v.branch_id); },
          [&](const BranchAlreadyExists& v) { DebugStruct(out, "BranchAlreadyExists").field("branch_id", v.branch_id); },
          [&](const BranchGenerationMismatch& v) {
            DebugStruct(out, "BranchGenerationMismatch")
                .field("branch_id", v.branch_id)
                .field("expected", v.expected)
                .field("actual", v.actual);
          },
          [&](const BranchHasDependentChildren& v) {
            DebugStruct(out, "BranchHasDependentChildren").field("branch_id", v.branch_id);
          },
          [&](const Conflict& v) {
            // The storage space, key fingerprint and key length appear only here; message() leaves
            // them out. They are optional, so a conflict may be reported without them.
            DebugStruct(out, "Conflict")
                .field("branch_id", v.branch_id)
                .field("storage_space", v.storage_space)
                .field("key_fingerprint", v.key_fingerprint)
                .field("user_key_len", v.user_key_len)
                .field("reason", v.reason);
          },
          [&](const RetainedHistoryUnavailable& v) {
            DebugStruct(out, "RetainedHistoryUnavailable").field("branch_id", v.branch_id).field("reason", v.reason);
          },
          [&](const TimestampHistoryUnavailable& v) {
            DebugStruct(out, "TimestampHistoryUnavailable").field("branch_id", v.branch_id).field("reason", v.reason);
          },
          [&](const DurableUncertain& v) {
            DebugStruct(out, "DurableUncertain").field("reason", v.reason).field("source", v.source);
          },
          [&](const RecoveryDegraded& v) { DebugStruct(out, "RecoveryDegraded").field("reason", v.reason); },
          [&](const MaintenanceRejected& v) { DebugStruct(out, "MaintenanceRejected").field("reason", v.reason); },
          [&](const StoragePressure& v) {
            DebugStruct(out, "StoragePressure")
                .field("branch_id", v.branch_id)
                .field("severity", v.severity)
                .field("pressure_reason", v.pressure_reason)
                .field("reason", v.reason)
                .field("retryable", v.retryable);
          },
          [&](const ResourceExhausted& v) {
            DebugStruct(out, "ResourceExhausted")
                .field("resource", v.resource)
                .field("requested_bytes", v.requested_bytes)
                .field("used_bytes", v.used_bytes)
                .field("limit_bytes", v.limit_bytes)
                .field("reason", v.reason);
          },
          [&](const IncompatibleLayout& v) { DebugStruct(out, "IncompatibleLayout").field("reason", v.reason); },
          [&](const IncompatibleFormat& v) {
            DebugStruct(out, "IncompatibleFormat")
                .field("format", v.format)
                .field("version", v.version)
                .field("max_supported", v.max_supported);
          },
          [&](const LowerLayer& v) {
            // Carries inner_code next to the layer, so the dump keeps the precise inner code where
            // code() reports only the layer's general one.
            DebugStruct(out, "LowerLayer")
                .field("layer", v.layer)
                .field("inner_code", v.inner_code)
                .field("reason", v.reason)
                .field("source", v.source);
          },
      },
      variant());
  return out;
}

// Covers the three alternatives that hold a SharedError. At most one get_if matches, so the order
// of the tests does not matter. A new alternative with a source must be added by hand, because the
// final return would otherwise hide it without a compile error. The pointer is borrowed: the
// caller must not delete it or use it after the last owner of the inner error is gone.
const StorageError* StorageApiError::source() const {
  if (const auto* v = get_if<DurableUncertain>()) return v->source.get();
  if (const auto* v = get_if<LowerLayer>()) return v->source.get();
  if (const auto* v = get_if<RecoveryDegraded>()) return v->source.get();
  return nullptr;
}

}  // namespace velmor::storage
