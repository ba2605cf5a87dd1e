#pragma once
// ManifestStoreError: failures of the manifest store (database, table,
// branch-catalog and pending-releases manifests).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "storage/names/object_name.h"
#include "storage/errors/backend_error.h"
#include "storage/names/object_name_error.h"
#include "storage/base/static_text.h"
#include "storage/base/storage_error.h"
#include "storage/errors/storage_format_error.h"
#include "storage/base/variant_error.h"

namespace velmor::storage {

enum class ManifestRole : std::uint8_t { Database = 0, Table = 1, BranchCatalog = 2, PendingReleases = 3 };
std::string_view debug_name(ManifestRole role);
// "database manifest", "table manifest", "branch catalog manifest", "pending releases manifest"
std::string_view display_name(ManifestRole role);

class ManifestStoreError final : public StorageError {
 public:
  struct Layout {  // "failed to build {role} object name: {source}"
    ManifestRole role{};
    ObjectNameError source;
  };
  struct Missing {  // "{role} object {object} is missing"
    ManifestRole role{};
    ObjectName object;
  };
  struct Read {  // "failed to read {role} object {object}: {source}"
    ManifestRole role{};
    ObjectName object;
    BackendError source;
  };
  struct List {  // "failed to list {role} objects under {prefix}: {source}"
    ManifestRole role{};
    ObjectPrefix prefix;
    BackendError source;
  };
  struct Decode {  // "failed to decode {role} {object}: {source}"
    ManifestRole role{};
    ObjectName object;
    StorageFormatError source;
  };
  struct Encode {  // "failed to encode {role} {object}: {source}"
    ManifestRole role{};
    ObjectName object;
    StorageFormatError source;
  };
  struct Publish {  // "failed to publish {role}: {source}"
    ManifestRole role{};
    PublishError source;
  };
  struct Delete {  // "failed to delete {role}: {source}"
    ManifestRole role{};
    DeleteError source;
  };
  struct InvalidPublishMetadata {  // "{role} object {object} has invalid publish metadata {field}"
    ManifestRole role{};
    ObjectName object;
    StaticText field{};
  };
  struct CodecMismatch {  // "database manifest {object} codec mismatch: expected {expected}, found {actual}"
    ObjectName object;
    std::string expected{};
    std::string actual{};
  };
  struct InvalidRecoveryFact {  // "{role} object {object} has invalid recovery fact {field}"
    ManifestRole role{};
    ObjectName object;
    StaticText field{};
  };

  using Variant = std::variant<Layout, Missing, Read, List, Decode, Encode, Publish, Delete, InvalidPublishMetadata,
                               CodecMismatch, InvalidRecoveryFact>;
  VELMOR_STORAGE_ERROR_VARIANT_ACCESS(ManifestStoreError)

  std::string message() const override;
  std::string debug_string() const override;
  const StorageError* source() const override;
};

// The database manifest service reports with the same error.
using DatabaseManifestServiceError = ManifestStoreError;
using ManifestServiceError = ManifestStoreError;

}  // namespace velmor::storage
