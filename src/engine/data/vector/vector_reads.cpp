// Vector reads: point and batch reads, existence, scans, samples, counts, key
// pages and the retained history of one key. Results grow with the rows
// found; no count or limit reserves room in advance.

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/codec/vector_records.h"
#include "engine/control/database.h"
#include "engine/data/vector/collection_embeddings.h"
#include "engine/data/vector/vector_rows.h"
#include "engine/data/vector/vector_service.h"
#include "engine/persistence/row_key_decoding.h"
#include "engine/persistence/scan_bounds.h"

namespace velmor::engine {

namespace {

// Stands for "no limit" in list_vector_keys, which must not add one to it: the sum would wrap to
// 0.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
// Bounds on the rows scan_vector_rows asks for at once. A small limit still asks for 64, so a few
// deleted rows in the way do not each cost another scan; a huge one never asks for more than 4096.
constexpr std::uint64_t kMinScanPage = 64;
constexpr std::uint64_t kMaxScanPage = 4096;

// Strict order: equal keys give false, so a range whose start has reached its exclusive end counts
// as empty and ends the scan loops.
bool key_before(storage::BytesView a, storage::BytesView b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Compares characters as unsigned bytes. Where plain char is signed, comparing it directly would
// put a UTF-8 byte such as 0xC3 before 'a' (0x61) and disagree with byte order.
bool text_before(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// The branch, with the collection required at `at`.
std::expected<BranchRecord, EngineError> read_target(const VectorDataScope& scope, std::string_view collection,
                                                     AsOfPoint at) {
  auto branch = resolve_vector_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  // The collection is checked at the same point as the rows are read, so a read of the past
  // depends on whether the collection existed then, not on whether it exists now.
  auto required = require_vector_collection(scope, *branch, collection, at);
  if (!required) return std::unexpected(std::move(required.error()));
  return std::move(*branch);
}

std::expected<std::optional<VectorEntry>, EngineError> read_one(const VectorDataScope& scope,
                                                                const BranchRecord& branch,
                                                                std::string_view collection, std::string_view key,
                                                                AsOfPoint at) {
  auto row = read_point_row(scope.database.storage(), vector_storage_row(branch, scope.space, collection, key), at);
  if (!row) return std::unexpected(std::move(row.error()));
  // A key never written and a deleted key give the same answer, an empty optional and no error.
  // The tombstone test must come before decoding, which reports a row without a value as data
  // loss.
  if (!*row || (*row)->is_tombstone) return std::optional<VectorEntry>{};
  auto entry = read_vector_entry(collection, key, **row);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::optional<VectorEntry>(std::move(*entry));
}

// Live entries from `start` to `end` (exclusive) at the head, page by page,
// until `limit` are found.
std::expected<std::vector<VectorEntry>, EngineError> scan_vector_rows(const VectorDataScope& scope,
                                                                      const BranchRecord& branch,
                                                                      std::string_view collection,
                                                                      storage::Bytes start, const storage::Bytes& end,
                                                                      std::uint64_t limit) {
  std::vector<VectorEntry> entries;
  std::optional<EngineError> failure;
  storage::Bytes last;
  while (entries.size() < limit && key_before(start, end)) {
    // The page follows what is still missing. With a limit of 100 and 90 entries found, 10 are
    // missing and 64 rows are asked for; the callback stops the visit once the limit is met, so
    // the larger page cannot overfill the result.
    const std::uint64_t page = std::clamp<std::uint64_t>(limit - entries.size(), kMinScanPage, kMaxScanPage);
    // Each row is decoded where the scan hands it over, not copied first.
    auto visited = visit_range_rows(scope.database.storage(), branch.storage_branch_id, EngineStorageSpace::VectorRows,
                                    start, end, AsOfPoint::latest(), page, [&](const EngineRowView& row) {
                                      // Recorded before the tombstone test, so a page holding
                                      // nothing but deleted rows still moves `start` forward.
                                      // Otherwise the next round would read the same page again
                                      // without end. The key is copied because it is needed after
                                      // the visit is over.
                                      last.assign(row.key.begin(), row.key.end());
                                      if (row.is_tombstone) return true;
                                      auto entry = decode_vector_row_view(scope.space, collection, row);
                                      if (!entry) {
                                        // The callback can only answer whether to go on, so a
                                        // decoding error is kept here, the visit is stopped, and
                                        // the error is returned after it.
                                        failure = std::move(entry.error());
                                        return false;
                                      }
                                      entries.push_back(std::move(*entry));
                                      return entries.size() < limit;
                                    });
    if (!visited) return std::unexpected(std::move(visited.error()));
    if (failure) return std::unexpected(std::move(*failure));
    // A count below the page means that the range ran out or that the callback stopped at the
    // limit; either way nothing is left to fetch.
    if (*visited < page) break;
    // `start` is inclusive, so the next page begins just after the last row seen, deleted or not.
    start = key_successor(last);
  }
  return entries;
}

}  // namespace

// A missing collection is an error, while a missing or deleted key in an existing collection is an
// empty optional.
std::expected<std::optional<VectorEntry>, EngineError> get_vector(const VectorDataScope& scope,
                                                                  std::string_view collection, std::string_view key,
                                                                  AsOfPoint at) {
  auto branch = read_target(scope, collection, at);
  if (!branch) return std::unexpected(std::move(branch.error()));
  return read_one(scope, *branch, collection, key, at);
}

// The branch and collection are resolved once for the whole batch. The answer has one element per
// key in the order given, a repeated key is read again for each occurrence, and the first failing
// read discards everything read so far.
std::expected<std::vector<std::optional<VectorEntry>>, EngineError> get_vectors(
    const VectorDataScope& scope, std::string_view collection, const std::vector<std::string>& keys) {
  auto branch = read_target(scope, collection, AsOfPoint::latest());
  if (!branch) return std::unexpected(std::move(branch.error()));
  std::vector<std::optional<VectorEntry>> entries;
  entries.reserve(keys.size());
  for (const std::string& key : keys) {
    auto entry = read_one(scope, *branch, collection, key, AsOfPoint::latest());
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<std::vector<bool>, EngineError> vectors_exist(const VectorDataScope& scope, std::string_view collection,
                                                            const std::vector<std::string>& keys) {
  auto branch = read_target(scope, collection, AsOfPoint::latest());
  if (!branch) return std::unexpected(std::move(branch.error()));
  std::vector<bool> flags;
  flags.reserve(keys.size());
  for (const std::string& key : keys) {
    // Only the row's presence is looked at; its record is not decoded. A live row with an
    // undecodable record therefore counts as existing here, whereas vector_key_exists, which goes
    // through get_vector, returns the decoding error.
    auto row = read_point_row(scope.database.storage(), vector_storage_row(*branch, scope.space, collection, key),
                              AsOfPoint::latest());
    if (!row) return std::unexpected(std::move(row.error()));
    flags.push_back(*row && !(*row)->is_tombstone);
  }
  return flags;
}

std::expected<bool, EngineError> vector_key_exists(const VectorDataScope& scope, std::string_view collection,
                                                   std::string_view key) {
  auto entry = get_vector(scope, collection, key, AsOfPoint::latest());
  if (!entry) return std::unexpected(std::move(entry.error()));
  return entry->has_value();
}

std::expected<std::vector<VectorEntry>, EngineError> scan_vectors(const VectorDataScope& scope,
                                                                  std::string_view collection,
                                                                  std::optional<std::string_view> start,
                                                                  std::optional<std::uint64_t> limit) {
  auto branch = read_target(scope, collection, AsOfPoint::latest());
  if (!branch) return std::unexpected(std::move(branch.error()));
  // Tested after read_target, so a limit of 0 on a missing collection is still an error and not an
  // empty list.
  if (limit && *limit == 0) return std::vector<VectorEntry>{};
  const RowKey prefix = vector_rows_prefix(scope.space, collection);
  const storage::Bytes end = key_prefix_successor(prefix);
  // `start` need not be a stored key: it only sets the inclusive lower bound, and the scan begins
  // with the first row at or after it.
  RowKey first = start ? vector_row_key(scope.space, collection, *start) : prefix;
  if (!key_before(first, end)) return std::vector<VectorEntry>{};
  // With a limit the rows are read in pages that stop early; without one, the scan below fetches
  // the whole range at once and then drops the tombstones.
  if (limit) return scan_vector_rows(scope, *branch, collection, std::move(first), end, *limit);

  auto rows = scan_range_rows(scope.database.storage(), branch->storage_branch_id, EngineStorageSpace::VectorRows,
                              std::move(first), end, AsOfPoint::latest(), std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<VectorEntry> entries;
  for (const EngineRow& row : *rows) {
    if (row.is_tombstone) continue;
    auto entry = decode_vector_row(scope.space, collection, row);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<bool, EngineError> visit_current_vectors(const VectorDataScope& scope, std::string_view collection,
                                                       std::string_view prefix,
                                                       FunctionRef<bool(const StoredVectorView&)> visit) {
  // Does the steps of read_target itself because it needs the collection record that read_target
  // discards: the configured dimension is passed on to the visit of the rows.
  auto branch = resolve_vector_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto required = require_vector_collection(scope, *branch, collection, AsOfPoint::latest());
  if (!required) return std::unexpected(std::move(required.error()));
  return visit_current_collection_rows(scope, *branch, collection, required->config.dimension, prefix, visit);
}

std::expected<VectorSample, EngineError> sample_vectors(const VectorDataScope& scope, std::string_view collection,
                                                        std::uint64_t count) {
  // Reads and decodes the whole collection whatever `count` is, because both the total and the
  // spread positions depend on the number of live entries.
  auto all = scan_vectors(scope, collection, std::nullopt, std::nullopt);
  if (!all) return std::unexpected(std::move(all.error()));
  VectorSample sample;
  const std::uint64_t total = all->size();
  sample.total_count = total;
  // The total is already set at this point, so a count of 0 still reports how many vectors there
  // are.
  if (count == 0 || total == 0) return sample;
  if (count >= total) {
    sample.entries = std::move(*all);
    return sample;
  }
  // Evenly spread, always starting with the first entry; count < total here,
  // so the positions are distinct and in range.
  sample.entries.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    // With 10 entries and a count of 3, the positions are 0, 10 / 3 = 3 and 20 / 3 = 6. The
    // product is formed in 128 bits because two 64-bit factors could overflow; multiplying before
    // dividing keeps the spread even.
    const auto index = static_cast<std::size_t>(static_cast<unsigned __int128>(i) * total / count);
    sample.entries.push_back((*all)[index]);
  }
  return sample;
}

std::expected<std::uint64_t, EngineError> count_vectors(const VectorDataScope& scope, std::string_view collection,
                                                        AsOfPoint at) {
  auto branch = read_target(scope, collection, at);
  if (!branch) return std::unexpected(std::move(branch.error()));
  // The scan returns deleted rows as well, so they are filtered out of the count, and the cost
  // grows with all rows found and not just the live ones.
  auto rows = scan_collection_rows(scope, *branch, collection, at);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return static_cast<std::uint64_t>(
      std::count_if(rows->begin(), rows->end(), [](const EngineRow& row) { return !row.is_tombstone; }));
}

std::expected<VectorKeyPage, EngineError> list_vector_keys(const VectorDataScope& scope, std::string_view collection,
                                                           std::optional<std::string_view> prefix,
                                                           std::optional<std::string_view> cursor,
                                                           std::uint64_t limit, AsOfPoint at) {
  auto branch = read_target(scope, collection, at);
  if (!branch) return std::unexpected(std::move(branch.error()));
  VectorKeyPage page;
  if (limit == 0) return page;
  // One key more than asked for is fetched to learn whether another page follows: a limit of 2
  // looks for 3. Without a limit there is no further page to detect, and adding one would wrap to
  // 0 and skip the loop.
  const std::uint64_t fetch = limit == kNoLimit ? kNoLimit : limit + 1;

  // The scan seeks to the later of the prefix and the key after the cursor,
  // and ends where the prefix ends: the keys found are those a walk over the
  // whole collection would keep, without reading the ones before.
  const RowKey collection_prefix = vector_rows_prefix(scope.space, collection);
  RowKey lower = prefix ? vector_row_key(scope.space, collection, *prefix) : collection_prefix;
  // Taken from `lower` while it still is the plain prefix. Once the cursor has moved `lower`, its
  // successor would no longer mark the end of the prefix.
  const storage::Bytes upper = key_prefix_successor(lower);
  if (cursor) {
    // The successor leaves out the cursor key itself, which the previous page already returned.
    // The cursor need not exist any more, and one that lies before the prefix leaves `lower` where
    // it is.
    RowKey after_cursor = key_successor(vector_row_key(scope.space, collection, *cursor));
    if (key_before(lower, after_cursor)) lower = std::move(after_cursor);
  }

  std::vector<std::string> keys;
  while (keys.size() < fetch && key_before(lower, upper)) {
    const std::uint64_t wanted = fetch - keys.size();
    // Between 64 and 4096 rows: 3 keys wanted gives 63 + 1 = 64, and 5000 wanted gives 4095 + 1 =
    // 4096. Clamping before adding one keeps an unlimited fetch from wrapping.
    const std::uint64_t page_rows = std::min<std::uint64_t>(std::clamp<std::uint64_t>(wanted, 63, 4095), 4095) + 1;
    auto rows = scan_range_rows(scope.database.storage(), branch->storage_branch_id, EngineStorageSpace::VectorRows,
                                lower, upper, at, page_rows);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) break;
    for (const EngineRow& row : *rows) {
      // Deleted rows count towards the page but not towards `keys`, so the outer loop goes on
      // until it has enough live keys or the range ends.
      if (row.is_tombstone) continue;
      auto parts = decode_vector_row_key(scope.space, row.key);
      if (!parts) return std::unexpected(std::move(parts.error()));
      // Checks the decoded key against the cursor and the prefix once more, so the page keeps to
      // both whatever the encoded bounds let through.
      if (cursor && !text_before(*cursor, parts->vector_key)) continue;
      if (prefix && !parts->vector_key.starts_with(*prefix)) continue;
      keys.push_back(std::move(parts->vector_key));
      if (keys.size() >= fetch) break;
    }
    if (rows->size() < page_rows) break;
    // Continues after the last row fetched, even if it was deleted or skipped. The empty case has
    // already left the loop, so there is a last row.
    lower = key_successor(rows->back().key);
  }
  // With a limit of 2 and keys a, b and c found, c is dropped, the cursor is b, and the next page
  // starts at c. If only a and b exist, the extra key is missing and the page ends the listing
  // with no cursor.
  if (keys.size() > limit) {
    keys.resize(static_cast<std::size_t>(limit));
    page.cursor = keys.back();
    page.has_more = true;
  }
  page.keys = std::move(keys);
  return page;
}

std::expected<std::optional<std::vector<VectorHistoryEntry>>, EngineError> read_vector_history(
    const VectorDataScope& scope, std::string_view collection, std::string_view key) {
  auto branch = resolve_vector_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  EngineStorage& storage = scope.database.storage();

  // The collection must be readable now, or in a retained earlier version:
  // the history of a key outlives a deleted collection while its row is kept.
  const StorageRowKey collection_row = collection_storage_row(*branch, scope.space, collection);
  auto head = read_point_row(storage, collection_row, AsOfPoint::latest());
  if (!head) return std::unexpected(std::move(head.error()));
  std::optional<EngineRow> live_collection;
  if (*head && !(*head)->is_tombstone) {
    live_collection = std::move(**head);
  } else {
    // The collection row is deleted or absent at the head, so its history is searched and the
    // first version that is not a tombstone stands in for it. With none, the collection is
    // reported as not found.
    auto versions = read_history_rows(storage, collection_row, /*include_tombstones=*/true);
    if (!versions) return std::unexpected(std::move(versions.error()));
    for (EngineRow& version : *versions) {
      if (version.is_tombstone) continue;
      live_collection = std::move(version);
      break;
    }
    if (!live_collection) {
      return std::unexpected(
          EngineError::new_error("not_found.engine.vector_collection", "vector collection does not exist"));
    }
  }
  if (!live_collection->value) {
    return std::unexpected(
        EngineError::new_error("data_loss.engine.vector_collection", "stored vector collection row is missing a value"));
  }
  // Decoded only as a check: an unreadable collection config fails the call before any history is
  // read, and the decoded config itself is not used.
  if (auto config = decode_stored_collection_config(collection, *live_collection->value); !config) {
    return std::unexpected(std::move(config.error()));
  }

  auto rows = read_history_rows(storage, vector_storage_row(*branch, scope.space, collection, key),
                                /*include_tombstones=*/true);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // No retained row at all gives an empty optional. A deleted key whose rows are kept gives a list
  // instead, with its deletions as entries without data.
  if (rows->empty()) return std::optional<std::vector<VectorHistoryEntry>>{};

  std::vector<VectorHistoryEntry> entries;
  std::vector<std::uint64_t> versions;
  entries.reserve(rows->size());
  versions.reserve(rows->size());
  for (const EngineRow& row : *rows) {
    VectorHistoryEntry entry;
    entry.tombstone = row.is_tombstone;
    entry.version = row.commit_version;
    entry.timestamp = row.timestamp;
    if (!row.is_tombstone) {
      auto data = read_vector_entry(collection, key, row);
      if (!data) return std::unexpected(std::move(data.error()));
      entry.data = std::move(*data);
    }
    // Grows in step with `entries`, tombstones included, so that index i means the same row
    // version in both lists and in the timestamps looked up from them.
    versions.push_back(row.commit_version);
    entries.push_back(std::move(entry));
  }
  auto instants = read_commit_timestamps(storage, branch->storage_branch_id, versions);
  if (!instants) return std::unexpected(std::move(instants.error()));
  // Stops at the shorter list; an entry without a matching timestamp keeps `committed_at` empty.
  for (std::size_t i = 0; i < entries.size() && i < instants->size(); ++i) entries[i].committed_at = (*instants)[i];
  return std::optional<std::vector<VectorHistoryEntry>>(std::move(entries));
}

}  // namespace velmor::engine
