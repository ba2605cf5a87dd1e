/*
 * Maps between commit versions and timestamps of a branch and turns a read target into the version
 * to read at. Lookups ask the view's shared timeline index first when there is one; if it can't
 * answer, the stored timeline rows are loaded, merged into the index and used instead. The same
 * code shapes raw storage rows into API rows and finds the tombstone that hides a key at a bound.
 */
#include "storage/branch/timeline.h"

#include <algorithm>

#include "storage/errors/api_conversions.h"
#include "storage/read/point_read.h"

namespace velmor::storage {

namespace {

using A = StorageApiError;

std::optional<std::uint64_t> view_bound(const ReadView& view) {
  // Bounded views consult only entries up to the view's latest version (none at all without one).
  if (!view.timeline_bounded) return std::nullopt;
  // Falls back to 0 and not to nullopt, since nullopt would lift the bound altogether.
  return view.facts.max_commit_version.value_or(0);
}

// Keeps by_version order; this is the form timeline_index_merge takes.
std::vector<TimelineEntry> index_entries_of(const BranchTimeline& timeline) {
  std::vector<TimelineEntry> out;
  out.reserve(timeline.by_version.size());
  for (const auto& e : timeline.by_version) out.push_back(TimelineEntry{e.commit_version.value, e.timestamp.value, {}});
  return out;
}

// Keeps the order of its input, so callers pass by_timestamp when the result goes to
// resolve_timestamp_in.
std::vector<TimelineEntry> as_index_entries(std::span<const BranchTimelineEntry> entries) {
  std::vector<TimelineEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(TimelineEntry{e.commit_version.value, e.timestamp.value, {}});
  return out;
}

// Used when the caller asked for a version; timestamp_error is its counterpart for timestamp
// targets, so the error kind tells which sort of query failed.
std::unexpected<StorageApiError> retained(const ReadView& view, StaticText reason) {
  return std::unexpected(A{A::RetainedHistoryUnavailable{view.branch, reason}});
}
std::unexpected<StorageApiError> timestamp_error(const ReadView& view, StaticText reason) {
  return std::unexpected(A{A::TimestampHistoryUnavailable{view.branch, reason}});
}

// Breaks timestamp ties by version, so commits that share a timestamp still have a fixed order.
bool by_timestamp_less(const BranchTimelineEntry& a, const BranchTimelineEntry& b) {
  if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
  return a.commit_version < b.commit_version;
}

}  // namespace

// Only by_timestamp is sorted here. by_version keeps the input order, so entries must arrive in
// ascending version order for the binary search in timeline_version_lookup to work.
BranchTimeline build_branch_timeline(const BranchId& branch, std::vector<BranchTimelineEntry> entries) {
  BranchTimeline t;
  t.branch = branch;
  t.by_timestamp = entries;
  std::stable_sort(t.by_timestamp.begin(), t.by_timestamp.end(), by_timestamp_less);
  for (const auto& e : entries) {
    // The extremes are found by scanning and not read off the ends, as timestamps need not rise
    // with versions. They stay empty when there are no entries.
    t.earliest_timestamp = t.earliest_timestamp ? std::min(*t.earliest_timestamp, e.timestamp) : e.timestamp;
    t.latest_timestamp = t.latest_timestamp ? std::max(*t.latest_timestamp, e.timestamp) : e.timestamp;
    t.earliest_version = t.earliest_version ? std::min(*t.earliest_version, e.commit_version) : e.commit_version;
    t.latest_version = t.latest_version ? std::max(*t.latest_version, e.commit_version) : e.commit_version;
  }
  // Moved last, because the copy and the loop above still read `entries`.
  t.by_version = std::move(entries);
  return t;
}

// Goes straight to the view's rows and leaves the index alone; callers do the merging. Row order
// is passed on unchanged to build_branch_timeline.
std::expected<BranchTimeline, StorageApiError> load_stored_timeline(const ReadView& view) {
  auto rows = read_view_timeline_rows(view);
  if (!rows) return std::unexpected(storage_api_error_from_branch_read(std::move(rows.error())));
  std::vector<BranchTimelineEntry> entries;
  entries.reserve(rows->size());
  for (const auto& [version, ts] : *rows) entries.push_back(BranchTimelineEntry{view.branch, CommitVersion{version}, Timestamp{ts}});
  return build_branch_timeline(view.branch, std::move(entries));
}

std::expected<BranchTimeline, StorageApiError> load_branch_timeline(const ReadView& view) {
  if (!view.timeline) return load_stored_timeline(view);
  auto snapshot = timeline_index_entries(*view.timeline, view_bound(view));
  // No snapshot means the index can't answer, which differs from an empty snapshot: that one is
  // accepted and gives an empty timeline. Merging the loaded entries lets the index serve later
  // lookups; a failed load merges nothing.
  if (!snapshot) {
    auto loaded = load_stored_timeline(view);
    if (!loaded) return loaded;
    timeline_index_merge(*view.timeline, index_entries_of(*loaded));
    return loaded;
  }
  std::vector<BranchTimelineEntry> entries;
  entries.reserve(snapshot->size());
  for (const auto& e : *snapshot) {
    // One zero version fails the whole load instead of being dropped, so a bad index entry can't
    // pass as a gap in history.
    if (e.commit_version == 0) {
      return std::unexpected(storage_api_error_from_commit(
          CommitRuntimeError{CommitRuntimeError::InvalidTimelineFact{"commit version must be nonzero"}}));
    }
    entries.push_back(BranchTimelineEntry{view.branch, CommitVersion{e.commit_version}, Timestamp{e.timestamp}});
  }
  return build_branch_timeline(view.branch, std::move(entries));
}

// Exact match only. With versions 3, 5 and 9, a query for 5 stops at 9, steps back and matches; 6
// also steps back to 5 but finds a different version and gives nothing; 2 stops at the beginning,
// where there is nothing to step back to.
std::optional<Timestamp> timeline_version_lookup(const BranchTimeline& timeline, CommitVersion version) {
  const auto& v = timeline.by_version;
  auto it = std::upper_bound(v.begin(), v.end(), version,
                             [](CommitVersion q, const BranchTimelineEntry& e) { return q < e.commit_version; });
  if (it == v.begin()) return std::nullopt;
  --it;
  if (it->commit_version != version) return std::nullopt;
  return it->timestamp;
}

TimelineTimestampLookup timeline_first_at_or_after(const BranchTimeline& timeline, Timestamp timestamp) {
  const auto entries = as_index_entries(timeline.by_timestamp);
  const TimestampResolution r = resolve_timestamp_in(entries, timestamp.value);
  TimelineTimestampLookup out;
  out.query = timestamp;
  out.position = r.position;
  // Without an entry only `query` and `position` are filled in, so callers should look at
  // `position` before using the version.
  if (r.entry) {
    out.commit_version = CommitVersion{r.entry->commit_version};
    out.timestamp = Timestamp{r.entry->timestamp};
  }
  return out;
}

// Latest gives an empty ResolvedRead without touching the timeline. The other targets yield both a
// version and its recorded timestamp, or an error when history no longer covers them.
std::expected<ResolvedRead, StorageApiError> resolve_read_version(const ReadView& view, ReadTarget target,
                                                             std::optional<std::uint64_t> settled_through) {
  if (target.kind == ReadTargetKind::Latest) return ResolvedRead{};
  if (target.kind == ReadTargetKind::Version) {
    const std::uint64_t v = target.value;
    // The floor itself is still readable: with a floor of 10, version 9 is refused and 10 goes on
    // to the lookup.
    if (view.retained_version_floor && v < *view.retained_version_floor) {
      return retained(view, "commit version was pruned below the retained history floor");
    }
    std::optional<std::uint64_t> ts;
    // Separates "the index knows there is no such version" from "the index can't tell". Absent
    // counts as an answer and skips the load; with `ts` alone, each missing version would cause a
    // read of the stored rows.
    bool answered = false;
    if (view.timeline) {
      const TimelineLookup l = timeline_index_lookup(*view.timeline, v, view_bound(view));
      if (l.kind == TimelineLookupKind::Found) {
        ts = l.timestamp;
        answered = true;
      } else if (l.kind == TimelineLookupKind::Absent) {
        answered = true;
      }
    }
    if (!answered) {
      auto loaded = load_stored_timeline(view);
      if (!loaded) return std::unexpected(loaded.error());
      if (view.timeline) timeline_index_merge(*view.timeline, index_entries_of(*loaded));
      if (auto found = timeline_version_lookup(*loaded, CommitVersion{v})) ts = found->value;
    }
    if (!ts) return retained(view, "commit version is outside retained timeline history");
    return ResolvedRead{Timestamp{*ts}, CommitVersion{v}};
  }
  // Every kind other than Latest and Version is handled as a timestamp.
  const std::uint64_t t = target.value;
  std::optional<TimestampResolution> r;
  if (view.timeline) r = timeline_index_lookup_timestamp(*view.timeline, t, view_bound(view));
  // An empty optional means the index had no answer. A timestamp it places outside history is
  // still an answer, handled by the switch below.
  if (!r) {
    auto loaded = load_stored_timeline(view);
    if (!loaded) return std::unexpected(loaded.error());
    if (view.timeline) timeline_index_merge(*view.timeline, index_entries_of(*loaded));
    r = resolve_timestamp_in(as_index_entries(loaded->by_timestamp), t);
  }
  switch (r->position) {
    case TimestampPosition::BeforeEarliest:
    case TimestampPosition::Empty: return timestamp_error(view, "timestamp is before retained timeline history");
    case TimestampPosition::AfterLatest:
      // A time past the last entry is accepted only up to `settled_through`. If the last entry is
      // at 100 and settled_through is 150, a query for 120 uses the entry the resolution carries,
      // while 160 fails, as does any such query without a settled time.
      if (!settled_through || t > *settled_through || !r->entry) {
        return timestamp_error(view, "timestamp is after latest retained timeline history");
      }
      break;
    case TimestampPosition::Found: break;
  }
  // Dereferences the entry, so Found has to come with one; the AfterLatest case has checked for it
  // already.
  const std::uint64_t c = r->entry->commit_version;
  // Can only be tested now, since the version behind a timestamp is unknown until it is resolved.
  if (view.retained_version_floor && c < *view.retained_version_floor) {
    return timestamp_error(view, "timestamp resolves to a version pruned below the retained history floor");
  }
  // Returns the entry's own timestamp, which can differ from the requested one.
  return ResolvedRead{Timestamp{r->entry->timestamp}, CommitVersion{c}};
}

// Consumes the row. Stored expiry 0 becomes "no expiry", and a tombstone's value is left unset
// even if the row carried bytes.
std::expected<StorageReadRow, StorageApiError> storage_read_row_from_row(StorageRow row) {
  if (row.key.user_key.empty()) return std::unexpected(A{A::InvalidArgument{"key", "component must not be empty"}});
  StorageReadRow out;
  if (row.expiry != 0) out.expiry = Timestamp{row.expiry};
  out.storage_space = row.key.storage_space;
  out.key = std::move(row.key.user_key);
  if (!row.is_tombstone) out.value = std::move(row.value);
  out.commit_version = CommitVersion{row.commit_version};
  out.timestamp = Timestamp{row.timestamp};
  out.tombstone = row.is_tombstone;
  return out;
}

std::expected<StorageReadRow, StorageApiError> storage_read_row_from_history(HistoryEntry entry) {
  return storage_read_row_from_row(std::move(entry.row));
}

// Mode 1 compares `bound` with commit versions, any other mode with timestamps. The first history
// entry within the bound decides: a tombstone is returned as a row, a live row gives an empty
// result. Empty therefore means "no deletion found here", not "key absent".
std::expected<std::optional<StorageReadRow>, StorageApiError> read_point_through_history(const ReadView& view,
                                                                                         const LogicalKey& key,
                                                                                         std::uint8_t mode,
                                                                                         std::uint64_t bound) {
  KeyHistoryOptions options;
  // Without this the deletions this function looks for could be left out of the history.
  options.include_tombstones = true;
  auto history = read_view_key_history(view, key, options, std::nullopt);
  if (!history) return std::unexpected(storage_api_error_from_branch_read(std::move(history.error())));
  for (auto& e : *history) {
    const std::uint64_t v = mode == 1 ? e.row.commit_version : e.row.timestamp;
    // Given versions 9 (live), 7 (tombstone) and 4 (live) in that order, mode 1 with bound 8 skips
    // 9 and returns the tombstone at 7; bound 5 reaches 4 and returns empty.
    if (v > bound) continue;
    if (!e.row.is_tombstone) return std::optional<StorageReadRow>();
    auto row = storage_read_row_from_history(std::move(e));
    if (!row) return std::unexpected(row.error());
    return std::optional<StorageReadRow>(std::move(*row));
  }
  return std::optional<StorageReadRow>();
}

}  // namespace velmor::storage
