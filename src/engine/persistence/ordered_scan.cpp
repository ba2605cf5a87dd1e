/*
 * Merges rows stored by component length into the order of their component text. open_scan_buckets
 * probes for the lengths that occur and gives each a key range, next_ordered_row refills empty
 * queues and picks the bucket with the smallest front text, and the two public scans take that row
 * and repeat. The bucket list is the shared state of one scan: next_start must lie after every row
 * already queued, or rows would be returned twice. The picked row stays queued until the caller
 * removes it.
 */
#include "engine/persistence/ordered_scan.h"

#include <algorithm>

#include "engine/persistence/scan_bounds.h"

namespace velmor::engine {

namespace {

storage::BytesView view(std::string_view text) { return storage::view_of(text); }

bool starts_with(storage::BytesView key, storage::BytesView prefix) {
  // The size test comes first because std::equal would otherwise read past the end of a shorter
  // key.
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

bool in_range(const storage::Bytes& key, const storage::Bytes& start, const storage::Bytes& end) {
  return !(key < start) && key < end;
}

// Appends the rows that are not deletions; the bucket resumes after the last.
void take_rows(ScanBucket& bucket, std::vector<EngineRow>&& rows) {
  // The rows must not be empty, since back() is read. The position is taken before the rows are
  // moved and counts deletions too, so a trailing deletion is not read again.
  bucket.next_start = key_successor(rows.back().key);
  for (auto& row : rows) {
    if (!row.is_tombstone) bucket.queue.push_back(std::move(row));
  }
}

}  // namespace

// Decodes the two length bytes after the prefix and checks that the key really holds that many
// more: 00 02 61 62 yields "ab", while 00 03 61 62 is an error. The returned view points into the
// key and is valid only as long as the key's bytes are.
std::expected<std::string_view, EngineError> ordered_scan_component(const OrderedScan& request,
                                                                    storage::BytesView key) {
  const std::size_t p = request.prefix.size();
  if (starts_with(key, request.prefix) && key.size() >= p + 2) {
    const std::size_t n = (static_cast<std::size_t>(key[p]) << 8) | key[p + 1];
    if (key.size() - (p + 2) >= n) {
      return std::string_view(reinterpret_cast<const char*>(key.data() + p + 2), n);
    }
  }
  return std::unexpected(EngineError::new_error(
      request.error_code, "stored row key does not carry the text component its prefix promises"));
}

std::expected<std::vector<ScanBucket>, EngineError> open_scan_buckets(const OrderedScan& request,
                                                                      std::optional<std::string_view> cursor,
                                                                      bool inclusive,
                                                                      std::optional<std::string_view> text_prefix) {
  const storage::Bytes overall_end = key_prefix_successor_copy(request.prefix);
  std::vector<ScanBucket> buckets;
  std::size_t n = 1;
  // Each probe asks for one row at length n or above, so absent lengths cost no reads of their
  // own. With lengths 1 and 5 stored, the probes start at 1, 2 and 6. Starting at 1 leaves out
  // empty components.
  while (n <= kOrderedScanMaxComponentBytes) {
    auto probe = scan_range_rows(request.storage, request.branch, request.space,
                                 key_with_component_length(request.prefix, n), overall_end, request.at, 1);
    if (!probe) return std::unexpected(std::move(probe.error()));
    if (probe->empty()) break;
    EngineRow& probed = probe->front();
    auto component = ordered_scan_component(request, probed.key);
    if (!component) return std::unexpected(std::move(component.error()));
    const std::size_t length = component->size();
    if (length > 0xFFFF) break;  // cannot happen: the length came from a u16

    storage::Bytes start = key_with_component_length(request.prefix, length);
    storage::Bytes end = key_prefix_successor_copy(start);
    // The start depends on how this length compares with the cursor. For cursor "bcd", length 4
    // starts at "bcd" plus a zero byte, which already sorts after the cursor. Length 3 starts at
    // "bcd" itself, or after all of its rows when the cursor is exclusive. Length 2 starts after
    // all rows of "bc", because "bc" sorts before "bcd".
    if (cursor) {
      const std::string_view s = *cursor;
      storage::Bytes candidate;
      if (length > s.size()) {
        candidate = padded_component_key(request.prefix, length, view(s), 0x00);
      } else if (length == s.size()) {
        candidate = padded_component_key(request.prefix, length, view(s), 0x00);
        if (!inclusive) candidate = key_prefix_successor_copy(candidate);
      } else {
        candidate = key_prefix_successor_copy(padded_component_key(request.prefix, length, view(s.substr(0, length)), 0x00));
      }
      start = std::max(start, candidate);
    }
    bool make_bucket = true;
    if (text_prefix) {
      const std::string_view e = *text_prefix;
      // A component shorter than the text prefix cannot start with it. Only the bucket is left
      // out; the search goes on to longer lengths.
      if (length < e.size()) {
        make_bucket = false;
      } else {
        // For prefix "ab" and length 3 the range runs from "ab" plus 0x00 up to the end of the
        // rows of "ab" plus 0xFF. The max and min only narrow the range, so a cursor bound set
        // above is kept.
        start = std::max(start, padded_component_key(request.prefix, length, view(e), 0x00));
        end = std::min(end, key_prefix_successor_copy(padded_component_key(request.prefix, length, view(e), 0xFF)));
      }
    }
    if (make_bucket) {
      ScanBucket bucket{std::move(start), std::move(end), {}, false};
      // Reuse the probe when it already lies in the bucket.
      if (in_range(probed.key, bucket.next_start, bucket.end)) {
        // A probed deletion is not queued, but the bucket still moves past it.
        bucket.next_start = key_successor(probed.key);
        if (!probed.is_tombstone) bucket.queue.push_back(std::move(probed));
      }
      buckets.push_back(std::move(bucket));
    }
    // Continuing after the length found makes the bucket lengths strictly increasing, so no two
    // buckets share a length.
    n = length + 1;
  }
  return buckets;
}

std::expected<std::optional<std::size_t>, EngineError> next_ordered_row(const OrderedScan& request,
                                                                        std::vector<ScanBucket>& buckets,
                                                                        std::uint64_t remaining) {
  // At least one row is requested, because an empty read is taken below as the end of the bucket.
  const std::uint64_t refill = std::max<std::uint64_t>(remaining, 1);
  // Every bucket needs its front row loaded before the comparison, since any of them may hold the
  // smallest text.
  for (ScanBucket& bucket : buckets) {
    while (bucket.queue.empty() && !bucket.exhausted) {
      // A cursor or a skipped component can put next_start at or past the end; such a bucket is
      // finished without a read.
      if (!(bucket.next_start < bucket.end)) {
        bucket.exhausted = true;
        break;
      }
      auto rows = scan_range_rows(request.storage, request.branch, request.space, bucket.next_start, bucket.end,
                                  request.at, refill);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (rows->empty()) {
        bucket.exhausted = true;
        break;
      }
      // When every row read was a deletion the bucket is read again from
      // after the last one.
      take_rows(bucket, std::move(*rows));
    }
  }
  std::optional<std::size_t> best;
  std::string_view best_component;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (buckets[i].queue.empty()) continue;
    auto component = ordered_scan_component(request, buckets[i].queue.front().key);
    if (!component) return std::unexpected(std::move(component.error()));
    // Ties cannot occur, because components from different buckets differ in length. Fronts "b"
    // and "aa" select "aa".
    if (!best || *component < best_component) {
      best = i;
      best_component = *component;
    }
  }
  return best;
}

std::expected<std::vector<EngineRow>, EngineError> scan_ordered_rows(const OrderedScan& request,
                                                                     std::optional<std::string_view> cursor,
                                                                     std::optional<std::string_view> text_prefix,
                                                                     std::uint64_t limit) {
  std::vector<EngineRow> rows;
  if (limit == 0) return rows;
  auto buckets = open_scan_buckets(request, cursor, false, text_prefix);
  if (!buckets) return std::unexpected(std::move(buckets.error()));
  while (rows.size() < limit) {
    // The rows still missing bound each refill, as a single bucket may have to supply all of them.
    auto next = next_ordered_row(request, *buckets, limit - rows.size());
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    ScanBucket& bucket = (*buckets)[**next];
    rows.push_back(std::move(bucket.queue.front()));
    bucket.queue.pop_front();
  }
  return rows;
}

std::expected<std::vector<std::pair<std::string, EngineRow>>, EngineError> scan_ordered_page(
    const OrderedScan& request, std::optional<std::string_view> cursor, bool after_cursor, std::uint64_t limit) {
  std::vector<std::pair<std::string, EngineRow>> entries;
  if (limit == 0) return entries;
  auto buckets = open_scan_buckets(request, cursor, !after_cursor, std::nullopt);
  if (!buckets) return std::unexpected(std::move(buckets.error()));
  while (entries.size() < limit) {
    // One row per refill is enough, since the rest of its component is skipped below.
    auto next = next_ordered_row(request, *buckets, 1);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    ScanBucket& bucket = (*buckets)[**next];
    EngineRow row = std::move(bucket.queue.front());
    // The queue holds no more than this row, from the probe or a refill of one. With larger
    // refills, clearing would lose rows of later components that next_start has already passed.
    bucket.queue.clear();
    auto component = ordered_scan_component(request, row.key);
    if (!component) return std::unexpected(std::move(component.error()));
    // The component is a view into row.key, so the text is copied before the row is moved into the
    // result.
    std::string text(*component);
    // Skip the rest of this component without reading it.
    storage::Bytes past = key_prefix_successor_copy(
        padded_component_key(request.prefix, text.size(), view(text), 0x00));
    // After a row of "ab" the bucket continues at the first key beyond all "ab" rows. The max
    // keeps it from moving backwards.
    bucket.next_start = std::max(bucket.next_start, std::move(past));
    entries.emplace_back(std::move(text), std::move(row));
  }
  return entries;
}

}  // namespace velmor::engine
