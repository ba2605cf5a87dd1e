/*
 * Renders the errors of the branch runtime as text and exposes their underlying cause.
 * BranchRuntimeError holds one alternative of a variant, and message(), debug_string() and
 * source() each dispatch on it with std::visit. An InvalidCompaction carries a RowPruningError,
 * which looks up its own wording in two tables indexed by its kind and hands the result back to
 * the enclosing message. Apart from Generic, whose text is supplied by the creator, pruning
 * reasons have fixed wording.
 */
#include "storage/errors/branch_runtime_error.h"

#include <array>

#include "storage/base/debug_writer.h"
#include "storage/base/overloaded.h"
#include "storage/errors/display_text.h"

namespace velmor::storage {

VELMOR_STORAGE_ERROR_SPECIAL_MEMBERS(BranchRuntimeError)
namespace {

using display_text::s;

// Indexed by the value of RowPruningError::Kind. Those values follow from declaration order, so
// inserting a kind in the middle shifts all later ones, and both tables must change at the same
// position. For example, TombstoneResurrectionRisk is 15 and picks entry 15 here and in
// kPruningTexts.
constexpr std::array<std::string_view, RowPruningError::kKindCount> kPruningNames = {
    "Generic",
    "StaleCandidate",
    "ProofMissing",
    "ProofStale",
    "ProofBranchMismatch",
    "ProofUnsafeRecoveryHealth",
    "ProofVisibleVersionBelowState",
    "RetainedFloorAboveVisible",
    "TimestampFloorWithoutCoverage",
    "PinnedViewBelowFloor",
    "InheritedLayerUnknown",
    "InheritedLayerUnsafe",
    "SharedTableSafetyUnknown",
    "TombstoneElisionMissing",
    "TombstoneElisionNotBottommost",
    "TombstoneResurrectionRisk",
    "TtlElisionMissing",
    "TtlElisionNotBottommost",
    "TtlCutoffExceedsTimestampFloor",
    "ProofEpochInvalid",
    "ProofFingerprintInvalid",
    "TableManifestCoverageBeyondFloor",
    "RetainedTimestampFloorMissing",
    "CandidateMissingLevel",
    "CandidateMissingTable",
};

// Slot 0 belongs to Generic and is not read, because message() answers that kind from its stored
// text first. It must stay all the same, or each later kind would pick up its neighbour's
// sentence.
constexpr std::array<std::string_view, RowPruningError::kKindCount> kPruningTexts = {
    "",
    "compaction candidate superseded by concurrent maintenance",
    "branch compaction pruning requires an explicit retention proof",
    "row pruning proof is stale",
    "row pruning proof branch must match branch state",
    "row pruning recovery health epoch must be nonzero",
    "row pruning proof visible version must not be below branch state",
    "row pruning retained version floor must not exceed visible version",
    "row pruning timestamp floor requires retained timestamp coverage",
    "row pruning proof is blocked by pinned read history",
    "row pruning inherited-layer safety is unknown",
    "row pruning proof cannot ignore inherited layers",
    "row pruning cross-branch shared-table safety is unknown",
    "row pruning tombstone elision requires bottommost proof",
    "row pruning tombstone elision requires bottommost compaction",
    "row pruning tombstone elision would resurrect an older value",
    "row pruning expired rows require TTL proof",
    "row pruning expired rows require bottommost compaction",
    "row pruning TTL cutoff must not exceed retained timestamp floor",
    "row pruning proof epoch must be nonzero",
    "row pruning branch state fingerprint must be nonzero",
    "row pruning table manifest coverage must include retained floor",
    "row pruning requires a retained timestamp floor",
    "row pruning candidate references missing level",
    "row pruning candidate references missing table",
};

}  // namespace

std::string_view debug_name(TimestampHistorySource source) {
  // There is no default label, so a compiler that checks enum switches can point out a source that
  // was added without a name.
  switch (source) {
    case TimestampHistorySource::OwnState: return "OwnState";
    case TimestampHistorySource::InheritedState: return "InheritedState";
    case TimestampHistorySource::Combined: return "Combined";
  }
  // Reached only by a value outside the declared enumerators.
  return "OwnState";
}

std::string_view debug_name(RowPruningError::Kind kind) { return kPruningNames[static_cast<std::size_t>(kind)]; }

std::string RowPruningError::message() const {
  // Generic has to be tested before the table lookup, since its wording lives in text_ and not in
  // kPruningTexts.
  if (kind_ == Kind::Generic) return std::string(text_.view());
  return std::string(kPruningTexts[static_cast<std::size_t>(kind_)]);
}

// Generic is printed together with its text, while any other kind prints as its bare name:
// ProofStale gives "ProofStale" here and "row pruning proof is stale" from message().
std::string RowPruningError::debug_string() const {
  std::string out;
  if (kind_ == Kind::Generic) {
    append_debug_tuple(out, "Generic", text_);
  } else {
    out += debug_name(kind_);
  }
  return out;
}

// There is no catch-all handler, so a new alternative in the variant does not compile until it
// gets its own wording. std::visit also requires the handlers to share one return type, here
// std::string. For Publish the text holds the reason alone; the nested error is reached through
// source() or debug_string().
std::string BranchRuntimeError::message() const {
  return std::visit(
      Overloaded{
          [](const InvalidConfig& v) {
            return "branch runtime configuration field " + s(v.field) + " is invalid: " + s(v.reason);
          },
          [](const InvalidBranchState& v) { return "branch state is invalid: " + s(v.reason); },
          [](const BranchNotFound& v) { return "branch " + v.branch_id.to_string() + " was not found"; },
          [](const BranchAlreadyExists& v) { return "branch " + v.branch_id.to_string() + " already exists"; },
          [](const InvalidBranchRow& v) { return "branch row is invalid: " + s(v.reason); },
          [](const InvalidReadBound& v) { return "branch read bound is invalid: " + s(v.reason); },
          [](const InsufficientTimestampHistory& v) {
            std::string out = "branch " + v.branch_id.to_string() +
                              " has insufficient timestamp history for requested timestamp " +
                              v.requested_timestamp.debug_string();
            // Without an earliest timestamp this clause is dropped and the text runs on as "...
            // requested timestamp T from Combined". With one it reads "... requested timestamp T;
            // earliest available timestamp is E from Combined".
            if (v.earliest_available_timestamp) {
              out += "; earliest available timestamp is " + v.earliest_available_timestamp->debug_string();
            }
            out += " from ";
            // The history source appears under its debug name, so even this message shows
            // "OwnState" or "InheritedState".
            out += debug_name(v.source);
            return out;
          },
          [](const InvalidInheritedLayer& v) { return "inherited branch layer is invalid: " + s(v.reason); },
          [](const InvalidReachability& v) { return "branch reachability facts are invalid: " + s(v.reason); },
          [](const InvalidCompaction& v) { return "branch compaction request is invalid: " + v.reason.message(); },
          [](const InvalidSnapshotInstall& v) {
            return "branch snapshot install request is invalid: " + s(v.reason);
          },
          [](const TableRuntime& v) { return "table runtime operation failed: " + v.source.message(); },
          [](const Publish& v) { return "branch table publication failed: " + s(v.reason); },
      },
      variant());
}

std::string BranchRuntimeError::debug_string() const {
  std::string out;
  // The handlers return nothing and append to `out`, which they capture by reference. As in
  // message(), each alternative needs its own handler.
  std::visit(
      Overloaded{
          [&](const InvalidConfig& v) { DebugStruct(out, "InvalidConfig").field("field", v.field).field("reason", v.reason); },
          [&](const InvalidBranchState& v) { DebugStruct(out, "InvalidBranchState").field("reason", v.reason); },
          [&](const BranchNotFound& v) { DebugStruct(out, "BranchNotFound").field("branch_id", v.branch_id); },
          [&](const BranchAlreadyExists& v) { DebugStruct(out, "BranchAlreadyExists").field("branch_id", v.branch_id); },
          [&](const InvalidBranchRow& v) { DebugStruct(out, "InvalidBranchRow").field("reason", v.reason); },
          [&](const InvalidReadBound& v) { DebugStruct(out, "InvalidReadBound").field("reason", v.reason); },
          [&](const InsufficientTimestampHistory& v) {
            DebugStruct(out, "InsufficientTimestampHistory")
                .field("branch_id", v.branch_id)
                .field("requested_timestamp", v.requested_timestamp)
                .field("earliest_available_timestamp", v.earliest_available_timestamp)
                .field("source", v.source);
          },
          [&](const InvalidInheritedLayer& v) { DebugStruct(out, "InvalidInheritedLayer").field("reason", v.reason); },
          [&](const InvalidReachability& v) { DebugStruct(out, "InvalidReachability").field("reason", v.reason); },
          [&](const InvalidCompaction& v) {
            // Written by hand around the reason's own debug_string(), giving for example
            // "InvalidCompaction { reason: ProofStale }".
            out += "InvalidCompaction { reason: ";
            out += v.reason.debug_string();
            out += " }";
          },
          [&](const InvalidSnapshotInstall& v) { DebugStruct(out, "InvalidSnapshotInstall").field("reason", v.reason); },
          [&](const TableRuntime& v) { DebugStruct(out, "TableRuntime").field("source", v.source); },
          [&](const Publish& v) { DebugStruct(out, "Publish").field("reason", v.reason).field("source", v.source); },
      },
      variant());
  return out;
}

// The pointer is borrowed: for TableRuntime it points into this error's own variant, so it must
// not outlive the error or be used after a reassignment. Publish may yield null when no source was
// attached. InvalidCompaction has no source because RowPruningError is not a StorageError. The
// handlers spell out their return type since the pointers would otherwise differ in type. A new
// alternative that wraps an error falls into the catch-all and reports null unless it gets a
// handler here.
const StorageError* BranchRuntimeError::source() const {
  return std::visit(Overloaded{
                        [](const TableRuntime& v) -> const StorageError* { return &v.source; },
                        [](const Publish& v) -> const StorageError* { return v.source.get(); },
                        [](const auto&) -> const StorageError* { return nullptr; },
                    },
                    variant());
}

}  // namespace velmor::storage
