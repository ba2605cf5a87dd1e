#include "storage/maintenance/lane_runner.h"
#include "core/saturating.h"
#include "storage/keys/byte_order.h"
#include "storage/reclaim/reclaim_runners.h"

#include <array>
#include <chrono>
#include <set>
#include <thread>

#include "storage/cache/cache_runtime.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/lifecycle/lifecycle_facts.h"
#include "storage/lifecycle/maintenance_facts.h"
#include "storage/maintenance/branch_candidates.h"
#include "storage/maintenance/pass_completion.h"
#include "storage/reclaim/quarantine_purge.h"
#include "storage/reclaim/quarantine_repair.h"
#include "storage/reclaim/quarantine_store.h"
#include "storage/reclaim/table_reachability.h"
#include "storage/table/immutable_table.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;
using K = MaintenanceTaskKind;

constexpr int kReclaimCheckedOutWaits = 20;
constexpr std::chrono::microseconds kReclaimCheckedOutWait{250};

MaintenancePassReport failed_report(LifecycleError error, StaticText note) {
  MaintenancePassReport r = failed_pass_report(std::move(error));
  r.failure_message = note;
  return r;
}

// The pass failed before it could judge anything: the runtime records the
// debt, never more than Degraded level 2.
void observe_failure(CacheRuntime& core, const BranchId& branch) {
  escalate_recovery_health(core.health, quarantine_debt_observation(branch, "quarantine operation has health debt"));
}

std::uint64_t now_micros() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  return micros > 0 ? static_cast<std::uint64_t>(micros) : 1;
}

// Every quarantined object's blocks leave the cache, in one pass over it:
// nothing will read them again. The cache has locks of its own, and no
// reader can bring an unreachable table's blocks back (a replaced view that
// still names it keeps it out of the batch), so a worker drops them with the
// runtime mutex released.
void invalidate_cached_tables(TableBlockCache* cache, const std::vector<std::string>& names) {
  if (cache == nullptr) return;
  std::vector<BytesView> ids;
  ids.reserve(names.size());
  for (const std::string& name : names) {
    // The cache keys a table's blocks by its object name (1 to 512 bytes).
    if (!name.empty() && name.size() <= 512) {
      ids.emplace_back(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    }
  }
  if (!ids.empty()) cache->invalidate_tables(ids);
}

// Every quarantined object's record leaves the catalog.
void forget_cataloged_objects(DurableRuntime& durable, const std::vector<std::string>& names) {
  TableManifestCatalog& catalog = durable.table_catalog;
  for (const std::string& name : names) {
    auto owner = catalog.objects.find(name);
    if (owner == catalog.objects.end()) continue;
    catalog.identities.erase(owner->second);
    catalog.objects.erase(owner);
  }
}

// A flush, compaction or materialization running: preheat waits for its publication.
bool rewrite_in_flight(const CacheRuntime& core) {
  for (const auto& t : core.queue.active()) {
    if ((t.request.kind == K::Flush || t.request.kind == K::Compaction ||
                      t.request.kind == K::Materialization)) {
      return true;
    }
  }
  return false;
}

bool preheat_wanted(const ReclaimState& state) {
  return state.preheat_requested || (state.preheat_cursor && !state.preheat_saturated);
}

// What an earlier session left (a branch deleted just before close, a move
// or purge cut short) is looked for once: unreachable objects make a sweep
// due, a non-empty quarantine queues its purge. Looking is no pass.
void look_for_leftovers(DurableRuntime& durable, CacheRuntime& core) {
  auto reachability = collect_table_reachability(durable, core);
  if (!reachability || !collect_unreachable_object_names(reachability->objects).empty()) {
    core.queue.note_reclaim_backlog(1);
  }
  auto codec = validate_codec_id(durable.plan.codec_id);
  if (!codec) return;
  auto loaded = load_quarantine_inventory(*durable.backend, core.seeded_branch, durable.database_id, *codec);
  if (!loaded || !loaded->inventory.entries.empty()) {
    (void)core.queue.enqueue(new_purge_task(core.seeded_branch), core.lifecycle, *core.ledger);
  }
}

}  // namespace

void request_cache_preheat(ReclaimState& state) {
  state.preheat_requested = true;
  state.preheat_saturated = false;
}

std::expected<MaintenancePassReport, LifecycleError> run_quarantine_task(DurableRuntime& durable, CacheRuntime& core,
                                                                         const MaintenanceTaskRequest& task,
                                                                         QuarantinePassCounts* counts,
                                                                         const MutexRelease* release) {
  if (task.kind != K::Quarantine) {
    return std::unexpected(L{L::MaintenanceTaskFailed{"quarantine runner requires quarantine task"}});
  }
  auto codec = validate_codec_id(durable.plan.codec_id);
  if (!codec) return std::unexpected(codec.error());
  QuarantinePassCounts local;
  QuarantinePassCounts& c = counts ? *counts : local;
  c = {};
  // The references this pass takes are at least as recent as every
  // manifest recorded so far.
  durable.reclaim.references_dropped_judged = durable.table_catalog.references_dropped;
  // A worker lists the store (the directory listing, a metadata lookup per
  // object, the manifests and quarantine inventories) with the mutex
  // released, and takes what the runtime references only afterwards, under
  // it: an object written after the listing is not in it, so it is never
  // judged, and one listed and then installed is referenced by then.
  std::optional<std::expected<StoredTableFamily, LifecycleError>> stored;
  if (release != nullptr) {
    ObjectBackend& backend = *durable.backend;
    const BranchId branch = core.seeded_branch;
    const DatabaseId database_id = durable.database_id;
    const std::string codec_id = durable.plan.codec_id;
    (*release)([&] { stored.emplace(read_stored_table_family(backend, branch, database_id, codec_id)); });
  }
  // A write group holds its branch's state only while it applies rows,
  // without the mutex; the proof cannot see that state meanwhile. A worker
  // lets the mutex go for a moment, a few times, rather than give up a pass
  // that a steady stream of commits would otherwise defer every time.
  for (int wait = 0; release != nullptr && !core.registry.checked_out.empty() && wait < kReclaimCheckedOutWaits; ++wait) {
    (*release)([] { std::this_thread::sleep_for(kReclaimCheckedOutWait); });
  }
  // Readers that still hold a replaced view may read any table it named:
  // those objects wait for the last such reader, the others move now. A
  // reader holds its view for one read, but under a steady load some read
  // nearly always holds one, and deferring the whole sweep then left every
  // input a compaction replaced in the directory for seconds.
  std::optional<std::set<std::string>> held{std::in_place};
  if (core.branch_views.prune_retired() > 0) held = held_retired_view_object_names(durable, core);

  std::expected<TableReachability, LifecycleError> reachability =
      !stored     ? collect_table_reachability(durable, core)
      : *stored   ? collect_table_reachability(durable, core, std::move(**stored))
                  : std::expected<TableReachability, LifecycleError>(std::unexpected(std::move(stored->error())));
  if (!reachability) {
    observe_failure(core, core.seeded_branch);
    return failed_report(std::move(reachability.error()), "maintenance task failed");
  }
  // Only an object with a proof of what it was judged against is moved.
  std::vector<std::string> unreachable;
  std::size_t held_back = 0;
  unreachable.reserve(reachability->proofs.size());
  for (const ReachabilityProof& proof : reachability->proofs) {
    if (!held || held->contains(proof.object_name)) {
      ++held_back;
    } else {
      unreachable.push_back(proof.object_name);
    }
  }
  c.reader_pinned = held_back > 0;
  MaintenancePassReport report;
  report.pass_counters[2] = 1;  // runs
  if (unreachable.empty() && !c.reader_pinned) {
    if (!reachability->complete) {
      report.outcome = MaintenanceOutcome::Deferred;
      report.deferral_reason = DeferralReason::IncompleteProof;
      report.deferral = StaticText("table-object sweep deferred: reachability proof incomplete");
      report.pass_counters[3] = 1;
      return report;
    }
    report.outcome = MaintenanceOutcome::Nothing;
    report.deferral = StaticText("no unreachable table objects");
    return report;
  }
  if (unreachable.empty()) {
    report.outcome = MaintenanceOutcome::Deferred;
    report.deferral_reason = DeferralReason::ReaderPinned;
    report.deferral = StaticText("table-object sweep deferred: retired read view still held");
    report.pass_counters[3] = 1;  // deferrals
    c.remaining = held_back;
    return report;
  }
  const std::size_t judged = std::min(unreachable.size(), kSweepBatchLimit);
  // What a held view keeps counts as remaining: the sweep stays due.
  c.remaining = unreachable.size() - judged + held_back;
  if (!durable.reclaim.quarantine_time_first) durable.reclaim.quarantine_time_first = now_micros();
  const std::uint64_t stamp = quarantine_timestamp(durable.reclaim);
  durable.reclaim.quarantine_time_first.reset();
  // The batch is claimed while it moves: no writer may take one of its names
  // over meanwhile, and every other reclamation step leaves it alone. A name
  // a writer registered since the judgment (an output about to be published
  // under it) is left for a later pass.
  InflightGuard moving(durable.reclaim.inflight, InflightGuard::Role::Sweep);
  std::vector<std::string> claimed;
  claimed.reserve(judged);
  for (std::size_t i = 0; i < judged; ++i) {
    if (retain_inflight_table_object(moving, unreachable[i])) {
      claimed.push_back(std::move(unreachable[i]));
    } else {
      ++c.remaining;
    }
  }
  unreachable = std::move(claimed);
  const std::size_t batch = unreachable.size();
  // Records are made under the mutex (they read the runtime's health); a
  // record that cannot be made ends the batch there, after the moves before it.
  std::vector<std::optional<QuarantineRecord>> records;
  std::optional<LifecycleError> record_error;
  records.reserve(batch);
  for (std::size_t i = 0; i < batch; ++i) {
    auto source = ObjectName::from_text(unreachable[i]);
    if (!source) {
      records.emplace_back();  // a name that does not parse: counted as failed
      continue;
    }
    auto record = validate_quarantine_record(*codec, std::move(*source), core.seeded_branch, durable.database_id,
                                             stamp, quarantine_gate_for(core.health));
    if (!record) {
      record_error = std::move(record.error());
      break;
    }
    records.push_back(std::move(*record));
  }
  std::optional<RecoveryHealth> observation;
  std::vector<std::string> gone;  // left their live place (moved, resumed, already quarantined, absent)
  // The moves copy and sync whole objects. Nothing can make an unreachable
  // object reachable again: states, views and manifests only ever gain
  // objects that are new or still reachable, and the batch's names are held
  // in the in-flight registry. So a worker moves them with the mutex released.
  ObjectBackend& backend = *durable.backend;
  const SharedBlockCache cache = core.block_cache;
  auto move_batch = [&] {
    // Names that do not parse count as failed; the rest move as one batch
    // with one inventory publication.
    std::vector<QuarantineRecord> valid;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!records[i]) {
        ++c.failed;
        continue;
      }
      valid.push_back(*records[i]);
      positions.push_back(i);
    }
    // A pass that has copied its byte allowance leaves the rest of its
    // batch to the next one, so one pass stays short. A backend that shares
    // the stored bytes copies none: its moves cost the same whatever their
    // size, and the whole batch goes in one pass (a large compaction
    // replaces its inputs all at once, and they should not wait a pass per
    // allowance while the directory holds them beside their replacements).
    const std::uint64_t allowance = backend.copies_share_bytes() ? UINT64_MAX : kSweepBatchBytes;
    std::vector<QuarantineEntryReport> moves = move_objects_to_quarantine_batch(backend, valid, allowance);
    c.remaining += valid.size() - moves.size();
    for (std::size_t k = 0; k < moves.size(); ++k) {
      QuarantineEntryReport& moved = moves[k];
      const std::string& name = unreachable[positions[k]];
      if (moved.observed_health) observation = moved.observed_health;
      switch (moved.outcome) {
        case QuarantineEntryOutcome::Moved:
        case QuarantineEntryOutcome::Resumed:
          report.objects.push_back(name);
          report.bytes_reclaimed = saturating_add(report.bytes_reclaimed, moved.size_bytes);
          [[fallthrough]];
        case QuarantineEntryOutcome::AlreadyQuarantined:
        case QuarantineEntryOutcome::SourceAbsent:
          ++c.quarantined;
          gone.push_back(name);
          break;
        default:
          ++c.failed;
          if (!report.error && moved.error) report.error = moved.error;
          break;
      }
    }
    invalidate_cached_tables(cache.get(), gone);
  };
  if (release != nullptr) {
    (*release)(move_batch);
  } else {
    move_batch();
  }
  if (record_error) {
    forget_cataloged_objects(durable, gone);
    return std::unexpected(std::move(*record_error));
  }
  forget_cataloged_objects(durable, gone);
  if (observation) escalate_recovery_health(core.health, *observation);
  report.objects_affected = report.objects.size();
  report.state_changes = c.quarantined;
  report.pass_counters[1] = c.failed;
  report.pass_counters[2] = 1;
  report.outcome = c.quarantined > 0 ? MaintenanceOutcome::Reclaimed : MaintenanceOutcome::Nothing;
  return report;
}

std::expected<MaintenancePassReport, LifecycleError> run_purge_task(DurableRuntime& durable, CacheRuntime& core,
                                                                    const MaintenanceTaskRequest& task,
                                                                    const MutexRelease* release) {
  if (task.kind != K::Purge) return std::unexpected(L{L::MaintenanceTaskFailed{"purge request requires purge task"}});
  BranchId target;
  if (task.scope.tag == MaintenanceScope::Tag::Quarantine) {
    target = core.seeded_branch;
  } else if (task.scope.tag == MaintenanceScope::Tag::Branch) {
    target = task.scope.branch;
  } else {
    return std::unexpected(L{L::MaintenanceTaskFailed{"purge task scope is invalid"}});
  }
  auto codec = validate_codec_id(durable.plan.codec_id);
  if (!codec) return std::unexpected(codec.error());
  auto loaded = load_quarantine_inventory(*durable.backend, target, durable.database_id, *codec);
  if (!loaded) return std::unexpected(lifecycle_error_from_quarantine_error(std::move(loaded.error())));
  auto proof = check_purge_request(task, core.health, core.seeded_branch, loaded->inventory_token);
  if (!proof) return std::unexpected(proof.error());
  // The deletes (each can wait in the file system) run with the mutex
  // released when a worker runs the task: quarantined objects are reachable
  // from nothing, and the reclaim lane keeps every other quarantine step out.
  ObjectBackend& backend = *durable.backend;
  const DatabaseId database_id = durable.database_id;
  std::optional<decltype(purge_quarantine(backend, target, database_id, *codec, *proof))> purged;
  auto purge = [&] { purged.emplace(purge_quarantine(backend, target, database_id, *codec, *proof)); };
  if (release != nullptr) {
    (*release)(purge);
  } else {
    purge();
  }
  if (!*purged) return std::unexpected(purged->error());
  if ((*purged)->observed_health && (*purged)->state != PurgeState::DeferredRecoveryHealth) {
    escalate_recovery_health(core.health, *(*purged)->observed_health);
  }
  return purge_outcome_report(**purged);
}

std::expected<MaintenancePassReport, LifecycleError> run_repair_task(DurableRuntime& durable, CacheRuntime& core,
                                                                     const MaintenanceTaskRequest& task) {
  if (task.kind != K::Repair) return std::unexpected(L{L::MaintenanceTaskFailed{"repair request requires repair task"}});
  std::optional<BranchId> target;
  if (task.scope.tag == MaintenanceScope::Tag::Branch) {
    target = task.scope.branch;
  } else if (task.scope.tag != MaintenanceScope::Tag::Global && task.scope.tag != MaintenanceScope::Tag::Quarantine) {
    return std::unexpected(L{L::MaintenanceTaskFailed{"repair task scope is invalid"}});
  }
  auto codec = validate_codec_id(durable.plan.codec_id);
  if (!codec) return std::unexpected(codec.error());
  auto reconciled = reconcile_quarantine_inventory(*durable.backend, target, durable.database_id, *codec);
  if (!reconciled) return std::unexpected(reconciled.error());
  if (reconciled->observed_health) escalate_recovery_health(core.health, *reconciled->observed_health);
  return quarantine_reconcile_report(*reconciled);
}

std::optional<CachePreheatJob> start_cache_preheat_chunk(ReclaimState& state, CacheRuntime& core) {
  if (!preheat_wanted(state) || !core.block_cache) return std::nullopt;
  // Preheat never competes with work that relieves memory pressure.
  const std::uint64_t total = core.ledger ? core.ledger->budget().total_bytes : 0;
  const std::uint64_t charged = core.ledger ? storage_budget_charged_bytes(*core.ledger) : 0;
  const std::uint64_t cache = core.block_cache->charged_bytes();
  const std::uint64_t other = charged > cache ? charged - cache : 0;
  const std::uint64_t four_fifths = (total > UINT64_MAX / 4 ? UINT64_MAX : total * 4) / 5;
  if ((charged > cache && total != 0 && (other > total || other >= four_fifths)) || rewrite_in_flight(core)) {
    state.preheat_requested = false;
    state.preheat_saturated = true;
    return std::nullopt;
  }
  const bool fresh_pass = !state.preheat_cursor;
  if (fresh_pass) state.preheat_requested = false;
  CachePreheatJob job;
  job.cursor = std::move(state.preheat_cursor);
  state.preheat_cursor.reset();
  job.allowance = kPreheatChunkBytes;
  // Every table a read of a live branch may reach: its own levels, then its
  // inherited layers (nearest source first), whose tables a fork reads as
  // its own and which its source may no longer hold. A table reached from
  // several branches is warmed once, under the first branch listed.
  std::set<Bytes> listed;
  // The cache names a table's blocks by its object name; only a fresh pass
  // lets go of blocks, so only a fresh pass gathers the names it keeps.
  std::set<Bytes> held_objects;
  const auto take = [&](const BranchId& branch, const TableLevels& levels) {
    for (const auto& level : levels) {
      for (const auto& table : level) {
        const auto* stored = dynamic_cast<const ImmutableTableSource*>(table.source.get());
        if (stored == nullptr) continue;
        if (fresh_pass) held_objects.insert(bytes_of(stored->reader().facts.object.text()));
        if (!listed.insert(table.identity).second) continue;
        job.tables.push_back({branch, std::string(table.identity.begin(), table.identity.end()), table.source});
      }
    }
  };
  for (const BranchDescriptor& d : list_branch_descriptors(core.registry, false)) {
    std::optional<PreheatSource> source = preheat_branch_tables(core.registry, d.branch_id);
    if (!source) continue;
    take(source->branch, source->level_tables);
    for (const InheritedLayer& layer : source->inherited) take(source->branch, layer.levels);
  }
  // A new pass first lets go of the blocks of tables no branch holds any
  // more (compacted away, released by a delete or a clear): they would only
  // take the room of the blocks this pass warms. A resumed pass keeps what
  // its start left.
  if (fresh_pass) core.block_cache->retain_table_blocks(held_objects);
  return job;
}

CachePreheatChunk run_cache_preheat_chunk(const CachePreheatJob& job) {
  CachePreheatChunk out;
  std::uint64_t left = job.allowance;
  std::uint64_t refused_in_a_row = 0;
  bool started = !job.cursor;
  for (const auto& table : job.tables) {
    std::uint64_t start_block = 0;
    if (!started) {
      if (job.cursor->branch != table.branch || job.cursor->table_identity != table.identity) continue;
      started = true;
      start_block = job.cursor->offset;
    }
    if (left == 0) {
      out.cursor = PreheatCursor{table.branch, table.identity, start_block};
      return out;
    }
    const auto& source = static_cast<const ImmutableTableSource&>(*table.source);
    PreheatProgress progress = preheat_table_blocks(source.reader(), start_block, left);
    if (progress.state == PreheatProgress::State::Failed) {
      out.error = progress.error ? lifecycle_error_from_table_runtime_error(std::move(*progress.error))
                                 : L{L::MaintenanceTaskFailed{"maintenance task failed"}};
      return out;
    }
    left = left > progress.bytes_read ? left - progress.bytes_read : 0;
    out.inserted = saturating_add(out.inserted, progress.inserted);
    out.bytes_read = saturating_add(out.bytes_read, progress.bytes_read);
    if (progress.rejected > 0) {
      refused_in_a_row = saturating_add(refused_in_a_row, progress.consecutive_rejections);
    } else if (progress.inserted > 0 || progress.already_cached > 0) {
      refused_in_a_row = 0;
    }
    if (refused_in_a_row > 511) {
      out.saturated = true;
      out.cursor = PreheatCursor{table.branch, table.identity, progress.next_block};
      return out;
    }
    if (progress.state == PreheatProgress::State::MorePending) {
      out.cursor = PreheatCursor{table.branch, table.identity, progress.next_block};
      return out;
    }
  }
  return out;
}

MaintenancePassReport finish_cache_preheat_chunk(ReclaimState& state, CachePreheatChunk chunk) {
  MaintenancePassReport report;
  report.outcome = MaintenanceOutcome::Nothing;
  report.state_changes = chunk.inserted;
  if (chunk.error) {
    // Warming is optional: a failed chunk drops its position and is reported.
    state.preheat_cursor.reset();
    state.preheat_saturated = false;
    report = failed_report(std::move(*chunk.error), "maintenance task failed");
    return report;
  }
  state.preheat_cursor = std::move(chunk.cursor);
  state.preheat_saturated = chunk.saturated;
  report.deferral = chunk.saturated           ? StaticText("cache preheat stopped: shards saturated")
                    : state.preheat_cursor ? StaticText("cache preheat chunk complete, more pending")
                                           : StaticText("cache preheat pass complete");
  return report;
}

std::expected<MaintenancePassReport, LifecycleError> run_cache_preheat_task(DurableRuntime& durable,
                                                                            CacheRuntime& core,
                                                                            const MaintenanceTaskRequest& task) {
  if (task.kind != K::CachePreheat) {
    return std::unexpected(L{L::MaintenanceTaskFailed{"cache preheat runner requires cache preheat task"}});
  }
  std::optional<CachePreheatJob> job = start_cache_preheat_chunk(durable.reclaim, core);
  if (!job) {
    MaintenancePassReport held;
    held.outcome = MaintenanceOutcome::Nothing;
    held.deferral = StaticText("cache preheat pass complete");
    return held;
  }
  return finish_cache_preheat_chunk(durable.reclaim, run_cache_preheat_chunk(*job));
}

bool mark_sweep_due_for_dropped_references(DurableRuntime& durable, CacheRuntime& core) {
  // A manifest recorded since the last sweep started may have stopped
  // naming objects that sweep still found referenced.
  if (durable.reclaim.references_dropped_judged != durable.table_catalog.references_dropped) {
    durable.reclaim.references_dropped_judged = durable.table_catalog.references_dropped;
    core.queue.mark_sweep_due();
  }
  return core.queue.sweep_due();
}

bool enqueue_quarantine_task(DurableRuntime& durable, CacheRuntime& core) {
  if (durable.reclaim.first_look) {
    durable.reclaim.first_look = false;
    look_for_leftovers(durable, core);
  }
  if (!mark_sweep_due_for_dropped_references(durable, core)) return false;
  return core.queue.enqueue(new_quarantine_task(), core.lifecycle, *core.ledger).has_value();
}

std::optional<MaintenancePassReport> run_queued_reclaim_task(DurableRuntime& durable, CacheRuntime& core,
                                                             std::uint64_t task_id, const MutexRelease* release) {
  const PendingMaintenanceTask* found = core.queue.find(task_id);
  if (found == nullptr || found->running) return std::nullopt;
  const MaintenanceTaskRequest request = found->request;
  if (core.queue.start(task_id) == nullptr) return std::nullopt;
  // A body that throws leaves the active list and frees its lane.
  ActiveTaskGuard active(core.queue, task_id);
  QuarantinePassCounts counts;
  std::expected<MaintenancePassReport, LifecycleError> ran = std::unexpected(L{L::MaintenanceTaskFailed{"maintenance task failed"}});
  switch (request.kind) {
    case K::Quarantine: ran = run_quarantine_task(durable, core, request, &counts, release); break;
    case K::Purge: ran = run_purge_task(durable, core, request, release); break;
    case K::Repair: ran = run_repair_task(durable, core, request); break;
    case K::CachePreheat: ran = run_cache_preheat_task(durable, core, request); break;
    default: break;
  }
  // Completion stamps the task and records the reclaim pass, which keeps or
  // clears the sweep-due pair.
  if (request.kind == K::Purge) {
    // A purge's completion also raises the recorded health by what the
    // completed pass observed (a failed one is at least Degraded).
    active.dismiss();
    auto completed = complete_purge_pass(core.queue, core.health, task_id, std::move(ran));
    if (completed) return std::move(*completed);
    return failed_report(std::move(completed.error()), "maintenance task failed");
  }
  MaintenancePassReport report = ran ? std::move(*ran) : failed_report(std::move(ran.error()), "maintenance task failed");
  if (request.kind == K::Quarantine) report.remaining_objects = counts.remaining;
  active.dismiss();
  auto completed = core.queue.complete_task(task_id, report);
  if (completed) report = std::move(*completed);
  if (request.kind == K::Quarantine && counts.quarantined > 0) {
    (void)core.queue.enqueue(new_purge_task(core.seeded_branch), core.lifecycle, *core.ledger);
    request_cache_preheat(durable.reclaim);
  }
  return report;
}

namespace {

// The kinds idle time runs, in order.
constexpr std::array<K, 4> kIdleOrder{K::Purge, K::Quarantine, K::Repair, K::CachePreheat};

// A sweep that moved nothing is not tried again at once: every wake would
// otherwise list the whole table family while a reader holds a view.
bool sweep_rested(const ReclaimState& state, std::chrono::steady_clock::time_point now) {
  return !state.last_idle_sweep || now - *state.last_idle_sweep >= kSweepRetryInterval;
}

const PendingMaintenanceTask* idle_task_of(CacheRuntime& core, K kind) {
  return core.queue.next_pending(kind, [](const MaintenanceTaskRequest&) { return true; });
}

}  // namespace

std::optional<bool> open_reclaim_idle_pick(DurableRuntime& durable, CacheRuntime& core) {
  if (!admit_open_operation(core.lifecycle)) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (!durable_reclaim_may_run(durable, core, now)) return std::nullopt;
  const bool rested = sweep_rested(durable.reclaim, now);
  if (rested) (void)enqueue_quarantine_task(durable, core);
  return rested;
}

bool reclaim_idle_waiting(CacheRuntime& core, MaintenanceTaskKind kind, bool sweep_rested) {
  if (kind == K::Quarantine && !sweep_rested) return false;
  return idle_task_of(core, kind) != nullptr;
}

std::optional<MaintenanceTaskKind> reclaim_idle_pick(DurableRuntime& durable, CacheRuntime& core) {
  const std::optional<bool> rested = open_reclaim_idle_pick(durable, core);
  if (!rested) return std::nullopt;
  for (K kind : kIdleOrder) {
    if (reclaim_idle_waiting(core, kind, *rested)) return kind;
  }
  return std::nullopt;
}

bool reclaim_idle_run(DurableRuntime& durable, CacheRuntime& core, MaintenanceTaskKind from,
                      const MutexRelease* release) {
  ReclaimState& state = durable.reclaim;
  const auto now = std::chrono::steady_clock::now();
  const bool rested = sweep_rested(state, now);
  bool reached = false;
  for (K kind : kIdleOrder) {
    reached = reached || kind == from;
    if (!reached || (kind == K::Quarantine && !rested)) continue;
    const PendingMaintenanceTask* next = idle_task_of(core, kind);
    if (next == nullptr) continue;
    auto report = run_queued_reclaim_task(durable, core, next->task_id, release);
    if (!report) continue;
    if (kind == K::Quarantine) {
      if (report->outcome == MaintenanceOutcome::Reclaimed) {
        state.last_idle_sweep.reset();
        return true;
      }
      state.last_idle_sweep = now;
      return false;
    }
    return true;
  }
  return false;
}

bool reclaim_idle_step(DurableRuntime& durable, CacheRuntime& core) {
  const std::optional<MaintenanceTaskKind> kind = reclaim_idle_pick(durable, core);
  return kind && reclaim_idle_run(durable, core, *kind, nullptr);
}

void reclaim_quiet_step(RuntimeCell& cell) {
  std::optional<CachePreheatJob> job;
  {
    std::optional<LockedRuntime> locked = cell.try_lock();
    if (!locked) return;
    DurableRuntime& durable = *locked->durable();
    CacheRuntime& core = locked->core();
    // The timer holds the mutex through its step. While commits stream, a
    // backlog is left to the workers, which move with the mutex released;
    // the timer reclaims in quiet time, or when no worker runs.
    const bool workers = durable.timer.wakes_workers();
    if (workers && !durable_commits_quiet(durable, core, std::chrono::steady_clock::now())) return;
    if (reclaim_idle_step(durable, core)) return;
    if (!admit_open_operation(core.lifecycle) || core.queue.any_running()) return;
    job = start_cache_preheat_chunk(durable.reclaim, core);
    if (!job) return;
  }
  // The chunk reads without the runtime mutex: commits go on meanwhile.
  CachePreheatChunk chunk = run_cache_preheat_chunk(*job);
  // Never wait for the mutex here: close holds it while it stops this
  // timer. A chunk whose end cannot be recorded now is simply dropped (the
  // next change of the table objects starts a new pass).
  std::optional<LockedRuntime> locked = cell.try_lock();
  if (!locked || !admit_open_operation(locked->core().lifecycle)) return;
  (void)finish_cache_preheat_chunk(locked->durable()->reclaim, std::move(chunk));
}

bool durable_commits_quiet(const DurableRuntime& durable, const CacheRuntime& core,
                           std::chrono::steady_clock::time_point now) {
  if (!durable.timer.running()) return true;
  // A commit held back for a flush makes no commit visible while it waits,
  // but the runtime is not quiet.
  return durable.checkpoint.quiet_for(core.visible_version.value, now, kReclaimQuietInterval) &&
         now - durable.commit_held_at >= kReclaimQuietInterval;
}

bool durable_reclaim_may_run(const DurableRuntime& durable, const CacheRuntime& core,
                             std::chrono::steady_clock::time_point now) {
  return durable_commits_quiet(durable, core, now) ||
         core.queue.reclaim_backlog() >= core.facts.config.low_tier_debt_threshold_objects;
}

}  // namespace velmor::storage
