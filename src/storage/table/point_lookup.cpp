/*
 * Builds the keys that point lookups seek with, and checks and reads row slices sorted by
 * InternalKey. Both request builders append the same 8-byte suffix, so a lookup seeks alike from
 * encoded bytes or from a PhysicalKey. table_key_versions relies on the order that
 * check_rows_strictly_ordered tests, but does not run that check.
 */
#include "storage/table/point_lookup.h"

#include <algorithm>

#include "storage/keys/byte_order.h"

namespace velmor::storage {

PointLookupRequest point_lookup_request_from_physical(BytesView physical_key, std::optional<std::uint64_t> max_version,
                                                      std::optional<std::uint64_t> max_timestamp) {
  PointLookupRequest request;
  request.max_version = max_version;
  request.max_timestamp = max_timestamp;
  request.lookup_key.reserve(physical_key.size() + 8);
  request.lookup_key.assign(physical_key.begin(), physical_key.end());
  // ~version makes newer versions sort first: a maximum of 5 ends in 0xFA and version 6 in 0xF9,
  // so a seek to this key passes over version 6 and lands on 5 or older.
  append_u64_be(request.lookup_key, max_version ? ~*max_version : 0);
  return request;
}

PointLookupRequest new_point_lookup_request(const PhysicalKey& key, std::optional<std::uint64_t> max_version,
                                            std::optional<std::uint64_t> max_timestamp) {
  PointLookupRequest request;
  request.max_version = max_version;
  request.max_timestamp = max_timestamp;
  request.lookup_key = encode_physical_key(key);  // sized for the suffix
  append_u64_be(request.lookup_key, max_version ? ~*max_version : 0);
  return request;
}

std::expected<void, TableRuntimeError> check_rows_strictly_ordered(std::span<const KeyedRow> rows) {
  // An empty or one-row slice passes.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const int c = compare_bytes(rows[i - 1].internal_key, rows[i].internal_key);
    if (c == 0) {
      return std::unexpected(TableRuntimeError{TableRuntimeError::DuplicateInternalKey{.key = rows[i].internal_key}});
    }
    if (c > 0) {
      return std::unexpected(TableRuntimeError{TableRuntimeError::InvalidRowOrder{
          .previous = rows[i - 1].internal_key, .current = rows[i].internal_key}});
    }
  }
  return {};
}

std::vector<KeyedRow> table_key_versions(std::span<const KeyedRow> rows, BytesView physical_key) {
  Bytes seek(physical_key.begin(), physical_key.end());
  // Zeros are the lowest suffix, so the search lands on the newest version, whatever its number.
  append_u64_be(seek, 0);
  auto it = std::lower_bound(rows.begin(), rows.end(), seek,
                             [](const KeyedRow& r, const Bytes& k) { return bytes_less(r.internal_key, k); });
  std::vector<KeyedRow> out;
  for (; it != rows.end() && bytes_start_with(it->internal_key, physical_key); ++it) out.push_back(*it);
  return out;
}

}  // namespace velmor::storage
