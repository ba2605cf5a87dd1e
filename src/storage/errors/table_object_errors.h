#pragma once
// TableObjectReadError: failures of reading an immutable table object.
// TableObjectStoreError: failures of the immutable table object store (naming,
// listing, inspecting, decoding and publishing table objects). Both write the
// text of a held source into their own.

#include <string>
#include <variant>

#include "storage/names/object_name.h"
#include "storage/errors/backend_error.h"
#include "storage/names/object_name_error.h"
#include "storage/base/static_text.h"
#include "storage/base/storage_error.h"
#include "storage/errors/storage_format_error.h"
#include "storage/errors/table_runtime_error.h"
#include "storage/base/variant_error.h"

namespace velmor::storage {

class TableObjectReadError final : public StorageError {
 public:
  struct UnsupportedCapability {  // "cannot read immutable table object {object}: backend lacks {capability}"
    ObjectName object;
    BackendCapability capability{};
  };
  struct Backend {  // "failed to read immutable table object {object}: {source}"
    ObjectName object;
    BackendError source;
  };
  struct Source {  // "immutable table object {object} source is invalid: {reason}"
    ObjectName object;
    StaticText reason{};
  };
  struct Table {  // "failed to open immutable table object {object}: {source}"
    ObjectName object;
    TableRuntimeError source;
  };
  struct FactMismatch {  // "immutable table object {object} decoded facts mismatch field {field}"
    ObjectName object;
    StaticText field{};
  };

  using Variant = std::variant<UnsupportedCapability, Backend, Source, Table, FactMismatch>;
  VELMOR_STORAGE_ERROR_VARIANT_ACCESS(TableObjectReadError)

  std::string message() const override;
  std::string debug_string() const override;
  const StorageError* source() const override;
};

using ImmutableTableObjectError = TableObjectReadError;

class TableObjectStoreError final : public StorageError {
 public:
  struct Layout {  // "failed to build table object name: {source}"
    ObjectNameError source;
  };
  struct List {  // "failed to list immutable table objects under {prefix}: {source}"
    ObjectPrefix prefix;
    BackendError source;
  };
  struct Metadata {  // "failed to read immutable table object metadata {object}: {source}"
    ObjectName object;
    BackendError source;
  };
  struct Decode {  // "failed to decode immutable table object {object}: {source}"
    ObjectName object;
    StorageFormatError source;
  };
  struct Publish {  // "failed to publish immutable table object {object}: {source}"
    ObjectName object;
    PublishError source;
  };
  struct InvalidPublishMetadata {  // "immutable table object {object} has invalid publish metadata {field}"
    ObjectName object;
    StaticText field{};
  };

  using Variant = std::variant<Layout, List, Metadata, Decode, Publish, InvalidPublishMetadata>;
  VELMOR_STORAGE_ERROR_VARIANT_ACCESS(TableObjectStoreError)

  std::string message() const override;
  std::string debug_string() const override;
  const StorageError* source() const override;
};

}  // namespace velmor::storage
