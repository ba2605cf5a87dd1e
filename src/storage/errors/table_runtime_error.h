#pragma once
// TableRuntimeError: what the immutable-table runtime reports while building,
// reading, caching and compacting tables. Keys appear in texts as a bounded
// hexadecimal preview.

#include <cstdint>
#include <string>
#include <variant>

#include "storage/base/static_text.h"
#include "storage/base/storage_error.h"
#include "storage/errors/storage_format_error.h"
#include "storage/base/variant_error.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

class TableRuntimeError final : public StorageError {
 public:
  struct OutputSinkFailed {};  // "compaction output sink refused an output"
  struct InvalidConfig {       // "table configuration field {field} is invalid: {reason}"
    StaticText field{};
    StaticText reason{};
  };
  struct InvalidRowOrder {  // "table rows are out of order: previous key {} sorts after current key {}"
    Bytes previous;
    Bytes current;
  };
  struct DuplicateInternalKey {  // "table row key {} is duplicated"
    Bytes key;
  };
  struct InvalidRange {  // "table range field {field} is invalid"
    StaticText field{};
  };
  struct BuildFormat {  // "failed to build immutable table bytes: {source}"
    StorageFormatError source;
  };
  struct DecodeFormat {  // "failed to decode immutable table bytes: {source}"
    StorageFormatError source;
  };
  struct SourceRead {  // "failed to read table source: {reason}"
    StaticText reason{};
    SharedError source{};
  };
  struct Cache {  // "table cache operation failed: {reason}"
    StaticText reason{};
  };
  struct CompactionPolicy {  // "table compaction policy failed: {reason}"
    StaticText reason{};
  };
  struct LazyMaterializationDenied {  // "lazy table full materialization denied: {reason}"
    StaticText reason{};
  };

  using Variant = std::variant<OutputSinkFailed, InvalidConfig, InvalidRowOrder, DuplicateInternalKey, InvalidRange,
                               BuildFormat, DecodeFormat, SourceRead, Cache, CompactionPolicy,
                               LazyMaterializationDenied>;
  VELMOR_STORAGE_ERROR_VARIANT_ACCESS(TableRuntimeError)

  std::string message() const override;
  std::string debug_string() const override;
  const StorageError* source() const override;
};

}  // namespace velmor::storage
