// kv lists, paged lists, range scans, counts and samples over the 'k' rows of
// one space. Results grow with the rows actually found: no limit, however
// large, reserves room in advance.

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/control/database.h"
#include "core/saturating.h"
#include "engine/data/branch_resolution.h"
#include "engine/data/kv/kv_rows.h"
#include "engine/data/kv/kv_service.h"
#include "engine/persistence/row_key_decoding.h"
#include "engine/persistence/scan_bounds.h"

namespace velmor::engine {

namespace {

// In `page_at` this value means "no limit", and it is the one limit to which 1 cannot be added.
constexpr std::uint64_t kNoKeyLimit = std::numeric_limits<std::uint64_t>::max();


// Unsigned byte order, a proper prefix first.
bool key_before(storage::BytesView a, storage::BytesView b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The size test must come first, or `std::equal` would read past the end of a key shorter than the
// prefix.
bool key_has_prefix(storage::BytesView key, storage::BytesView prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Without a prefix, the key covers the whole kv family of the space.
RowKey prefix_key(const DataScope& scope, std::optional<storage::BytesView> prefix) {
  return prefix ? kv_row_key(scope.space, *prefix) : kv_family_prefix(scope.space);
}

// Every row under the prefix key at the read point, deletion markers included.
std::expected<std::vector<EngineRow>, EngineError> scan_all_under(const DataScope& scope, const BranchRecord& branch,
                                                                  RowKey prefix, AsOfPoint at) {
  return scan_prefix_rows(scope.database.storage(), branch.storage_branch_id, EngineStorageSpace::KvRows,
                          std::move(prefix), at, std::nullopt, std::nullopt);
}

// Reads everything under the prefix in one scan and keeps the live keys. One key that fails to
// decode fails the whole list, so no partial result is returned.
std::expected<std::vector<storage::Bytes>, EngineError> list_at(const DataScope& scope,
                                                                std::optional<storage::BytesView> prefix,
                                                                AsOfPoint at) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto rows = scan_all_under(scope, *branch, prefix_key(scope, prefix), at);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<storage::Bytes> keys;
  for (const EngineRow& row : *rows) {
    if (row.is_tombstone) continue;
    auto key = decode_kv_row_key(scope.space, row.key);
    if (!key) return std::unexpected(std::move(key.error()));
    keys.push_back(std::move(*key));
  }
  return keys;
}

// Asks for one key more than the page holds, to learn whether another page follows. With keys a to
// e and limit 2 it fetches a, b, c, returns a, b and sets the cursor to b; the next call starts
// after b and returns c, d.
std::expected<KvKeyPage, EngineError> page_at(const DataScope& scope, std::optional<storage::BytesView> prefix,
                                              std::optional<storage::BytesView> cursor, std::uint64_t limit,
                                              AsOfPoint at) {
  // Returning here also keeps `back()` below from being called on an empty list.
  if (limit == 0) return KvKeyPage{};
  // At the maximum, limit + 1 would wrap to 0 and fetch nothing.
  const std::uint64_t fetch = limit == kNoKeyLimit ? kNoKeyLimit : limit + 1;
  auto keys = kv_list_page_rows(scope, prefix, cursor, fetch, at);
  if (!keys) return std::unexpected(std::move(keys.error()));
  KvKeyPage page;
  if (keys->size() > limit) {
    keys->resize(static_cast<std::size_t>(limit));
    page.has_more = true;
    // The cursor is the last key returned, not the extra one, which therefore opens the next page.
    // It must be taken before `keys` is moved away.
    page.next_cursor = keys->back();
  }
  page.keys = std::move(*keys);
  return page;
}

}  // namespace

std::expected<std::vector<storage::Bytes>, EngineError> kv_list(const DataScope& scope,
                                                                std::optional<storage::BytesView> prefix) {
  return list_at(scope, prefix, AsOfPoint::latest());
}

std::expected<std::vector<storage::Bytes>, EngineError> kv_list_as_of(const DataScope& scope,
                                                                      std::optional<storage::BytesView> prefix,
                                                                      std::uint64_t as_of) {
  return list_at(scope, prefix, AsOfPoint::at_timestamp(as_of));
}

// Collects up to `count` live keys in rounds, since tombstones and skipped rows use up part of
// each scan's allowance. A round starts just past the last row of the one before, until the page
// is full, a scan comes back short or the range is used up.
std::expected<std::vector<storage::Bytes>, EngineError> kv_list_page_rows(const DataScope& scope,
                                                                          std::optional<storage::BytesView> prefix,
                                                                          std::optional<storage::BytesView> cursor,
                                                                          std::uint64_t count, AsOfPoint at) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));

  const RowKey lower_bound = prefix_key(scope, prefix);
  const storage::Bytes upper = key_prefix_successor(lower_bound);
  RowKey start = lower_bound;
  if (cursor) {
    RowKey cursor_key = kv_row_key(scope.space, *cursor);
    // A cursor that sorts before the prefix range must not widen it: with prefix "m" and cursor
    // "c" the scan still starts at "m".
    if (!key_before(cursor_key, lower_bound)) start = std::move(cursor_key);
  }

  std::vector<storage::Bytes> keys;
  // A count of 0 skips the loop, so nothing is scanned, though an unresolved branch is still
  // reported.
  bool full = count == 0;
  while (!full && key_before(start, upper)) {
    // The extra row makes up for the cursor's own row, which the inclusive start brings back. For
    // count 3 and cursor b, asking for 4 gives b, c, d, e, and dropping b still fills the page.
    // The subtraction cannot underflow because the loop ends once `count` keys are held; the
    // saturating add covers the maximum count.
    const std::uint64_t ask = saturating_add(count - keys.size(), 1);
    auto rows = scan_range_rows(scope.database.storage(), branch->storage_branch_id, EngineStorageSpace::KvRows,
                                start, upper, at, ask);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) break;
    for (const EngineRow& row : *rows) {
      if (row.is_tombstone) continue;
      auto key = decode_kv_row_key(scope.space, row.key);
      if (!key) return std::unexpected(std::move(key.error()));
      // The cursor is exclusive.
      if (cursor && !key_before(*cursor, *key)) continue;
      // The range bounds apply to encoded row keys, so the prefix is tested again on the decoded
      // key.
      if (prefix && !key_has_prefix(*key, *prefix)) continue;
      keys.push_back(std::move(*key));
      if (keys.size() >= count) {
        full = true;
        break;
      }
    }
    // A short answer means the range is exhausted.
    if (rows->size() < ask) break;
    // Continues from the last row scanned, whether it was kept or not, so a round made up entirely
    // of tombstones still moves forward.
    start = key_successor(rows->back().key);
  }
  return keys;
}

std::expected<KvKeyPage, EngineError> kv_list_page(const DataScope& scope, std::optional<storage::BytesView> prefix,
                                                   std::optional<storage::BytesView> cursor, std::uint64_t limit) {
  return page_at(scope, prefix, cursor, limit, AsOfPoint::latest());
}

std::expected<KvKeyPage, EngineError> kv_list_page_as_of(const DataScope& scope,
                                                         std::optional<storage::BytesView> prefix,
                                                         std::optional<storage::BytesView> cursor,
                                                         std::uint64_t limit, std::uint64_t as_of) {
  return page_at(scope, prefix, cursor, limit, AsOfPoint::at_timestamp(as_of));
}

std::expected<std::vector<KvRow>, EngineError> kv_scan(const DataScope& scope,
                                                       std::optional<storage::BytesView> start,
                                                       std::optional<std::uint64_t> limit) {
  return kv_scan_rows(scope, start, std::nullopt, limit);
}

// Collects the visited pages into owned rows. The bytes must be copied inside the callback,
// because the views point into a buffer that is reused for the next page.
std::expected<std::vector<KvRow>, EngineError> kv_scan_rows(const DataScope& scope,
                                                            std::optional<storage::BytesView> start,
                                                            std::optional<storage::BytesView> end,
                                                            std::optional<std::uint64_t> limit) {
  std::vector<KvRow> out;
  auto visited = kv_scan_visit(scope, start, end, limit.value_or(std::numeric_limits<std::uint64_t>::max()),
                               [&](std::span<const KvRowView> page) {
                                 out.reserve(out.size() + page.size());
                                 for (const KvRowView& row : page) {
                                   out.push_back(KvRow{storage::Bytes(row.key.begin(), row.key.end()),
                                                       storage::Bytes(row.value.begin(), row.value.end()),
                                                       row.version, row.timestamp});
                                 }
                                 // Never asks to stop, as `kv_scan_visit` enforces the limit
                                 // itself.
                                 return true;
                               });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return out;
}

// Hands live rows to `visit` in pages and returns how many were handed over, including the page on
// which `visit` answered false to stop. On an error, pages already visited stay visited, and rows
// still waiting in the buffer are dropped.
std::expected<std::uint64_t, EngineError> kv_scan_visit(const DataScope& scope,
                                                        std::optional<storage::BytesView> start,
                                                        std::optional<storage::BytesView> end, std::uint64_t limit,
                                                        FunctionRef<bool(std::span<const KvRowView>)> visit) {
  // Answers before the branch is resolved, so a limit of 0 never reports a branch error.
  if (limit == 0) return 0;
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  const RowKey family = kv_family_prefix(scope.space);
  RowKey lower = start ? kv_row_key(scope.space, *start) : family;
  const RowKey upper = end ? kv_row_key(scope.space, *end) : key_prefix_successor(family);
  // An empty or reversed range, such as start "m" with end "c", is a result of 0 and not an error.
  if (!key_before(lower, upper)) return 0;

  // One scan from one read point. A page's keys and values are copied into
  // one buffer, so the views handed over stay put until the page is visited.
  struct Spot {
    // Offsets are stored instead of pointers because the buffer may reallocate while the page is
    // still growing. The value follows its key directly: key "ab" with value "xyz" at offset 10
    // occupies 10-11 and 12-14, and the next key starts at 15.
    std::size_t key_at = 0;
    std::size_t key_size = 0;
    std::size_t value_size = 0;
    std::uint64_t version = 0;
    std::uint64_t timestamp = 0;
  };
  std::vector<Spot> spots;
  storage::Bytes buffer;
  std::vector<KvRowView> views;
  std::uint64_t visited = 0;
  bool go_on = true;
  // Builds the views only now that the buffer has stopped growing. The buffer and spots are
  // cleared together, since offsets must count from the start of the current page.
  auto hand_over = [&] {
    if (spots.empty()) return;
    views.clear();
    for (const Spot& s : spots) {
      const storage::BytesView key(buffer.data() + s.key_at, s.key_size);
      const storage::BytesView value(buffer.data() + s.key_at + s.key_size, s.value_size);
      views.push_back(KvRowView{key, value, s.version, s.timestamp});
    }
    go_on = visit(views);
    visited += spots.size();
    spots.clear();
    buffer.clear();
  };
  // The scan callback can only return a bool, so an error is parked here and the scan is stopped.
  std::optional<EngineError> failure;
  auto scanned = visit_range_rows(
      scope.database.storage(), branch->storage_branch_id, EngineStorageSpace::KvRows, std::move(lower), upper,
      AsOfPoint::latest(), std::nullopt, [&](const EngineRowView& row) {
        // Deleted rows are passed over without counting towards the limit or the page.
        if (row.is_tombstone) return true;
        auto key = strip_row_key_prefix(scope.space, row.key, RowFamily::KvPair, kKvKeyCode,
                                        "stored KV row key is not valid for the selected product space");
        if (!key) {
          failure = std::move(key.error());
          return false;
        }
        if (key->empty()) {
          failure = EngineError::new_error("invalid_argument.engine.kv_key", "KV key must not be empty");
          return false;
        }
        if (!row.value) {
          failure = EngineError::new_error(kKvValueCode, "stored KV row is missing a value");
          return false;
        }
        // Must come before the two inserts, because the current buffer size is where this key will
        // begin.
        spots.push_back(Spot{buffer.size(), key->size(), row.value->size(), row.commit_version, row.timestamp});
        buffer.insert(buffer.end(), key->begin(), key->end());
        buffer.insert(buffer.end(), row.value->begin(), row.value->end());
        // Checked before the page size, so the page that reaches the limit is left for the final
        // `hand_over`. If a page held 2 rows, a limit of 5 would give pages of 2, 2 and 1.
        if (visited + spots.size() >= limit) return false;
        if (spots.size() >= kKvScanPageRows) hand_over();
        return go_on;
      });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (failure) return std::unexpected(std::move(*failure));
  // Delivers the last page, which the limit or the end of the range cut short; it does nothing
  // when no rows are waiting.
  if (go_on) hand_over();
  return visited;
}

// Counting is left to the storage call, so no key or value is decoded here, unlike in `kv_sample`.
std::expected<std::uint64_t, EngineError> kv_count_rows(const DataScope& scope,
                                                        std::optional<storage::BytesView> prefix, AsOfPoint at) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  return count_live_prefix_rows(scope.database.storage(), branch->storage_branch_id, EngineStorageSpace::KvRows,
                                prefix_key(scope, prefix), at);
}

std::expected<std::uint64_t, EngineError> kv_count(const DataScope& scope, std::optional<storage::BytesView> prefix) {
  return kv_count_rows(scope, prefix, AsOfPoint::latest());
}

std::expected<std::uint64_t, EngineError> kv_count_as_of(const DataScope& scope,
                                                         std::optional<storage::BytesView> prefix,
                                                         std::uint64_t as_of) {
  return kv_count_rows(scope, prefix, AsOfPoint::at_timestamp(as_of));
}

// Loads and decodes every live row under the prefix before choosing, so the cost follows the size
// of the prefix and not `count`.
std::expected<KvSample, EngineError> kv_sample(const DataScope& scope, std::optional<storage::BytesView> prefix,
                                               std::uint64_t count) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto rows = scan_all_under(scope, *branch, prefix_key(scope, prefix), AsOfPoint::latest());
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::vector<KvRow> live;
  for (const EngineRow& row : *rows) {
    if (row.is_tombstone) continue;
    auto decoded = decode_kv_row(scope.space, row);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    live.push_back(std::move(*decoded));
  }

  KvSample sample;
  const std::uint64_t total = live.size();
  // Reports all live rows under the prefix, even when `count` is 0 and no rows are returned.
  sample.total_count = total;
  if (count == 0 || total == 0) return sample;
  // Beyond this point `count` is below `total`, which the index formula below relies on.
  if (count >= total) {
    sample.rows = std::move(live);
    return sample;
  }
  // An even spread that always starts with the first key; the product is
  // taken in 128 bits so no count can overflow it.
  sample.rows.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    // For total 10 and count 4 the indexes are 0, 2, 5 and 7. As total / count is above 1, each
    // index is greater than the last, so no row is moved from twice, and the largest stays below
    // `total`.
    const auto index = static_cast<std::size_t>(static_cast<unsigned __int128>(i) * total / count);
    sample.rows.push_back(std::move(live[index]));
  }
  return sample;
}

}  // namespace velmor::engine
