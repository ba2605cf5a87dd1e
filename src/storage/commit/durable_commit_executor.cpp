/*
 * Carries one mutating commit from its checks through the write-ahead log into the branch's table
 * and on to visibility. The order is fixed: checks, gate and branch admission, stamping, log
 * append, table apply, publication. A failure before the append simply refuses the commit, while
 * one after it leaves a logged record behind and is noted in the unresolved gate. A commit that
 * belongs to a group takes the same path, but leaves its stamp in the group's record instead of
 * raising the visible version, and its rows may be handed back for a later apply.
 */
#include "storage/commit/durable_commit_executor.h"

#include <algorithm>

#include "core/atomic_raise.h"
#include "storage/branch/apply_rows.h"
#include "storage/branch/branch_facts.h"
#include "storage/commit/fact_conflicts.h"
#include "storage/keys/internal_key.h"
#include "storage/keys/physical_key.h"
#include "storage/read/timeline_index.h"
#include "storage/table/point_lookup.h"

namespace velmor::storage {

namespace {

using C = CommitRuntimeError;

// The largest record a segment can take after its header.
constexpr std::uint64_t kSegmentHeaderLen = 36;
constexpr std::uint64_t kMaxRecordLenCap = 67108925;

// A segment smaller than its header yields 0 instead of wrapping around to a huge limit. A segment
// of 1048576 bytes leaves 1048540 for the record.
std::uint64_t record_limit(std::uint64_t segment_size) {
  const std::uint64_t room = segment_size < kSegmentHeaderLen ? 0 : segment_size - kSegmentHeaderLen;
  return std::min(room, kMaxRecordLenCap);
}

// Only append, sync and flush count, since these act on the segment being written; a NotFound from
// another operation does not mean that this segment is gone.
bool is_wal_operation_not_found(const WalServiceError& error) {
  const auto* backend = error.get_if<WalServiceError::Backend>();
  if (backend == nullptr) return false;
  const bool operation = backend->operation == WalOperation::Append || backend->operation == WalOperation::Sync ||
                         backend->operation == WalOperation::Flush;
  return operation && backend->source.kind() == BackendErrorKind::NotFound;
}

}  // namespace

void raise_durable_position(std::atomic<std::uint64_t>& cell, std::uint64_t value) { raise_to(cell, value); }

bool wal_error_halts_writer(const WalServiceError& error) {
  return error.is<WalServiceError::ActiveObjectLost>() || is_wal_operation_not_found(error);
}

// Compares each row's version, branch and timestamp with those of the record and stops at the
// first mismatch, so a record cannot hold rows of another commit. The rows are taken by value and
// moved into the payload; on an error they are gone.
std::expected<WalCommitPayload, StorageFormatError> build_commit_wal_payload(const BranchId& branch,
                                                                            CommitVersion commit_version,
                                                                            Timestamp timestamp,
                                                                            std::optional<std::uint64_t> committed_at,
                                                                            std::vector<StorageRow> rows) {
  using F = StorageFormatError;
  for (const auto& row : rows) {
    if (row.commit_version != commit_version.value) return std::unexpected(F{F::InvalidValue{"commit_version"}});
    if (row.key.branch_id != branch) return std::unexpected(F{F::InvalidValue{"branch_id"}});
    if (row.timestamp != timestamp.value) return std::unexpected(F{F::InvalidValue{"commit_timestamp"}});
  }
  return WalCommitPayload{branch, commit_version, timestamp, committed_at, std::move(rows), {}};
}

std::expected<WalCommitPayload, CommitRuntimeError> encode_commit_wal_payload(const CommitStamp& stamp,
                                                                             std::vector<StorageRow> rows) {
  if (auto ok = check_wal_commit_row_count(rows.size()); !ok) {
    return std::unexpected(C{C::LowerLayer{CommitLowerLayer::WalFormat, "WAL commit payload rejected durable rows",
                                           share_error(std::move(ok.error()))}});
  }
  auto payload = build_commit_wal_payload(stamp.branch, stamp.commit_version, stamp.timestamp, stamp.instant,
                                          std::move(rows));
  if (!payload) {
    return std::unexpected(C{C::LowerLayer{CommitLowerLayer::WalFormat, "WAL record rejected durable row facts",
                                           share_error(std::move(payload.error()))}});
  }
  return std::move(*payload);
}

// Sorts append errors by what may have reached the log. A failed sync or flush, or an offset,
// length or size other than expected, may leave the record in place, so it is flagged uncertain. A
// lost segment or an uncertain repair means the writer is halted and is reported as unavailable.
// The rest are plain failures before visibility.
WalAppendFailure commit_error_from_wal_append(WalServiceError error) {
  const auto* backend = error.get_if<WalServiceError::Backend>();
  // Worked out before the error is moved into the result, because backend points into it.
  const bool uncertain_backend =
      backend != nullptr && (backend->operation == WalOperation::Sync || backend->operation == WalOperation::Flush);
  if (uncertain_backend || error.is<WalServiceError::UnexpectedAppendOffset>() ||
      error.is<WalServiceError::UnexpectedAppendLength>() ||
      error.is<WalServiceError::UnexpectedObjectSize>()) {
    return {C{C::LowerLayer{CommitLowerLayer::WalService, "WAL append durability is uncertain",
                            share_error(std::move(error))}},
            true};
  }
  if (error.is<WalServiceError::RepairUncertain>() || error.is<WalServiceError::ActiveObjectLost>()) {
    return {C{C::DurabilityUnavailable{"WAL writer is halted; reopen before appending"}}, false};
  }
  return {C{C::LowerLayer{CommitLowerLayer::WalService, "WAL append failed before commit visibility",
                          share_error(std::move(error))}},
          false};
}

namespace {

// A failed append through the port; one that means the active segment is
// gone halts the writer and is reported as that segment lost.
std::expected<WalAppendFacts, WalServiceError> failed_wal_append(DurableWalPort& wal, WalServiceError error) {
  if (wal_error_halts_writer(error)) {
    wal.mark_halted();
    return std::unexpected(WalServiceError{WalServiceError::ActiveObjectLost{wal.active_segment_id()}});
  }
  return std::unexpected(std::move(error));
}

// The newer of two versions of one key, each possibly absent, as the
// prior-version answer of a one-row commit.
PriorVersion newer_prior(const std::optional<OlderVersion>& a, const std::optional<OlderVersion>& b) {
  // On equal versions the first argument wins. A deletion at version 7 beats a live value at
  // version 5, so the answer is NotLive; two absent versions give NotLive as well.
  const OlderVersion* newest = a ? &*a : nullptr;
  if (b && (newest == nullptr || b->commit_version > newest->commit_version)) newest = &*b;
  return newest != nullptr && !newest->tombstone ? PriorVersion::Live : PriorVersion::NotLive;
}

}  // namespace

std::expected<void, CommitRuntimeError> append_durable_commit(DurableWalPort& wal, bool group_mode,
                                                              const WalCommitPayload& payload, bool always) {
  const BranchId branch = payload.branch;
  const CommitVersion version = payload.commit_version;
  // Turns a log error into the commit's error. An uncertain one is wrapped with the branch and
  // version, so the caller can tell which commit may or may not survive a restart.
  auto fail = [&](WalServiceError error) -> std::expected<void, CommitRuntimeError> {
    WalAppendFailure failure = commit_error_from_wal_append(std::move(error));
    if (failure.uncertain) {
      return std::unexpected(C{C::DurabilityUncertain{branch, version, "WAL append durability is uncertain",
                                                      share_error(std::move(failure.error))}});
    }
    return std::unexpected(std::move(failure.error));
  };
  // A group member is done once its record is appended: neither the write-out nor the always flag
  // is looked at on this path.
  if (group_mode) {
    auto appended = wal.append_commit_record(payload, true);
    // failed_wal_append returns an error on both of its paths, so its error can be taken without a
    // check. It also halts the writer, where needed, before the error is translated.
    if (!appended) return fail(failed_wal_append(wal, std::move(appended.error())).error());
    return {};
  }
  // A lone commit is acknowledged only once its bytes are with the
  // operating system, so a killed process cannot lose it: the port appends
  // the record and writes it out in one step.
  WalWrittenFacts done = wal.append_commit_record_written(payload);
  if (!done.appended) return fail(failed_wal_append(wal, std::move(done.appended.error())).error());
  // The record is already appended at this point, so a missing sync is reported as uncertain and
  // not as a failed commit.
  if (always && !done.appended->synced) {
    return std::unexpected(C{C::DurabilityUncertain{branch, version, "always durability requires a forced WAL append", {}}});
  }
  if (!done.written) {
    // The writer is halted here directly and the original error is kept. A flush that fails with
    // NotFound is thus still classed as uncertain, which fits a record whose append has succeeded.
    if (wal_error_halts_writer(done.written.error())) wal.mark_halted();
    return fail(std::move(done.written.error()));
  }
  return {};
}

// Makes a logged and applied commit visible. If the progress facts are refused, the commit can no
// longer be undone, so it is recorded in the gate as applied but not visible and the caller gets
// DurableButNotVisible.
std::expected<void, CommitRuntimeError> publish_commit_visibility(CommitVersion& visible_version,
                                                                  GroupStamp* group_stamp,
                                                                  const CommitStamp& stamp,
                                                                  Durability durability,
                                                                  const CommitProgress& progress,
                                                                  UnresolvedDurableGate& gate) {
  const CommitVersion version = stamp.commit_version;
  // The first version is set once and the last one by each member: members 11, 12 and 13 leave a
  // range of 11 to 13. The visible version is not touched on this path.
  if (group_stamp != nullptr) {
    if (!group_stamp->first_version) group_stamp->first_version = version;
    group_stamp->last = GroupMemberStamp{stamp.branch, version, stamp.timestamp};
    group_stamp->last_version = version;
    group_stamp->durability = durability;
    return {};
  }
  auto check = [&]() -> std::expected<void, CommitRuntimeError> {
    if (!progress.visible) return std::unexpected(C{C::InvalidVisibilityFacts{"visibility facts must include visible version"}});
    if (auto ok = check_commit_counters(progress); !ok) return ok;
    if (*progress.visible < visible_version) {
      return std::unexpected(C{C::InvalidVisibilityFacts{"visible version cannot regress"}});
    }
    visible_version = std::max(visible_version, *progress.visible);
    return {};
  };
  auto published = check();
  if (published) return {};
  const StaticText reason =
      commit_publication_reason(published.error(), "visible publication failed after durable branch apply");
  auto record = unresolved_applied_not_visible(CommitFacts{stamp.instant, stamp.branch, version, stamp.timestamp},
                                               durability, reason);
  if (!record) return std::unexpected(record.error());
  if (auto ok = record_unresolved_durable_commit(gate, *record); !ok) return std::unexpected(ok.error());
  return std::unexpected(C{C::DurableButNotVisible{stamp.branch, version, reason, {}}});
}

std::expected<CommitOutcomeRecord, CommitRuntimeError> execute_durable_commit(
    DurableCommitContext& ctx, CommitRequest&& request, std::uint64_t expected_generation, GroupStamp* group_stamp,
    std::optional<CommitVersion> version_floor, std::vector<StorageRow>* rows_out) {
  if (auto ok = check_commit_request(ctx.limits, request); !ok) return std::unexpected(std::move(ok.error()));
  CommitRequest& req = request;
  if (req.read_only) return std::unexpected(C{C::InvalidBatch{"durable commit executor requires mutating batch"}});
  if (req.durability_mode == Durability::NotDurable) {
    return std::unexpected(C{C::DurabilityUnavailable{"durable commit executor requires durable mode"}});
  }
  const bool always = req.durability_mode == Durability::Always;
  // The match is required both ways: a Standard commit is refused on a log that syncs each append,
  // just as an Always commit is on one that does not.
  if (ctx.wal.sync_each_append() != always) {
    return std::unexpected(C{C::DurabilityUnavailable{"durable commit executor requires matching WAL durability policy"}});
  }
  const std::uint64_t limit = record_limit(ctx.wal.segment_size());
  // A record within the general commit limit can still be too large for a small segment, so the
  // limit is taken from the segment size in use. Refusing here costs no version.
  if (req.encoded_record_size > limit) {
    return std::unexpected(C{C::CommitRecordTooLarge{req.encoded_record_size, limit}});
  }
  if (req.branch != ctx.branch_state.branch_id) {
    return std::unexpected(C{C::BranchMismatch{req.branch, ctx.branch_state.branch_id}});
  }
  if (auto r = count_commit_admission(req.mutations); !r) return std::unexpected(r.error());

  // A one-row commit that asks for its key's prior version has read the
  // branch outside its active table already (the write group made sure of
  // that read). The active table's newest version comes from the insert's
  // own search; rows handed to the group for a later apply are not placed
  // here, so the active table is searched now, before anything changes it.
  const bool report_prior = req.report_prior && req.mutations.size() == 1;
  // A null pointer means the read was not made; a pointer to an empty optional means it was made
  // and found no version.
  const std::optional<OlderVersion>* elsewhere = req.prior_elsewhere_read ? &req.prior_elsewhere : nullptr;
  std::optional<PriorVersion> searched_prior;
  // The search also has to come before the rows are built, because building them moves the key out
  // of the request.
  if (report_prior && rows_out != nullptr) {
    PointLookupRequest probe = new_point_lookup_request(req.mutations.front().key, std::nullopt, std::nullopt);
    // The answer needs only the version and the deletion flag.
    probe.with_value = false;
    const MemoryPointLookup hit = mutable_table_point_lookup(ctx.branch_state.active, probe);
    std::optional<OlderVersion> in_active;
    if (hit.row) in_active = OlderVersion{hit.row->commit_version, hit.row->is_tombstone};
    searched_prior = newer_prior(in_active, elsewhere != nullptr ? *elsewhere : std::nullopt);
  }

  // Released in reverse order of declaration: the branch guard, then the gate entry.
  std::optional<UnresolvedGateEntry> entry;
  // A group member does not enter the gate here, nor does a commit whose context says the gate has
  // been entered already.
  if (group_stamp == nullptr && !ctx.gate_entered) {
    auto entered = enter_unresolved_durable_gate(ctx.gate);
    if (!entered) return std::unexpected(entered.error());
    entry.emplace(std::move(*entered));
  }
  auto guard = admit_mutating_branch(ctx.commit_branches, ctx.guards, req.branch, req.read_only, expected_generation);
  if (!guard) return std::unexpected(guard.error());

  // Members of a group do not raise the visible version, so a later member has to start from the
  // last stamp in the group. With 10 visible and members 11 and 12 done, the third starts from 12.
  // The separate floor is used only outside a group.
  CommitVersion g = ctx.visible_version;
  if (group_stamp != nullptr) {
    g = std::max(g, group_stamp->last_version);
  } else if (version_floor) {
    g = std::max(g, *version_floor);
  }
  BranchState& state = ctx.branch_state;
  // From a successful stamp on, the version is used up. If encoding or appending then fails, the
  // next commit gets a higher number and a gap remains.
  auto stamped = stamp_commit_rows(state, req, g, ctx.stamps, ctx.limits, ctx.budget_check,
                                   "durable commit executor expected mutating allocation");
  if (!stamped) return std::unexpected(stamped.error());
  const CommitStamp& stamp = stamped->stamp;
  const CommitVersion version = stamp.commit_version;
  const CommitRowCounts counts = stamped->counted.counts;
  const Durability durability = always ? Durability::Always : Durability::Standard;

  auto payload = encode_commit_wal_payload(stamp, std::move(stamped->counted.rows));
  if (!payload) return std::unexpected(payload.error());
  // A row applied here goes into the table under its physical key and
  // version: written once, the key serves the WAL record too.
  const bool single = rows_out == nullptr && payload->rows.size() == 1;
  // The buffer keeps its capacity between commits on the same thread. The payload holds a view
  // into it, so it must stay unchanged until both the append and the apply are done.
  thread_local Bytes row_key;
  if (single) {
    row_key.clear();
    write_physical_key(payload->rows.front().key, row_key);
    const std::size_t physical = row_key.size();
    append_version_suffix(row_key, version.value);
    // The view is taken after the suffix is added, since growing the buffer may move its bytes. It
    // covers the physical key only: a 20-byte key leaves 28 bytes in the buffer, of which the log
    // record uses the first 20 and the table insert is given all 28.
    payload->row_key = BytesView(row_key.data(), physical);
  }
  // The log comes before the table: when the append fails, the function returns with no row
  // applied.
  if (auto ok = append_durable_commit(ctx.wal, group_stamp != nullptr, *payload, always); !ok) {
    return std::unexpected(ok.error());
  }
  const CommitFacts facts{stamp.instant, stamp.branch, version, stamp.timestamp};

  PriorVersion prior = searched_prior.value_or(PriorVersion::Unreported);
  if (rows_out != nullptr) {
    *rows_out = std::move(payload->rows);
  } else {
    // A single row takes the commit's instant into the timeline with it.
    auto applied = single ? apply_commit_row_to_branch(state, payload->rows.front(), report_prior, elsewhere,
                                                       stamp.instant, row_key)
                          : apply_commit_rows_to_branch(state, std::move(payload->rows));
    // A batch overwrites prior here too, but the outcome takes it over only when a one-row commit
    // asked for it.
    if (applied) prior = applied->prior;
    // The record is in the log but its rows are not in the table, so this cannot be reported as a
    // simple refusal.
    if (!applied) {
      constexpr StaticText reason = "branch state rejected durable commit rows after WAL append";
      auto record = unresolved_durable_not_applied(facts, durability, reason);
      if (!record) return std::unexpected(record.error());
      // Earlier members of the group are not visible yet either, so the record is widened to start
      // at the first of them. If version 13 fails in a group that began at 11, the range starts at
      // 11. The changed record is validated again before it is stored.
      if (group_stamp != nullptr && group_stamp->first_version) {
        record->range_start = *group_stamp->first_version;
        if (auto ok = validate_commit_progress(*record); !ok) return std::unexpected(ok.error());
      }
      if (auto ok = record_unresolved_durable_commit(ctx.gate, *record); !ok) return std::unexpected(ok.error());
      return std::unexpected(C{C::DurableButNotVisible{req.branch, version, reason, share_error(std::move(applied.error()))}});
    }
    // A batch records its instant once its rows are in. A single row has already taken it along,
    // so recording it here would enter it twice.
    if (stamp.instant && !single) timeline_index_record(*state.timeline, version.value, *stamp.instant);
  }

  const CommitProgress progress = visible_commit_progress(version, true);
  if (auto ok = publish_commit_visibility(ctx.visible_version, group_stamp, stamp, durability, progress, ctx.gate); !ok) {
    return std::unexpected(ok.error());
  }
  // A group member's outcome reads Visible as well, although its own call has left the context's
  // visible version where it was.
  auto outcome = build_commit_outcome(req.branch, CommitOutcomeKind::Visible, kVisiblePhase, durability, facts,
                                      counts, progress, false);
  if (outcome && report_prior) outcome->prior = prior;
  return outcome;
}

}  // namespace velmor::storage
