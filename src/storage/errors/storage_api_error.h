#pragma once
// StorageApiError: the only error the storage runtime handle hands back to
// the engine. A variant either names a condition the engine understands, or
// (LowerLayer) keeps the inner error whole as its shared source, naming the
// layer and carrying the inner error's own dotted code. Its code is
// "<class>.storage_api.<subject>"; the class is fixed per variant.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/branch_id.h"
#include "storage/errors/lifecycle_enums.h"
#include "storage/base/static_text.h"
#include "storage/base/storage_error.h"
#include "storage/base/variant_error.h"

namespace velmor::storage {

enum class StorageApiLayer : std::uint8_t {
  Backend = 0,
  Layout = 1,
  Format = 2,
  Service = 3,
  Table = 4,
  Branch = 5,
  Commit = 6,
  Lifecycle = 7,
};
std::string_view debug_name(StorageApiLayer layer);

// The display texts print the debug names.
std::string_view debug_name(PressureSeverity severity);
constexpr PressureSeverity pressure_severity_from(WriteAdmission admission) {
  return static_cast<PressureSeverity>(static_cast<std::uint8_t>(admission));
}

enum class StorageErrorClass : std::uint8_t {
  InvalidArgument = 0,
  FailedPrecondition = 1,
  NotFound = 2,
  AlreadyExists = 3,
  Conflict = 4,
  Unsupported = 5,
  HistoryUnavailable = 6,
  AmbiguousCommit = 7,
  ResourceExhausted = 8,
  Internal = 9,
};
// Where an optional class is stored as a byte, absent is this value.
inline constexpr std::uint8_t kNoStorageErrorClass = 0xff;
// "invalid_argument", "failed_precondition", ...
std::string_view class_name(StorageErrorClass cls);

class StorageApiError final : public StorageError {
 public:
  struct InvalidArgument {  // "invalid storage API argument {field}: {reason}"
    StaticText field{};
    StaticText reason{};
  };
  // "invalid storage API argument {field}: {reason} ({actual_bytes} bytes, limit {limit_bytes})"
  struct SizeLimitExceeded {
    StaticText field{};
    std::uint64_t actual_bytes = 0;
    std::uint64_t limit_bytes = 0;
    StaticText reason{};
  };
  struct UnsupportedCapability {  // "unsupported storage capability {capability}: {reason}"
    StaticText capability{};
    StaticText reason{};
  };
  struct InvalidRuntimeState {  // "invalid storage runtime state: {reason}"
    StaticText reason{};
  };
  struct WriterLockHeld {};  // "the database writer lock is held by another opener"
  struct BranchNotFound {    // "branch {branch_id} not found"
    BranchId branch_id{};
  };
  struct BranchAlreadyExists {  // "branch {branch_id} already exists"
    BranchId branch_id{};
  };
  struct BranchGenerationMismatch {  // "branch {branch_id} generation mismatch: expected {expected}, actual {actual}"
    BranchId branch_id{};
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
  };
  struct BranchHasDependentChildren {
    BranchId branch_id{};
  };
  struct Conflict {  // "branch {branch_id} commit conflict: {reason}"
    BranchId branch_id{};
    std::optional<std::uint8_t> storage_space{};
    std::optional<std::uint64_t> key_fingerprint{};
    std::optional<std::uint64_t> user_key_len{};
    StaticText reason{};
  };
  struct RetainedHistoryUnavailable {  // "branch {branch_id} retained history unavailable: {reason}"
    BranchId branch_id{};
    StaticText reason{};
  };
  struct TimestampHistoryUnavailable {  // "branch {branch_id} timestamp history unavailable: {reason}"
    BranchId branch_id{};
    StaticText reason{};
  };
  struct DurableUncertain {  // "storage durability is uncertain: {reason}"
    StaticText reason{};
    SharedError source{};
  };
  struct RecoveryDegraded {  // "storage recovery is degraded: {reason}"
    StaticText reason{};
    // What recovery found (the object and the check it failed), when known.
    SharedError source{};
  };
  struct MaintenanceRejected {  // "storage maintenance rejected: {reason}"
    StaticText reason{};
  };
  struct StoragePressure {
    BranchId branch_id{};
    PressureSeverity severity = PressureSeverity::None;
    PressureReason pressure_reason = PressureReason::None;
    StaticText reason{};
    bool retryable = false;
  };
  struct ResourceExhausted {
    StaticText resource{};
    std::uint64_t requested_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t limit_bytes = 0;
    StaticText reason{};
  };
  struct IncompatibleLayout {  // "incompatible storage layout: {reason}"
    StaticText reason{};
  };
  struct IncompatibleFormat {
    StaticText format{};
    std::uint32_t version = 0;
    std::uint32_t max_supported = 0;
  };
  struct LowerLayer {  // "storage lower layer {layer} failed: {reason}"
    StorageApiLayer layer = StorageApiLayer::Lifecycle;
    std::optional<StaticText> inner_code{};
    StaticText reason{};
    SharedError source{};
  };

  using Variant = std::variant<InvalidArgument, SizeLimitExceeded, UnsupportedCapability, InvalidRuntimeState,
                               WriterLockHeld, BranchNotFound, BranchAlreadyExists, BranchGenerationMismatch,
                               BranchHasDependentChildren, Conflict, RetainedHistoryUnavailable,
                               TimestampHistoryUnavailable, DurableUncertain, RecoveryDegraded, MaintenanceRejected,
                               StoragePressure, ResourceExhausted, IncompatibleLayout, IncompatibleFormat, LowerLayer>;
  static constexpr std::size_t kVariantCount = 20;
  VELMOR_STORAGE_ERROR_VARIANT_ACCESS(StorageApiError)

  // "<class>.storage_api.<subject>"
  std::string_view code() const;
  StorageErrorClass error_class() const;

  std::string message() const override;
  std::string debug_string() const override;
  const StorageError* source() const override;
};

// The display text; the same as error.message().
std::string storage_error_display(const StorageApiError& error);

void append_debug(std::string& out, const std::optional<StaticText>& text);

// A request refused because its `field` is not acceptable, for `reason`.
inline std::unexpected<StorageApiError> invalid_api_argument(StaticText field, StaticText reason) {
  return std::unexpected(StorageApiError{StorageApiError::InvalidArgument{field, reason}});
}

}  // namespace velmor::storage
