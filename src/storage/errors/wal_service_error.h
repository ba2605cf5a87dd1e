#pragma once
// WalServiceError: the error of the WAL service (open, segment creation,
// append, sync, repair, listing, reading, truncation, decoding). Lower errors
// are held by value; Layout, Backend, List, Publish and Format report theirs
// as source and also write its text into their own.

#include <cstdint>
#include <optional>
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

enum class WalOperation : std::uint8_t {
  Open = 0,
  CreateSegment = 1,
  Append = 2,
  Sync = 3,
  Repair = 4,
  List = 5,
  Read = 6,
  Flush = 7,
};
std::string_view debug_name(WalOperation op);
// "open WAL", "create WAL segment", "append WAL record", "sync WAL segment",
// "repair WAL segment", "list WAL segments", "read WAL segment", "flush WAL append buffer"
std::string_view display_name(WalOperation op);

class WalServiceError final : public StorageError {
 public:
  struct InvalidConfig {  // "invalid WAL config field {field}"
    StaticText field{};
  };
  struct UnsupportedCapability {  // "backend does not support WAL capability {capability}"
    BackendCapability capability{};
  };
  struct InvalidSegmentId {  // "WAL segment id {segment_id} is invalid"
    std::uint64_t segment_id = 0;
  };
  struct Layout {  // "failed to build WAL object name: {source}"
    ObjectNameError source;
  };
  struct Backend {  // "failed to {operation} at {object}: {source}"
    WalOperation operation{};
    ObjectName object;
    BackendError source;
  };
  struct List {  // "failed to list WAL segments: {source}"
    BackendError source;
  };
  struct Publish {  // "failed to {operation}: {source}"
    WalOperation operation{};
    PublishError source;
  };
  struct Format {  // "failed to {operation} bytes at {object}: {source}"
    WalOperation operation{};
    ObjectName object;
    StorageFormatError source;
    // Where in the object the failing bytes start, when the reader knows;
    // reported in the error's details, not in its text.
    std::optional<std::uint64_t> offset{};
  };
  struct DatabaseMismatch {  // "WAL segment {segment_id} at {object} belongs to a different database"
    ObjectName object;
    std::uint64_t segment_id = 0;
  };
  struct RecordTooLarge {  // "WAL record frame of {bytes} bytes exceeds segment size {segment_size}"
    std::uint64_t bytes = 0;
    std::uint64_t segment_size = 0;
  };
  struct SegmentIdOverflow {  // "WAL segment id overflow after {segment_id}"
    std::uint64_t segment_id = 0;
  };
  struct TruncationSegmentMismatch {
    std::uint64_t segment_id = 0;
    std::uint64_t active_segment_id = 0;
  };
  struct InvalidTruncation {
    std::uint64_t segment_id = 0;
    std::uint64_t valid_end_offset = 0;
    std::uint64_t object_size = 0;
  };
  struct RepairUncertain {
    std::uint64_t segment_id = 0;
  };
  struct UnexpectedAppendOffset {  // text writes actual before expected
    ObjectName object;
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
  };
  struct UnexpectedAppendLength {
    ObjectName object;
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
  };
  struct UnexpectedObjectSize {
    ObjectName object;
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
  };
  struct SegmentInventoryGap {
    std::uint64_t missing_segment = 0;
  };
  struct ActiveObjectLost {
    std::uint64_t segment_id = 0;
  };

  using Variant = std::variant<InvalidConfig, UnsupportedCapability, InvalidSegmentId, Layout, Backend, List, Publish,
                               Format, DatabaseMismatch, RecordTooLarge, SegmentIdOverflow, TruncationSegmentMismatch,
                               InvalidTruncation, RepairUncertain, UnexpectedAppendOffset, UnexpectedAppendLength,
                               UnexpectedObjectSize, SegmentInventoryGap, ActiveObjectLost>;
  VELMOR_STORAGE_ERROR_VARIANT_ACCESS(WalServiceError)

  std::string message() const override;
  std::string debug_string() const override;
  const StorageError* source() const override;
};

}  // namespace velmor::storage
