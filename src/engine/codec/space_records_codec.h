#pragma once
// The per-branch space catalog rows (frame in control_payload.h):
//   space index     "velmor.engine.space-index"     u16 count, then names, strictly ascending
//   space record    "velmor.engine.space-record"    name, optional deleting byte (0/1)
//   reserved space  "velmor.engine.reserved-space"  name "_system_", user-managed flag 0
// Names in the index and the records obey the space rule; "_system_" is never
// listed (the rule refuses a leading underscore) and only has the reserved row.

#include <expected>
#include <string>
#include <vector>

#include "engine/error/engine_error.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

inline constexpr std::size_t kMaxSpaceIndexEntries = 65535;

struct SpaceRecord {
  std::string name;
  bool deleting = false;  // a deletion of the space is in progress

  friend bool operator==(const SpaceRecord&, const SpaceRecord&) = default;
};

// Writes the names in the order given (callers sort and de-duplicate);
// 65536 names or more fail with "invalid_argument.engine.space_catalog".
std::expected<storage::Bytes, EngineError> encode_space_index(const std::vector<std::string>& names);
std::expected<std::vector<std::string>, EngineError> decode_space_index(storage::BytesView value);

// The record without a deleting byte.
storage::Bytes encode_space_record(std::string_view name);
// The record with the deleting byte 0x01: a deletion in progress.
storage::Bytes encode_deleting_space_record(std::string_view name);
std::expected<SpaceRecord, EngineError> decode_space_record(storage::BytesView value);

// The fixed 41-byte value of the reserved "_system_" space.
storage::Bytes encode_reserved_space_record();
std::expected<void, EngineError> decode_reserved_space_record(storage::BytesView value);

}  // namespace velmor::engine
