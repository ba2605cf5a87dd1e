/*
 * Answers point reads, scans, live counts and key histories from one captured view of a branch, so
 * a read works on the same data from start to end. A read checks its arguments and the open
 * handle, then captures the visible version and the view; reads that can target a past moment load
 * the timestamp high water before that capture, and the order matters. A latest read is bounded by
 * the visible version, while resolve turns other targets into a version or timestamp the view can
 * be read at. Both scan forms run through visit_snapshot_scan, and the vector-returning ones
 * merely copy what its visitor sees.
 */
#include "storage/api/runtime_reads.h"

#include <algorithm>

#include "storage/branch/timeline.h"
#include "storage/errors/api_conversions.h"
#include "storage/read/branch_scan.h"
#include "storage/read/key_history.h"
#include "storage/read/live_count.h"
#include "storage/read/point_read.h"

namespace velmor::storage {
namespace {

// Pairs a view with the version up to which its rows count as committed for this read. The view is
// taken second and may hold newer rows, so latest reads pass `visible` along as their bound.
struct Snapshot {
  std::uint64_t visible = 0;
  ReadViewPtr view;
};

// The visible version first, then the branch's published view: a commit that
// becomes visible in between is not read unless the view already holds it.
std::expected<Snapshot, StorageApiError> take_snapshot(const RuntimeShell& shell, const BranchId& branch) {
  Snapshot s;
  // Must come before the view lookup. In the reverse order a commit landing in between could give
  // a visible version newer than the view, and the read would miss rows it claims to cover. The
  // acquire load also keeps the lookup from moving ahead of it.
  s.visible = shell.visible_version->load(std::memory_order_acquire);
  s.view = lookup_branch_state(*shell.branch_snapshots, branch);
  if (!s.view) return std::unexpected(StorageApiError{StorageApiError::BranchNotFound{branch}});
  return s;
}

// Takes the row by value so that the key and value bytes can be moved on instead of copied.
ReadRow to_read_row(StorageReadRow r) {
  return ReadRow{
      .expiry = r.expiry,
      .storage_space = r.storage_space,
      .key = std::move(r.key),
      .value = std::move(r.value),
      .commit_version = r.commit_version,
      .commit_timestamp = r.timestamp,
      .deleted = r.tombstone,
  };
}

// A live row whose expiry is at or before the as-of instant reads as absent.
bool expired_at(const ReadRow& row, std::optional<Timestamp> instant) {
  // An expiry of 0 means the row does not expire, and a deletion is never treated as expired. With
  // an instant of 100, a row expiring at 100 is gone and one expiring at 101 is still there.
  // Without an instant the answer is false.
  return instant && !row.deleted && row.expiry && row.expiry->value != 0 && row.expiry->value <= instant->value;
}

struct Resolution {
  ReadTarget target;  // what the view is read at
  // The moment expiry is judged at; absent for a latest read, and when no timestamp was resolved
  // for the target.
  std::optional<Timestamp> instant;
};

// `settled_through` is the runtime's timestamp high water, loaded before the
// snapshot: every commit at or below it was published by then.
std::expected<Resolution, StorageApiError> resolve(const ReadView& view, ReadTarget target, std::uint64_t visible,
                                                   std::uint64_t settled_through) {
  // A latest read needs no timeline lookup and cannot fail here.
  if (target.kind == ReadTargetKind::Latest) return Resolution{ReadTarget::at_version(visible), std::nullopt};
  auto resolved = resolve_read_version(view, target, settled_through);
  if (!resolved) return std::unexpected(resolved.error());
  Resolution r;
  r.instant = resolved->timestamp;
  if (target.kind == ReadTargetKind::Version) {
    // A version beyond the visible one is cut back to it: with 40 visible, a request for 55 reads
    // at 40 and a request for 12 reads at 12.
    r.target = ReadTarget::at_version(std::min(target.value, visible));
  } else {
    // The resolved timestamp takes precedence; the requested one is the fallback when the lookup
    // found none.
    r.target = ReadTarget::at_timestamp(resolved->timestamp ? resolved->timestamp->value : target.value);
  }
  return r;
}

LogicalKey logical_key(const BranchId& branch, std::uint8_t space, const Bytes& key) {
  return LogicalKey{branch, std::string(kApiKeySpace), space, key};
}

// What every point read starts from: the checked space, an open handle, the
// branch's snapshot and the key in storage's terms.
struct PointStart {
  // The read is an operation in progress until its view is let go: first,
  // so it ends last.
  RuntimeOperation operation;
  Snapshot snap;
  // The api key space is a valid space name, so the key is built without
  // the checks (or the copies) of a logical key.
  PhysicalKey key;
  // The timestamp high water, loaded before the view was taken.
  std::uint64_t settled_through = 0;
};

// `key` is the caller's copy of the key, or the request's taken over.
std::expected<PointStart, StorageApiError> start_point_read(const StorageRuntime& runtime, BytesView storage_space,
                                                            const BranchId& branch, Bytes key) {
  // The space is checked before the handle, so a bad space is reported even when the runtime is
  // closed.
  auto space = storage_space_check(storage_space);
  if (!space) return std::unexpected(space.error());
  auto shell = open_check(runtime, kReadNeedsOpen);
  if (!shell) return std::unexpected(shell.error());
  // Loaded before the snapshot. Loaded after it, the mark could already cover a commit that the
  // captured view lacks, and a timestamp would be taken as settled although its rows are missing.
  const std::uint64_t settled_through = runtime.timestamp_high_water().load(std::memory_order_acquire);
  auto snap = take_snapshot(**shell, branch);
  if (!snap) return std::unexpected(snap.error());
  // The shell is moved away here, so this has to stay the last step that uses it.
  return PointStart{std::move(*shell), std::move(*snap),
                    PhysicalKey{branch, std::string(kApiKeySpace), *space, std::move(key)}, settled_through};
}

std::expected<PointStart, StorageApiError> start_point_read(const StorageRuntime& runtime,
                                                            const PointReadRequest& request, Bytes key) {
  return start_point_read(runtime, request.storage_space, request.branch_id, std::move(key));
}

}  // namespace

// Tells whether the key has a row at the visible version that is not a deletion. The request's
// target is ignored. A missing key and a deleted key both give false.
std::expected<bool, StorageApiError> read_head_holds_live_row(const StorageRuntime& runtime,
                                                               const PointReadRequest& request) {
  auto start = start_point_read(runtime, request, request.key);
  if (!start) return std::unexpected(start.error());
  auto found = read_view_lookup(*start->snap.view, start->key, ReadTarget::at_version(start->snap.visible), false);
  if (!found) return std::unexpected(storage_api_error_from_branch_read(found.error()));
  if (!*found) return false;
  // The empty-key check sits behind the search, so an empty key that matches no row gives false
  // instead of this error.
  if ((*found)->row.key.user_key.empty()) {
    return std::unexpected(StorageApiError{StorageApiError::InvalidArgument{"key", "component must not be empty"}});
  }
  return !(*found)->row.is_tombstone;
}

// Finds the newest visible row of a key outside the active table and hands the active table back
// unsearched. The caller must look there itself before concluding that the key has no row.
std::expected<HeadReadOutsideActive, StorageApiError> read_head_outside_active(const StorageRuntime& runtime,
                                                                             const BranchId& branch,
                                                                             BytesView storage_space, BytesView key) {
  // Every put asks this before its commit: the checks of a point read's start
  // without building its key (or moving the read's parts into one record),
  // and the key only for a search, since a branch whose rows all sit in its
  // active table (every young branch) has nothing to search here. The open
  // handle is declared first, so the view goes before it.
  auto space = storage_space_check(storage_space);
  if (!space) return std::unexpected(space.error());
  auto shell = open_check(runtime, kReadNeedsOpen);
  if (!shell) return std::unexpected(shell.error());
  auto snap = take_snapshot(**shell, branch);
  if (!snap) return std::unexpected(snap.error());
  const ReadView& view = *snap->view;
  HeadReadOutsideActive out{std::nullopt, view.active.memory};
  // Runs before the shortcut below, so a view that cannot be read for this branch is refused even
  // when there is nothing to search.
  if (auto r = check_read_target(view, branch); !r) {
    return std::unexpected(storage_api_error_from_branch_read(r.error()));
  }
  // Rows can sit outside the active table in frozen tables, in levels or in inherited layers whose
  // status allows reading. A branch with a single unreadable inherited layer and nothing else
  // therefore takes the shortcut.
  const bool elsewhere = !view.frozen.empty() || level_table_count(view.levels) > 0 ||
                         std::any_of(view.inherited.begin(), view.inherited.end(),
                                     [](const InheritedLayer& l) { return inherited_layer_readable(l.status); });
  if (!elsewhere) return out;
  // The key bytes are copied here for the first time, which the shortcut above avoids.
  const PhysicalKey physical{branch, std::string(kApiKeySpace), *space, Bytes(key.begin(), key.end())};
  auto found =
      branch_point_lookup(view, physical, ReadTarget::at_version(snap->visible), false, /*search_active=*/false);
  if (!found) return std::unexpected(storage_api_error_from_branch_read(found.error()));
  // A deletion counts as the newest version and is flagged as such; an absent result means no row
  // was found, not that the key was deleted.
  if (*found) out.newest = OlderVersion{(*found)->row.commit_version, (*found)->row.is_tombstone};
  return out;
}

namespace {

// The key comes as its own argument because the moving overload of read_point has already emptied
// request.key. The body must use start->key, never request.key.
std::expected<std::optional<ReadRow>, StorageApiError> read_point_of(const StorageRuntime& runtime,
                                                                     const PointReadRequest& request,
                                                                     Bytes request_key) {
  auto start = start_point_read(runtime, request, std::move(request_key));
  if (!start) return std::unexpected(start.error());
  const Snapshot* snap = &start->snap;
  const ReadView& view = *snap->view;
  // The short path for the common case: one lookup at the visible version, with no resolving, no
  // expiry check here and no search through the history.
  if (request.target.kind == ReadTargetKind::Latest) {
    auto found = read_view_lookup(view, start->key, ReadTarget::at_version(snap->visible));
    if (!found) return std::unexpected(storage_api_error_from_branch_read(found.error()));
    if (!*found) return std::optional<ReadRow>{};
    auto row = storage_read_row_from_row(std::move((*found)->row));
    if (!row) return std::unexpected(row.error());
    return std::optional<ReadRow>(to_read_row(std::move(*row)));
  }

  // The high water comes from the start of the read, not from a fresh load, so it still matches
  // the captured view.
  auto res = resolve(view, request.target, snap->visible, start->settled_through);
  if (!res) return std::unexpected(res.error());
  const LogicalKey key = logical_key_of(start->key);
  auto found = read_view_get(view, key, res->target);
  if (!found) return std::unexpected(storage_api_error_from_branch_read(found.error()));
  if (*found) {
    auto row = storage_read_row_from_row(std::move((*found)->row));
    if (!row) return std::unexpected(row.error());
    ReadRow out = to_read_row(std::move(*row));
    // An expired row ends the read as absent; the search for a deletion below is not tried for it.
    if (expired_at(out, res->instant)) return std::optional<ReadRow>{};
    return std::optional<ReadRow>(std::move(out));
  }
  // No live row: the deletion that hides the key at the target, if any.
  const std::uint8_t mode = res->target.kind == ReadTargetKind::Timestamp ? 2 : 1;
  // The mode says how the target value is to be read: 2 for a timestamp, 1 for a version.
  auto hidden = read_point_through_history(view, key, mode, res->target.value);
  if (!hidden) return std::unexpected(hidden.error());
  // Accepts nothing but a deletion. If the history yields a live row here, the answer stays
  // absent, in line with the lookup above that found none.
  if (!*hidden || !(*hidden)->tombstone) return std::optional<ReadRow>{};
  return std::optional<ReadRow>(to_read_row(std::move(**hidden)));
}

}  // namespace

std::expected<std::optional<ReadRow>, StorageApiError> read_point(const StorageRuntime& runtime,
                                                                  const PointReadRequest& request) {
  return read_point_of(runtime, request, request.key);
}

// For callers that give up their request: the key is taken over, which saves the copy made by the
// other overload.
std::expected<std::optional<ReadRow>, StorageApiError> read_point(const StorageRuntime& runtime,
                                                                  PointReadRequest&& request) {
  // Moved out before the call, since the same request is also passed on by reference for its
  // space, branch and target.
  Bytes key = std::move(request.key);
  return read_point_of(runtime, request, std::move(key));
}

namespace {

// The rows of one scan of `range` on the snapshot, as the copying scans
// return them: rows in key order, a row expired at the as-of instant left
// out, at most `limit` rows.
std::expected<std::uint64_t, StorageApiError> visit_snapshot_scan(const Snapshot& snap, const BranchScanRange& range,
                                                                  ReadTarget target,
                                                                  std::optional<std::uint64_t> above,
                                                                  std::optional<std::uint64_t> limit,
                                                                  std::uint64_t settled_through,
                                                                  ReadRowVisitor visit) {
  // These defaults already describe a plain latest scan: read at the visible version and judge no
  // expiry at this level.
  ReadTarget at = ReadTarget::at_version(snap.visible);
  std::optional<Timestamp> instant;
  if (target.kind != ReadTargetKind::Latest || above) {
    auto res = resolve(*snap.view, target, snap.visible, settled_through);
    if (!res) return std::unexpected(res.error());
    at = res->target;
    instant = res->instant;
  }
  std::uint64_t visited = 0;
  // The callback can answer only with a bool, so an error found in a row is parked here and the
  // scan is stopped.
  std::optional<StorageApiError> failure;
  PhysicalKeyUserParts parts;  // a scan's keys mostly share their head: it is checked once
  auto done = read_view_scan_visit(*snap.view, range, at, above, [&](const ScanRowView& handed, RowSource) {
    const CursorRow& row = handed.row;
    ReadRowView view;
    if (!parts.view(handed.physical_key, view.storage_space, view.key)) {
      failure = storage_api_error_from_branch_read(
          BranchRuntimeError{BranchRuntimeError::InvalidBranchRow{"scan row physical key is invalid"}});
      return false;
    }
    // As in the point reads, a row with an empty key is an error; here it ends the whole scan.
    if (view.key.empty()) {
      failure = StorageApiError{StorageApiError::InvalidArgument{"key", "component must not be empty"}};
      return false;
    }
    // Zero stands for no expiry and is left absent, so the expiry test below needs no check for
    // zero of its own.
    if (row.expiry != 0) view.expiry = Timestamp{row.expiry};
    // A deletion is handed over without a value, which sets it apart from a live row with empty
    // bytes.
    if (!row.tombstone) view.value = row.value;
    view.commit_version = CommitVersion{row.commit_version};
    view.commit_timestamp = Timestamp{row.timestamp};
    view.deleted = row.tombstone;
    // Skipped before the count, so an expired row uses up none of the limit: with a limit of 2 and
    // rows live, expired, live, both live rows are visited.
    if (instant && !view.deleted && view.expiry && view.expiry->value <= instant->value) return true;
    ++visited;
    // The row is counted even if the visitor asks to stop at it. The limit is tested after the
    // visit: with a limit of 3 the third row is visited and then 3 < 3 ends the scan. A limit of 0
    // would still let one row through, so callers must answer it before coming here.
    return visit(view) && (!limit || visited < *limit);
  });
  if (!done) return std::unexpected(storage_api_error_from_branch_read(done.error()));
  // Stopping early is also how a limit or a visitor ends a scan, so `done` does not reveal a bad
  // row; the parked error has to be checked separately.
  if (failure) return std::unexpected(std::move(*failure));
  return visited;
}

// Copies the key and value bytes into a row of its own, so that it can be kept after the visit.
ReadRow read_row_of(const ReadRowView& v) {
  return ReadRow{
      .expiry = v.expiry,
      .storage_space = v.storage_space,
      .key = Bytes(v.key.begin(), v.key.end()),
      .value = v.value ? std::optional<Bytes>(Bytes(v.value->begin(), v.value->end())) : std::nullopt,
      .commit_version = v.commit_version,
      .commit_timestamp = v.commit_timestamp,
      .deleted = v.deleted,
  };
}

}  // namespace

// Visits the rows from `start` up to but not including `end`; a missing bound leaves that side
// open. Returns the number of rows handed to the visitor.
std::expected<std::uint64_t, StorageApiError> visit_range(const StorageRuntime& runtime,
                                                          const RangeScanRequest& request, ReadRowVisitor visit) {
  auto space = storage_space_check(request.storage_space);
  if (!space) return std::unexpected(space.error());
  UserKeyBound lower;
  UserKeyBound upper;
  if (request.start) lower = UserKeyBound{ScanBound::Kind::Included, *request.start};
  if (request.end) upper = UserKeyBound{ScanBound::Kind::Excluded, *request.end};
  // Reversed bounds are refused before the handle is looked at. Equal bounds pass this check.
  if (request.start && request.end && *request.start > *request.end) {
    return std::unexpected(storage_api_error_from_branch_read(BranchRuntimeError{
        BranchRuntimeError::InvalidReadBound{"lower user-key bound must not sort after upper user-key bound"}}));
  }
  auto range = user_key_scan_range(request.branch_id, kApiKeySpace, *space, lower, upper);
  if (!range) return std::unexpected(storage_api_error_from_branch_read(range.error()));
  auto shell = open_check(runtime, kReadNeedsOpen);
  if (!shell) return std::unexpected(shell.error());
  const std::uint64_t settled_through = runtime.timestamp_high_water().load(std::memory_order_acquire);
  auto snap = take_snapshot(**shell, request.branch_id);
  if (!snap) return std::unexpected(snap.error());
  // Placed after the checks, so a bad space, a closed handle or an unknown branch is still
  // reported with a limit of 0. The target is not resolved in that case, so an unreachable one
  // goes unreported.
  if (request.limit && *request.limit == 0) return 0;
  return visit_snapshot_scan(*snap, *range, request.target, std::nullopt, request.limit, settled_through, visit);
}

std::expected<std::uint64_t, StorageApiError> visit_prefix(const StorageRuntime& runtime,
                                                           const PrefixScanRequest& request, ReadRowVisitor visit) {
  auto space = storage_space_check(request.storage_space);
  if (!space) return std::unexpected(space.error());
  auto shell = open_check(runtime, kReadNeedsOpen);
  if (!shell) return std::unexpected(shell.error());
  const std::uint64_t settled_through = runtime.timestamp_high_water().load(std::memory_order_acquire);
  auto snap = take_snapshot(**shell, request.branch_id);
  if (!snap) return std::unexpected(snap.error());
  // The range is built after the snapshot, so an unknown branch is reported ahead of a prefix
  // error; visit_range does it the other way round.
  auto range = prefix_scan_range(request.branch_id, kApiKeySpace, *space, request.prefix);
  if (!range) return std::unexpected(storage_api_error_from_branch_read(range.error()));
  if (request.limit && *request.limit == 0) return 0;
  // The version filter travels to the scan as a bare number; visit_range has none and passes
  // nullopt.
  std::optional<std::uint64_t> above;
  if (request.above_version) above = request.above_version->value;
  return visit_snapshot_scan(*snap, *range, request.target, above, request.limit, settled_through, visit);
}

// Counts the live rows under a prefix without building rows for a visitor. Of the request it uses
// the space, branch, prefix and target; the limit and the version filter play no part.
std::expected<std::uint64_t, StorageApiError> count_live_prefix(const StorageRuntime& runtime,
                                                                const PrefixScanRequest& request) {
  auto space = storage_space_check(request.storage_space);
  if (!space) return std::unexpected(space.error());
  auto shell = open_check(runtime, kReadNeedsOpen);
  if (!shell) return std::unexpected(shell.error());
  const std::uint64_t settled_through = runtime.timestamp_high_water().load(std::memory_order_acquire);
  auto snap = take_snapshot(**shell, request.branch_id);
  if (!snap) return std::unexpected(snap.error());
  auto range = prefix_scan_range(request.branch_id, kApiKeySpace, *space, request.prefix);
  if (!range) return std::unexpected(storage_api_error_from_branch_read(range.error()));
  ReadTarget at = ReadTarget::at_version(snap->visible);
  std::optional<std::uint64_t> instant;
  if (request.target.kind != ReadTargetKind::Latest) {
    auto res = resolve(*snap->view, request.target, snap->visible, settled_through);
    if (!res) return std::unexpected(res.error());
    at = res->target;
    // Passed to the counter so that expiry is judged at the same moment as the read target; a
    // latest count passes none.
    if (res->instant) instant = res->instant->value;
  }
  auto counted = read_view_count_live(*snap->view, *range, at, instant);
  if (!counted) return std::unexpected(storage_api_error_from_branch_read(counted.error()));
  return counted->live;
}

std::expected<std::vector<ReadRow>, StorageApiError> scan_range(const StorageRuntime& runtime,
                                                                const RangeScanRequest& request) {
  std::vector<ReadRow> out;
  // The visitor always asks for more, so the scan ends at the limit or at the end of the range. If
  // it fails midway, the rows collected so far are dropped with the error.
  auto visited = visit_range(runtime, request, [&](const ReadRowView& row) {
    out.push_back(read_row_of(row));
    return true;
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return out;
}

std::expected<std::vector<ReadRow>, StorageApiError> scan_prefix(const StorageRuntime& runtime,
                                                                 const PrefixScanRequest& request) {
  std::vector<ReadRow> out;
  // Collects in the same way as scan_range: a failure returns no partial result.
  auto visited = visit_prefix(runtime, request, [&](const ReadRowView& row) {
    out.push_back(read_row_of(row));
    return true;
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return out;
}

// Returns the versions of one key, optionally those before a given version. The handle and branch
// are checked before the space here, so a closed runtime is reported ahead of a bad space.
std::expected<std::vector<ReadRow>, StorageApiError> read_key_history(const StorageRuntime& runtime,
                                                                      const KeyHistoryRequest& request) {
  auto shell = open_check(runtime, kReadNeedsOpen);
  if (!shell) return std::unexpected(shell.error());
  auto snap = take_snapshot(**shell, request.branch_id);
  if (!snap) return std::unexpected(snap.error());
  auto space = storage_space_check(request.storage_space);
  if (!space) return std::unexpected(space.error());
  const ReadView& view = *snap->view;

  // Refuses a starting point below the kept history, because an empty answer would look as if the
  // key had no older versions. With an earliest version of 10, a request before 10 passes and one
  // before 9 is refused. A retained floor of 20 also refuses 15, since either limit is enough.
  if (request.before_version) {
    auto timeline = load_branch_timeline(view);
    if (!timeline) return std::unexpected(timeline.error());
    const std::uint64_t b = request.before_version->value;
    const bool below_first = timeline->earliest_version && b < timeline->earliest_version->value;
    const bool below_floor = view.retained_version_floor && b < *view.retained_version_floor;
    if (below_first || below_floor) {
      return std::unexpected(StorageApiError{
          StorageApiError::RetainedHistoryUnavailable{request.branch_id, "commit version is outside retained history"}});
    }
  }
  // Comes after the history check, so unavailable history is reported even when no rows are
  // wanted.
  if (request.limit && *request.limit == 0) return std::vector<ReadRow>{};

  KeyHistoryOptions options;
  if (request.before_version) options.before = request.before_version->value;
  options.limit = request.limit;
  options.include_tombstones = request.include_deleted;
  // The visible version bounds the history too, so newer rows already held by the view stay out of
  // it.
  auto entries = read_view_key_history(view, logical_key(request.branch_id, *space, request.key), options,
                                       snap->visible);
  if (!entries) return std::unexpected(storage_api_error_from_branch_read(entries.error()));
  std::vector<ReadRow> out;
  out.reserve(entries->size());
  // One entry that cannot be converted fails the whole call; the rows before it are not returned.
  for (auto& entry : *entries) {
    auto row = storage_read_row_from_history(std::move(entry));
    if (!row) return std::unexpected(row.error());
    out.push_back(to_read_row(std::move(*row)));
  }
  return out;
}

}  // namespace velmor::storage
