#pragma once
// QuarantineError: failures of the quarantine service (copying unreachable
// objects into the quarantine family, the quarantine inventory, its
// reconciliation and purge). Lower errors are held inline.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/branch_id.h"
#include "storage/names/object_name.h"
#include "storage/errors/backend_error.h"
#include "storage/names/object_name_error.h"
#include "storage/base/static_text.h"
#include "storage/base/storage_error.h"
#include "storage/errors/storage_format_error.h"
#include "storage/base/variant_error.h"
#include "storage/ids/database_id.h"

namespace velmor::storage {

// The verdict of the quarantine safety gate.
enum class QuarantineGate : std::uint8_t { Safe = 0, Referenced = 1, UnsafeRecovery = 2, ProofIncomplete = 3 };
std::string_view debug_name(QuarantineGate gate);
// "safe", "referenced", "unsafe recovery", "proof incomplete"
std::string_view display_name(QuarantineGate gate);

class QuarantineError final : public StorageError {
 public:
  struct UnsupportedCapability {  // "backend does not support {capability}"
    BackendCapability capability{};
  };
  struct Layout {  // "failed to build quarantine object name: {source}"
    ObjectNameError source;
  };
  struct Missing {  // "required object {object} is missing"
    ObjectName object;
  };
  struct Read {  // "failed to read object {object}: {source}"
    ObjectName object;
    BackendError source;
  };
  struct Decode {  // "failed to decode quarantine inventory {object}: {source}"
    ObjectName object;
    StorageFormatError source;
  };
  struct Encode {  // "failed to encode quarantine inventory {object}: {source}"
    ObjectName object;
    StorageFormatError source;
  };
  struct Publish {  // "failed to publish quarantine inventory {object}: {source}"
    ObjectName object;
    PublishError source;
  };
  struct InvalidPublishMetadata {  // "quarantine inventory {object} has invalid publish metadata {field}"
    ObjectName object;
    StaticText field{};
  };
  struct DatabaseMismatch {  // "quarantine inventory {object} database mismatch: expected {}, found {}"
    ObjectName object;
    DatabaseId expected{};
    DatabaseId actual{};
  };
  struct BranchMismatch {  // "quarantine inventory {object} branch mismatch: expected {}, found {}"
    ObjectName object;
    BranchId expected{};
    BranchId actual{};
  };
  struct CodecMismatch {  // "quarantine inventory {object} codec mismatch: expected {}, found {}"
    ObjectName object;
    std::string expected{};
    std::string actual{};
  };
  struct InvalidRequest {  // "quarantine request field {field} is invalid"
    StaticText field{};
  };
  struct UnsafeGate {  // "quarantine request is blocked by {gate}"
    QuarantineGate gate{};
  };
  struct Metadata {  // "failed to read metadata for object {object}: {source}"
    ObjectName object;
    BackendError source;
  };
  struct BackendState {  // "object {object} metadata size mismatch: expected {expected_size}, found {actual_size}"
    ObjectName object;
    std::uint64_t expected_size = 0;
    std::uint64_t actual_size = 0;
  };
  // "quarantine inventory entry {object_id} for {source_object} disagrees with {quarantine_object}: {reason}"
  struct InventoryMismatch {
    std::string object_id{};
    ObjectName quarantine_object;
    ObjectName source_object;
    StaticText reason{};
  };
  struct InventoryTokenMismatch {  // "quarantine inventory {inventory_object} advanced past the purge proof token"
    ObjectName inventory_object;
  };

  using Variant = std::variant<UnsupportedCapability, Layout, Missing, Read, Decode, Encode, Publish,
                               InvalidPublishMetadata, DatabaseMismatch, BranchMismatch, CodecMismatch, InvalidRequest,
                               UnsafeGate, Metadata, BackendState, InventoryMismatch, InventoryTokenMismatch>;
  VELMOR_STORAGE_ERROR_VARIANT_ACCESS(QuarantineError)

  std::string message() const override;
  std::string debug_string() const override;
  const StorageError* source() const override;
};

}  // namespace velmor::storage
