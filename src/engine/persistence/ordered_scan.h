#pragma once
// Ordered scans over keys that carry a length-prefixed text component right
// after a fixed prefix P: P | u16 length | text | rest. Because the length
// comes first, plain key order sorts by length before text ("b" before "aa").
// These scans return rows in the byte order of the text instead: they keep
// one bucket per component length found under P, read each bucket in key
// order, and merge the buckets by the text of their front rows.
//
// Every storage read of one call uses the request's read point, so the merged
// result is consistent with it. Deleted rows never appear.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error/engine_error.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// Component lengths are discovered from 1 to this many bytes.
inline constexpr std::size_t kOrderedScanMaxComponentBytes = 1024;

struct OrderedScan {
  AsOfPoint at;
  storage::Bytes prefix;         // P
  EngineStorage& storage;
  std::string_view error_code;   // data-loss code for a key without a well-formed component
  BranchId branch;
  EngineStorageSpace space = EngineStorageSpace::KvRows;
};

// One bucket: every key of one component length.
struct ScanBucket {
  storage::Bytes next_start;  // inclusive
  storage::Bytes end;         // exclusive
  std::deque<EngineRow> queue;
  bool exhausted = false;
};

// Rows whose component is strictly greater than `cursor` and, with a text
// prefix, starts with it; at most `limit` rows, in component order (rows of
// one component in key order).
std::expected<std::vector<EngineRow>, EngineError> scan_ordered_rows(const OrderedScan& request,
                                                                     std::optional<std::string_view> cursor,
                                                                     std::optional<std::string_view> text_prefix,
                                                                     std::uint64_t limit);

// The first row of each distinct component, in component order, at most
// `limit` components; with `after_cursor` the cursor's own component is
// skipped, without it included.
std::expected<std::vector<std::pair<std::string, EngineRow>>, EngineError> scan_ordered_page(
    const OrderedScan& request, std::optional<std::string_view> cursor, bool after_cursor, std::uint64_t limit);

// Building blocks, exposed for the scans above and their tests.
std::expected<std::vector<ScanBucket>, EngineError> open_scan_buckets(const OrderedScan& request,
                                                                      std::optional<std::string_view> cursor,
                                                                      bool inclusive,
                                                                      std::optional<std::string_view> text_prefix);
std::expected<std::optional<std::size_t>, EngineError> next_ordered_row(const OrderedScan& request,
                                                                        std::vector<ScanBucket>& buckets,
                                                                        std::uint64_t remaining);
// The text component of a key under the request's prefix.
std::expected<std::string_view, EngineError> ordered_scan_component(const OrderedScan& request,
                                                                    storage::BytesView key);

}  // namespace velmor::engine
