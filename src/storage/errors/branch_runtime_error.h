#pragma once
// BranchRuntimeError: what a branch's in-memory runtime reports (state, rows,
// read bounds, timestamp history, inherited layers, reachability, compaction
// requests, snapshot installs, table publication). RowPruningError says why a
// compaction that prunes rows is refused; it only travels inside
// BranchRuntimeError::InvalidCompaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/branch_id.h"
#include "storage/base/static_text.h"
#include "storage/base/storage_error.h"
#include "storage/errors/table_runtime_error.h"
#include "storage/base/variant_error.h"
#include "storage/ids/timestamp.h"

namespace velmor::storage {

enum class TimestampHistorySource : std::uint8_t { OwnState = 0, InheritedState = 1, Combined = 2 };
std::string_view debug_name(TimestampHistorySource source);

class RowPruningError {
 public:
  enum class Kind : std::uint8_t {
    Generic = 0,
    StaleCandidate,
    ProofMissing,
    ProofStale,
    ProofBranchMismatch,
    ProofUnsafeRecoveryHealth,
    ProofVisibleVersionBelowState,
    RetainedFloorAboveVisible,
    TimestampFloorWithoutCoverage,
    PinnedViewBelowFloor,
    InheritedLayerUnknown,
    InheritedLayerUnsafe,
    SharedTableSafetyUnknown,
    TombstoneElisionMissing,
    TombstoneElisionNotBottommost,
    TombstoneResurrectionRisk,
    TtlElisionMissing,
    TtlElisionNotBottommost,
    TtlCutoffExceedsTimestampFloor,
    ProofEpochInvalid,
    ProofFingerprintInvalid,
    TableManifestCoverageBeyondFloor,
    RetainedTimestampFloorMissing,
    CandidateMissingLevel,
    CandidateMissingTable,
  };
  static constexpr int kKindCount = 25;

  // Any kind but Generic.
  constexpr explicit RowPruningError(Kind kind) : kind_(kind) {}
  // Generic(text): displays the text unchanged.
  static constexpr RowPruningError generic(StaticText text) {
    RowPruningError e(Kind::Generic);
    e.text_ = text;
    return e;
  }

  Kind kind() const { return kind_; }
  StaticText generic_text() const { return text_; }

  std::string message() const;
  std::string debug_string() const;
  bool operator==(const RowPruningError&) const = default;

 private:
  Kind kind_;
  StaticText text_{};
};
std::string_view debug_name(RowPruningError::Kind kind);

class BranchRuntimeError final : public StorageError {
 public:
  struct InvalidConfig {  // "branch runtime configuration field {field} is invalid: {reason}"
    StaticText field{};
    StaticText reason{};
  };
  struct InvalidBranchState {  // "branch state is invalid: {reason}"
    StaticText reason{};
  };
  struct BranchNotFound {  // "branch {branch_id} was not found"
    BranchId branch_id{};
  };
  struct BranchAlreadyExists {  // "branch {branch_id} already exists"
    BranchId branch_id{};
  };
  struct InvalidBranchRow {  // "branch row is invalid: {reason}"
    StaticText reason{};
  };
  struct InvalidReadBound {  // "branch read bound is invalid: {reason}"
    StaticText reason{};
  };
  struct InsufficientTimestampHistory {
    BranchId branch_id{};
    Timestamp requested_timestamp{};
    std::optional<Timestamp> earliest_available_timestamp{};
    TimestampHistorySource source = TimestampHistorySource::OwnState;
  };
  struct InvalidInheritedLayer {  // "inherited branch layer is invalid: {reason}"
    StaticText reason{};
  };
  struct InvalidReachability {  // "branch reachability facts are invalid: {reason}"
    StaticText reason{};
  };
  struct InvalidCompaction {  // "branch compaction request is invalid: {reason}"
    RowPruningError reason;
  };
  struct InvalidSnapshotInstall {  // "branch snapshot install request is invalid: {reason}"
    StaticText reason{};
  };
  struct TableRuntime {  // "table runtime operation failed: {source}"
    TableRuntimeError source;
  };
  struct Publish {  // "branch table publication failed: {reason}"
    StaticText reason{};
    SharedError source{};
  };

  using Variant = std::variant<InvalidConfig, InvalidBranchState, BranchNotFound, BranchAlreadyExists,
                               InvalidBranchRow, InvalidReadBound, InsufficientTimestampHistory,
                               InvalidInheritedLayer, InvalidReachability, InvalidCompaction,
                               InvalidSnapshotInstall, TableRuntime, Publish>;
  VELMOR_STORAGE_ERROR_VARIANT_ACCESS(BranchRuntimeError)

  std::string message() const override;
  std::string debug_string() const override;
  const StorageError* source() const override;
};

// The errors of a branch state or an inherited layer that breaks the rules
// the runtime keeps, for `reason`.
inline std::unexpected<BranchRuntimeError> invalid_branch_state(StaticText reason) {
  return std::unexpected(BranchRuntimeError{BranchRuntimeError::InvalidBranchState{reason}});
}
inline std::unexpected<BranchRuntimeError> invalid_inherited_layer(StaticText reason) {
  return std::unexpected(BranchRuntimeError{BranchRuntimeError::InvalidInheritedLayer{reason}});
}

}  // namespace velmor::storage
