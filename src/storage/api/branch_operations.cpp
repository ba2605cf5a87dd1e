/*
 * Carries out one branch request in two phases: it first reads branch state and history without
 * keeping the runtime lock, then makes a single change under it. The entry point rejects nil ids
 * and dispatches on the kind; Describe and List only read, while the other kinds go through
 * locked_change. Inside that call a non-null durable runtime selects the durable variant of the
 * change, otherwise the cache variant runs. State may move between the two phases, so the early
 * checks give precise errors but do not settle the outcome. The changing paths test the ambiguous
 * flag before they look at the result.
 */
#include "storage/api/branch_operations.h"

#include "storage/api/branch_timeline_api.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/api_conversions.h"

namespace velmor::storage {
namespace {

using Outcome = BranchOperationOutcome;

// An absent generation becomes 1 and an explicit 7 stays 7. Zero is refused, so a new branch is
// never requested with generation 0.
std::expected<std::uint64_t, StorageApiError> new_generation(std::optional<std::uint64_t> g) {
  if (g && *g == 0) return invalid_api_argument("branch_generation", "branch generation must be nonzero");
  return g.value_or(1);
}

// Here 0 is the internal form of "no expectation", which is why a caller may not send it: an
// explicit 0 would be indistinguishable from an absent value and would switch the generation check
// off.
std::expected<std::uint64_t, StorageApiError> expected_generation(std::optional<std::uint64_t> g) {
  if (g && *g == 0) return invalid_api_argument("branch_generation", "expected branch generation must be nonzero");
  return g.value_or(0);
}

// Runs one runtime change under the mutex after the open check. A durable
// change whose catalog publication ended with an unknown outcome sets
// `ambiguous`: the caller answers "maybe committed" whatever the result.
template <class F>
auto locked_change(const StorageRuntime& runtime, F&& f)
    -> std::expected<typename std::invoke_result_t<F, DurableRuntime*, CacheRuntime&>::value_type, StorageApiError> {
  // A runtime that fails the open check returns here, before the lock is taken and before f runs,
  // so the ambiguous flag keeps the caller's initial value.
  auto shell = open_check(runtime, kBranchOpNeedsOpen);
  if (!shell) return std::unexpected(shell.error());
  bool queued = false;
  // The lambda exists for its scope: locked is destroyed when it returns, so the mutex is free
  // again before the worker is woken and before errors are converted.
  auto result = [&]() {
    LockedRuntime locked = (*shell)->runtime->lock();
    // f receives a null durable pointer when the runtime has no durable part, and must choose its
    // variant by that. It runs with the lock held, so it must not call helpers that take the
    // runtime lock themselves.
    auto changed = f(locked.durable(), locked.core());
    // A fork may have queued the materialization of its inherited layer.
    queued = locked.core().queue.queued_count() > 0;
    return changed;
  }();
  // The queue was counted under the lock, but the wake comes after it is released, so a woken
  // worker does not run straight into this thread's lock. It happens even if f failed, because the
  // count covers the whole queue and not just this request's work.
  if (queued) wake_background_worker(**shell, kWakeAfterRequest);
  if (!result) return std::unexpected(storage_api_error_from_lifecycle(std::move(result.error())));
  return std::move(*result);
}

// Reports neither success nor failure. A caller that gets this error has to look at the branch
// again before it retries, since the change may already be in place.
std::unexpected<StorageApiError> maybe_committed() {
  return std::unexpected(StorageApiError{StorageApiError::DurableUncertain{
      "branch catalog publication outcome is unknown; the change may be committed", {}}});
}

std::expected<Outcome, StorageApiError> create(const StorageRuntime& runtime, const BranchOperationRequest& req) {
  Outcome out;
  auto found = find_runtime_branch(runtime, req.branch_id);
  if (found) {
    // Creating over a deleted branch reports the generation it replaces. A live branch is not
    // refused here; the request goes on to the runtime call, which decides under the lock.
    if (found->deleted) out.previous_generation = found->generation;
  } else if (!found.error().is<StorageApiError::BranchNotFound>()) {
    return std::unexpected(found.error());
  }
  auto generation = new_generation(req.generation);
  if (!generation) return std::unexpected(generation.error());
  // Taken before the lock and handed to the cache variant only; the durable variant is called
  // without it.
  const auto stamp = runtime_stamp(runtime);
  bool ambiguous = false;
  auto created = locked_change(runtime, [&](DurableRuntime* durable, CacheRuntime& core) {
    if (durable) return create_branch_durable(*durable, core, req.branch_id, *generation, ambiguous);
    return create_branch_cache(core, req.branch_id, *generation, stamp);
  });
  // Tested before the result, because with an unknown publication outcome neither a value nor an
  // error in created can be relied on.
  if (ambiguous) return maybe_committed();
  if (!created) return std::unexpected(created.error());
  out.outcome = BranchOperationResult::Created;
  // Read the generation before the next line but one moves the descriptor away.
  out.generation = created->generation;
  out.descriptors.push_back(std::move(*created));
  return out;
}

// Reduces the three fork kinds to one commit version of the source, then shares the rest:
// generation, oldest retained version, locked change. Only a fork by timestamp fills
// fork_timestamp, and any failed step returns before the runtime is changed.
std::expected<Outcome, StorageApiError> fork(const StorageRuntime& runtime, const BranchOperationRequest& req) {
  const BranchId source = req.source_branch_id;
  CommitVersion version;
  std::optional<Timestamp> fork_timestamp;
  switch (req.kind) {
    case BranchOperationKind::ForkFromHead: {
      auto head = branch_head_version(runtime, source);
      if (head) {
        version = *head;
      } else if (head.error().is<StorageApiError::RetainedHistoryUnavailable>()) {
        version = CommitVersion{0};  // a source without commits forks empty
      } else {
        return std::unexpected(head.error());
      }
      break;
    }
    case BranchOperationKind::ForkAtVersion: {
      // Two separate limits apply: the version must lie within the source's timeline, and it must
      // not be below the view's retained floor.
      if (auto ok = check_version_in_retained_history(runtime, source, req.version); !ok) {
        return std::unexpected(ok.error());
      }
      if (auto ok = check_fork_version_floor(runtime, source, req.version); !ok) return std::unexpected(ok.error());
      version = req.version;
      break;
    }
    case BranchOperationKind::ForkAtTimestamp: {
      auto timeline = load_full_branch_timeline(runtime, source);
      if (!timeline) return std::unexpected(timeline.error());
      TimelineTimestampLookup lookup = timeline_first_at_or_after(*timeline, req.timestamp);
      switch (lookup.position) {
        case TimestampPosition::Empty:
        // An empty timeline and a timestamp before its start get the same answer, since in both
        // cases there is no retained commit to fork from.
        case TimestampPosition::BeforeEarliest:
          return std::unexpected(StorageApiError{
              StorageApiError::TimestampHistoryUnavailable{source, "timestamp is outside retained timeline history"}});
        case TimestampPosition::AfterLatest:
          return std::unexpected(StorageApiError{
              StorageApiError::TimestampHistoryUnavailable{source, "timestamp is newer than retained timeline history"}});
        case TimestampPosition::Found: break;
      }
      version = lookup.commit_version.value_or(CommitVersion{0});
      // The version came from the timeline, so the range check is not repeated, but the floor is a
      // separate limit and still has to be tested.
      if (auto ok = check_fork_version_floor(runtime, source, version); !ok) return std::unexpected(ok.error());
      // Reports the timestamp that was asked for, not the instant of the commit that was chosen.
      fork_timestamp = req.timestamp;
      break;
    }
    default: break;
  }

  auto generation = new_generation(req.generation);
  if (!generation) return std::unexpected(generation.error());
  // Stays 0 when the source has no earliest version or its history is unavailable, so a source
  // without commits can still be forked; other timeline errors end the request.
  std::uint64_t first_retained = 0;
  {
    auto timeline = load_full_branch_timeline(runtime, source);
    if (timeline) {
      if (timeline->earliest_version) first_retained = timeline->earliest_version->value;
    } else if (!timeline.error().is<StorageApiError::RetainedHistoryUnavailable>()) {
      return std::unexpected(timeline.error());
    }
  }
  const auto stamp = runtime_stamp(runtime);
  bool ambiguous = false;
  auto forked = locked_change(runtime, [&](DurableRuntime* durable, CacheRuntime& core) {
    if (durable) {
      return fork_branch_durable(*durable, core, source, req.branch_id, *generation, version.value,
                                 first_retained, ambiguous);
    }
    return fork_branch_cache(core, source, req.branch_id, *generation, version.value, first_retained, stamp);
  });
  if (ambiguous) return maybe_committed();
  if (!forked) return std::unexpected(forked.error());
  Outcome out;
  out.outcome = BranchOperationResult::Forked;
  out.generation = forked->generation;
  out.fork_version = version;
  out.fork_timestamp = fork_timestamp;
  out.forked = true;
  out.descriptors.push_back(std::move(*forked));
  return out;
}

std::expected<Outcome, StorageApiError> clear_or_delete(const StorageRuntime& runtime,
                                                        const BranchOperationRequest& req, bool remove) {
  auto found = find_runtime_branch(runtime, req.branch_id);
  if (!found) return std::unexpected(found.error());
  // Refuses to delete the last active branch: with two active branches the size is 2 and the
  // delete goes on, with one it stops here. A branch already marked deleted skips this test, as
  // removing it cannot lower the active count.
  if (remove && !found->deleted) {
    auto active = list_runtime_branches(runtime, false);
    if (!active) return std::unexpected(active.error());
    if (active->size() < 2) {
      return std::unexpected(
          StorageApiError{StorageApiError::InvalidRuntimeState{"delete would remove the last active branch"}});
    }
  }
  auto expected = expected_generation(req.generation);
  if (!expected) return std::unexpected(expected.error());
  const auto stamp = runtime_stamp(runtime);
  bool ambiguous = false;
  auto changed = locked_change(runtime, [&](DurableRuntime* durable,
                                            CacheRuntime& core) -> std::expected<BranchChange, LifecycleError> {
    if (durable) {
      DurableBranchOutcome out = remove ? delete_branch_durable(*durable, core, req.branch_id, *expected)
                                        : clear_branch_durable(*durable, core, req.branch_id, *expected);
      // The durable calls return the flag inside their outcome, while locked_change passes on only
      // the change, so the flag is copied out through the captured reference.
      ambiguous = out.ambiguous;
      return std::move(out.change);
    }
    return remove ? delete_branch_cache(core, req.branch_id, *expected, stamp)
                  : clear_branch_cache(core, req.branch_id, *expected);
  });
  if (ambiguous) return maybe_committed();
  if (!changed) return std::unexpected(changed.error());
  Outcome out;
  out.outcome = remove ? BranchOperationResult::Deleted : BranchOperationResult::Cleared;
  // The previous generation comes from the lookup made before the lock, the new one from the
  // change itself.
  out.previous_generation = found->generation;
  out.generation = changed->descriptor.generation;
  out.release_counts = std::array<std::uint64_t, 3>{changed->released.tables, changed->released.objects,
                                                    changed->released.readers};
  out.descriptors.push_back(std::move(changed->descriptor));
  return out;
}

}  // namespace

std::expected<BranchOperationOutcome, StorageApiError> branch_operation(const StorageRuntime& runtime,
                                                                        const BranchOperationRequest& request) {
  using K = BranchOperationKind;
  // List is the one kind that does not name a branch, so it alone may leave the id nil.
  if (request.kind != K::List && request.branch_id.is_nil()) {
    return invalid_api_argument("branch_id", "branch id must not be all zero");
  }
  const bool is_fork = request.kind == K::ForkFromHead || request.kind == K::ForkAtVersion ||
                       request.kind == K::ForkAtTimestamp;
  if (is_fork && request.source_branch_id.is_nil()) {
    return invalid_api_argument("source_branch_id", "branch id must not be all zero");
  }
  switch (request.kind) {
    case K::Create: return create(runtime, request);
    case K::Describe: {
      auto found = find_runtime_branch(runtime, request.branch_id);
      if (!found) return std::unexpected(found.error());
      Outcome out;
      out.outcome = BranchOperationResult::Described;
      out.previous_generation = found->generation;
      out.generation = found->generation;
      // Moved last, because both generation fields above are read from the same descriptor.
      out.descriptors.push_back(std::move(*found));
      return out;
    }
    case K::List: {
      auto all = list_runtime_branches(runtime, false);
      if (!all) return std::unexpected(all.error());
      Outcome out;
      out.outcome = BranchOperationResult::Listed;
      out.descriptors = std::move(*all);
      return out;
    }
    case K::ForkFromHead:
    case K::ForkAtVersion:
    case K::ForkAtTimestamp: return fork(runtime, request);
    case K::Clear: return clear_or_delete(runtime, request, false);
    case K::Delete: return clear_or_delete(runtime, request, true);
  }
  // Reached only when kind holds a value outside the enumerators, such as 8 cast from an integer.
  return invalid_api_argument("kind", "branch operation kind is not supported");
}

}  // namespace velmor::storage
