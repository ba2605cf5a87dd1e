#pragma once
// Small stateless routines under the read path and the table readers.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "storage/errors/table_runtime_error.h"
#include "storage/keys/physical_key.h"
#include "storage/table/mutable_table.h"

namespace velmor::storage {

// Lookup key: the physical key followed by NOT(max_version) big-endian, or by
// eight 0x00 bytes (the newest possible version) when there is no version.
PointLookupRequest new_point_lookup_request(const PhysicalKey& key, std::optional<std::uint64_t> max_version,
                                            std::optional<std::uint64_t> max_timestamp);
PointLookupRequest point_lookup_request_from_physical(BytesView physical_key, std::optional<std::uint64_t> max_version,
                                                      std::optional<std::uint64_t> max_timestamp);

// Neighbours must be strictly ascending by InternalKey: an equal pair is
// DuplicateInternalKey, a descending pair InvalidRowOrder.
std::expected<void, TableRuntimeError> check_rows_strictly_ordered(std::span<const KeyedRow> rows);

// Every version of the physical key in a sorted row slice, newest first.
std::vector<KeyedRow> table_key_versions(std::span<const KeyedRow> rows, BytesView physical_key);

}  // namespace velmor::storage
