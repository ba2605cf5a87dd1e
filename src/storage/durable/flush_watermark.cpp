/*
 * Proves that every commit up to a candidate version sits in tables listed by published manifests,
 * then records that version in the database manifest as the flush watermark.
 * advance_flush_watermark drives it: it picks a candidate from the live branches, reads their
 * tables into per-branch coverage, assembles one proof and hands it to persist_flush_watermark,
 * which checks again inside the manifest writer's admission callback. A proof is bound to manifest
 * sequences, a health epoch and a lower bound, so a change in these makes it stale. Refusals are
 * errors of one kind, WalRetentionProofIncomplete, and the driver turns them into an empty result
 * with a reason.
 */
#include "storage/durable/flush_watermark.h"

#include <algorithm>
#include <limits>

#include "core/saturating.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/names/object_layout.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/lifecycle/recovery_health.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

// Each refusal made here has this error kind, which is how advance_flush_watermark tells a proof
// that did not hold from a failure of the manifest service.
std::unexpected<LifecycleError> refuse(StaticText reason) {
  return std::unexpected(L{L::WalRetentionProofIncomplete{reason}});
}

// The checks every coverage entry passes; with a candidate, also that the
// entry reaches it.
std::expected<void, LifecycleError> check_coverage_entry(const BranchFlushCoverage& c,
                                                         std::optional<std::uint64_t> candidate) {
  // Version 0 is refused as a minimum, so a table with a commit_min of 0 makes the whole branch's
  // coverage fail.
  if (c.min_commit_version == 0) return refuse("table manifest branch coverage minimum must be nonzero");
  if (c.max_commit_version < c.min_commit_version) return refuse("table manifest branch coverage range is invalid");
  // Passing no candidate skips only this check. The validator does so when another branch's tables
  // reach the candidate.
  if (candidate && c.max_commit_version < *candidate) {
    return refuse("flush watermark candidate exceeds table manifest coverage");
  }
  if (c.table_count == 0) return refuse("table manifest branch coverage requires at least one table");
  // Each coverage bit is tested on its own, so the refusal names the first kind of data the
  // manifest does not answer for.
  if (!(c.coverage & kCoverUserRows)) return refuse("table manifest flush proof is missing user row coverage");
  if (!(c.coverage & kCoverTombstones)) return refuse("table manifest flush proof is missing tombstone coverage");
  if (!(c.coverage & kCoverTimeline)) return refuse("table manifest flush proof is missing timeline coverage");
  if (!(c.coverage & kCoverInheritedLayers)) {
    return refuse("table manifest flush proof is missing inherited layer coverage");
  }
  if (!(c.coverage & kCoverMaterializedReplacement)) {
    return refuse("table manifest flush proof is missing materialized replacement coverage");
  }
  return {};
}

// Orders entries by the raw bytes of the branch id. Any total order would do for the proof, as its
// purpose is to bring equal ids next to each other.
bool branch_id_less(const BranchFlushCoverage& a, const BranchFlushCoverage& b) {
  return a.branch_id.bytes() < b.branch_id.bytes();
}

}  // namespace

// Sorts the versions and drops repeats, since several rows of one commit, or one commit spread
// over several tables, yield the same version: 5, 3, 5 becomes 3, 5. The entry is then checked
// without a candidate, because one branch alone need not reach it.
std::expected<BranchFlushCoverage, LifecycleError> new_branch_flush_coverage(
    const BranchId& branch_id, std::uint64_t min_commit_version, std::uint64_t max_commit_version,
    std::vector<std::uint64_t> commit_versions, std::uint64_t manifest_epoch, std::string manifest_object,
    std::uint64_t table_count, std::uint8_t coverage) {
  std::sort(commit_versions.begin(), commit_versions.end());
  commit_versions.erase(std::unique(commit_versions.begin(), commit_versions.end()), commit_versions.end());
  BranchFlushCoverage out{std::move(commit_versions), std::move(manifest_object), branch_id, min_commit_version,
                          max_commit_version, manifest_epoch, table_count, coverage};
  if (auto ok = check_coverage_entry(out, std::nullopt); !ok) return std::unexpected(ok.error());
  return out;
}

// Checks the shape of a proof, not whether its versions are gapless (check_flush_proof_extension)
// or still up to date (check_flush_proof_current). Entries must be in branch id order, as
// assemble_table_manifest_flush_proof leaves them.
std::expected<void, LifecycleError> validate_table_manifest_flush_proof(const TableManifestFlushProof& proof) {
  if (proof.candidate == 0) return refuse("flush watermark candidate must be nonzero");
  if (proof.manifest_epoch == 0) return refuse("table manifest flush proof manifest epoch must be nonzero");
  if (proof.recovery_health_epoch == 0) {
    return refuse("table manifest flush proof recovery health epoch must be nonzero");
  }
  if (proof.branches.empty()) return refuse("table manifest flush proof requires branch coverage");
  // Each commit is one branch's, so the branches together reach the
  // candidate: the newest of their tables, not each branch's, must.
  std::uint64_t reach = 0;
  // With candidate 20 and branches ending at 12 and 20, reach is 20 and both entries pass. With
  // branches ending at 12 and 15, the first entry is already refused for not reaching 20.
  for (const BranchFlushCoverage& c : proof.branches) reach = std::max(reach, c.max_commit_version);
  for (std::size_t i = 0; i < proof.branches.size(); ++i) {
    const bool reaches = proof.branches[i].max_commit_version >= proof.candidate || reach >= proof.candidate;
    if (auto ok = check_coverage_entry(proof.branches[i], reaches ? std::nullopt : std::optional(proof.candidate)); !ok) {
      return ok;
    }
    // Only neighbours are compared, which finds every duplicate because the entries are sorted by
    // id.
    if (i > 0 && proof.branches[i].branch_id == proof.branches[i - 1].branch_id) {
      return refuse("table manifest flush proof contains duplicate branch coverage");
    }
  }
  return {};
}

// Takes the entries in any order. Sorting has to come before validation, whose duplicate check
// looks at neighbours only.
std::expected<TableManifestFlushProof, LifecycleError> assemble_table_manifest_flush_proof(
    std::vector<BranchFlushCoverage> branches, std::uint64_t candidate, std::uint64_t manifest_epoch,
    std::uint64_t recovery_health_epoch) {
  std::stable_sort(branches.begin(), branches.end(), branch_id_less);
  TableManifestFlushProof proof{std::move(branches), candidate, manifest_epoch, recovery_health_epoch};
  if (auto ok = validate_table_manifest_flush_proof(proof); !ok) return std::unexpected(ok.error());
  return proof;
}

namespace {

// The tables of a branch a coverage reads: its own levels and its inherited
// layers, the live state's or copies of them.
struct CoverageTables {
  // Both members are references, so the lists they point at must outlive the call that reads them,
  // whether they belong to the live state or to copies.
  const TableLevels& levels;
  const std::vector<InheritedLayer>& inherited;
};

// Works in two passes. The first folds the commit range and table count out of the descriptors of
// all tables, inherited ones included; the second opens the branch's own tables and collects the
// commit versions their rows carry. The range may therefore be wider than the versions listed.
std::expected<BranchFlushCoverage, LifecycleError> coverage_of_tables(std::uint64_t candidate,
                                                                      const BranchId& branch_id,
                                                                      const CoverageTables& state,
                                                                      std::uint64_t manifest_sequence,
                                                                      std::uint64_t lower_bound) {
  // Every table the manifest lists: the branch's own levels, then each
  // inherited layer's.
  std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
  // The starting values are the identities of min and max. They never reach an entry, because a
  // count of zero is refused right after the fold.
  std::uint64_t highest = 0;
  std::uint64_t count = 0;
  auto fold = [&](const TableLevels& levels) {
    for (const auto& level : levels) {
      for (const TableDescriptor& table : level) {
        lowest = std::min(lowest, table.commit_min);
        highest = std::max(highest, table.commit_max);
        count = saturating_add(count, 1);
      }
    }
  };
  fold(state.levels);
  for (const InheritedLayer& layer : state.inherited) fold(layer.levels);
  if (count == 0) return refuse("table manifest flush proof requires at least one table");
  auto object = table_manifest_object_name(branch_id.to_string());
  if (!object) {
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Layout, "table manifest object layout failed", object.error()));
  }
  // Built without versions so that a bad range is refused before any table is read. Its object
  // name is moved into the final entry below.
  auto provisional = new_branch_flush_coverage(branch_id, lowest, highest, {}, manifest_sequence,
                                               std::string(object->view()), count, kFullFlushCoverage);
  if (!provisional) return std::unexpected(provisional.error());

  // The versions of the branch's own commits. An inherited table holds the
  // source's commits, which the source's own tables answer for: counting
  // them here would let a commit the source still holds only in memory
  // pass for flushed.
  std::vector<std::uint64_t> versions;
  for (const auto& level : state.levels) {
    for (const TableDescriptor& table : level) {
      // Skips tables that cannot hold a version in the range: with lower bound 10 and candidate
      // 20, a table of 1 to 9 or of 21 to 30 is not opened, while one of 8 to 12 is. A table
      // without a source cannot be read, so it adds no versions, and a commit found only there
      // later shows up as a gap.
      if (table.commit_max < lower_bound || table.commit_min > candidate || !table.source) continue;
      TableRowCursorPtr cursor = table.source->open_cursor(std::nullopt);
      auto step = cursor->rewind();
      while (step && cursor->valid()) {
        const std::uint64_t v = cursor->row()->row.commit_version;
        // A table may straddle either end of the range, so each row is filtered as well. The lower
        // bound itself is kept, which does no harm: the gap check starts one above it.
        if (v >= lower_bound && v <= candidate) versions.push_back(v);
        step = cursor->advance();
      }
      // The loop ends both at the last row and on a failed rewind or advance, and only step tells
      // them apart. Without this check a half-read table would pass as complete.
      if (!step) return refuse("table manifest flush proof could not read a table's rows");
    }
  }
  return new_branch_flush_coverage(branch_id, lowest, highest, std::move(versions), manifest_sequence,
                                   std::move(provisional->manifest_object), count, kFullFlushCoverage);
}

}  // namespace

// Reads the lists of the given state in place, without copying, so the state must not change
// during the call. A caller that releases the mutex has to work from copies instead.
std::expected<BranchFlushCoverage, LifecycleError> build_branch_flush_coverage(std::uint64_t candidate,
                                                                               const BranchId& branch_id,
                                                                               const BranchState& state,
                                                                               std::uint64_t manifest_sequence,
                                                                               std::uint64_t lower_bound) {
  return coverage_of_tables(candidate, branch_id, CoverageTables{state.levels.get(), state.inherited},
                            manifest_sequence, lower_bound);
}

// Proof for a single branch: its manifest sequence serves both as the entry's epoch and as the
// epoch of the whole proof. The result is not yet checked for gaps.
std::expected<TableManifestFlushProof, LifecycleError> prove_branch_flush_coverage(
    std::uint64_t candidate, const BranchId& branch_id, const BranchState& state, std::uint64_t manifest_sequence,
    std::uint64_t recovery_health_epoch, std::uint64_t lower_bound) {
  if (state.branch_id != branch_id) return refuse("table manifest flush proof branch does not match branch state");
  auto coverage = build_branch_flush_coverage(candidate, branch_id, state, manifest_sequence, lower_bound);
  if (!coverage) return std::unexpected(coverage.error());
  return assemble_table_manifest_flush_proof({std::move(*coverage)}, candidate, manifest_sequence,
                                             recovery_health_epoch);
}

// Folds every failure into an empty result, so the caller learns that the candidate is not proved
// but not why.
std::optional<TableManifestFlushProof> try_prove_flush_watermark(const FlushWatermarkTask& task,
                                                                 std::uint64_t candidate) {
  if (task.state == nullptr) return std::nullopt;
  // A row still in memory at or below the candidate rules the proof out before any table is read.
  // With the smallest unflushed version at 8, candidate 7 may go on and candidate 8 may not.
  if (task.smallest_unflushed && *task.smallest_unflushed <= candidate) return std::nullopt;
  auto proof = prove_branch_flush_coverage(candidate, task.branch_id, *task.state, task.manifest_sequence,
                                           task.recovery_health_epoch, task.lower_bound);
  if (!proof) return std::nullopt;
  if (!check_flush_proof_extension(*proof, task.lower_bound)) return std::nullopt;
  return std::move(*proof);
}

// Checks that the branches together hold every version above the lower bound, up to and including
// the candidate. The lower bound itself is taken as covered already, so a candidate at or below it
// needs nothing from the tables.
std::expected<void, LifecycleError> check_flush_proof_extension(const TableManifestFlushProof& proof,
                                                                std::uint64_t lower_bound) {
  if (lower_bound >= proof.candidate) return {};
  // Each commit is one branch's: the branches' tables together must hold
  // every version from the lower bound up to the candidate.
  std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t highest = 0;
  std::vector<std::uint64_t> all;
  for (const BranchFlushCoverage& c : proof.branches) {
    lowest = std::min(lowest, c.min_commit_version);
    highest = std::max(highest, c.max_commit_version);
    all.insert(all.end(), c.commit_versions.begin(), c.commit_versions.end());
  }
  // A cheap test on the ranges before the versions are merged. Since the lower bound is below the
  // candidate here, adding one to it cannot overflow.
  if (lowest > lower_bound + 1 || highest < proof.candidate) {
    return refuse("table manifest flush proof does not cover checkpoint extension range");
  }
  std::sort(all.begin(), all.end());
  // Versions may repeat across branches, and counting a repeat twice could hide a missing version.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  // Sorted and unique: the range is whole exactly when it appears as one
  // contiguous run.
  auto first = std::lower_bound(all.begin(), all.end(), lower_bound + 1);
  // Example: lower bound 10 and candidate 13 want 3 versions. From 9, 11, 12, 13 the run starts at
  // 11 and its third entry is 13, so it is whole. From 11, 13, 14 the third entry is 14, so 12 is
  // missing. The length is tested first, which keeps both dereferences inside the vector.
  const std::uint64_t wanted = proof.candidate - lower_bound;
  if (static_cast<std::uint64_t>(all.end() - first) < wanted || *first != lower_bound + 1 ||
      *(first + static_cast<std::ptrdiff_t>(wanted - 1)) != proof.candidate) {
    return refuse("table manifest flush proof has a commit-version gap");
  }
  return {};
}

// Compares a proof with the runtime as it is now, then checks its range. Epochs must be equal, not
// merely newer, because a different manifest may list different tables.
std::expected<void, LifecycleError> check_flush_proof_current(const TableManifestFlushProof& proof,
                                                              std::uint64_t lower_bound,
                                                              const std::optional<CurrentFlushState>& current) {
  if (!current) return refuse("table manifest flush proof requires current manifest epoch");
  if (current->manifest_epoch == 0) return refuse("table manifest flush proof manifest epoch must be nonzero");
  if (current->recovery_health_epoch == 0) {
    return refuse("table manifest flush proof recovery health epoch must be nonzero");
  }
  // A sorted copy, so that duplicate branches become neighbours while the caller's list keeps its
  // order.
  auto epochs = current->branch_epochs;
  std::sort(epochs.begin(), epochs.end(),
            [](const auto& a, const auto& b) { return a.first.bytes() < b.first.bytes(); });
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    if (epochs[i].second == 0) return refuse("table manifest flush proof branch epoch must be nonzero");
    if (i > 0 && epochs[i].first == epochs[i - 1].first) {
      return refuse("table manifest flush proof required branch epochs contain duplicates");
    }
  }
  if (epochs.empty()) return refuse("table manifest flush proof requires a current branch set");
  if (proof.manifest_epoch != current->manifest_epoch) return refuse("table manifest flush proof is stale");
  if (proof.recovery_health_epoch != current->recovery_health_epoch) {
    return refuse("table manifest flush proof recovery health is stale");
  }
  // Walks the current branches, so a branch that appeared after the proof was built is noticed as
  // missing from it.
  for (const auto& [branch, epoch] : epochs) {
    auto entry = std::find_if(proof.branches.begin(), proof.branches.end(),
                              [&](const BranchFlushCoverage& c) { return c.branch_id == branch; });
    if (entry == proof.branches.end()) return refuse("table manifest flush proof is missing branch coverage");
    if (entry->manifest_epoch != epoch) return refuse("table manifest flush proof has stale branch manifest epoch");
  }
  return check_flush_proof_extension(proof, lower_bound);
}

// The proof's shape is checked first, outside the writer; whatever depends on the stored manifest
// is decided in the admission callback. There are three good or bad ends besides a service
// failure: already recorded, which succeeds and carries no manifest; refused; and published, which
// returns the new manifest.
std::expected<FlushWatermarkOutcome, LifecycleError> persist_flush_watermark(
    DatabaseManifestWriter& writer, std::uint64_t visible_version, std::uint64_t candidate,
    const FlushWatermarkProof& proof, const std::optional<CurrentFlushState>& current) {
  if (candidate == 0) return refuse("flush watermark candidate must be nonzero");
  const auto* only_manifest = std::get_if<FlushWatermarkProof::TableManifest>(&proof.kind);
  const auto* after_checkpoint = std::get_if<FlushWatermarkProof::TableManifestAfterCheckpoint>(&proof.kind);
  // Null for the kinds of proof that carry no table manifest proof; the check below must not run
  // for them, as it dereferences this pointer.
  const TableManifestFlushProof* table_proof =
      only_manifest ? &only_manifest->proof : (after_checkpoint ? &after_checkpoint->proof : nullptr);
  auto check_manifest_proof = [&]() -> std::expected<void, LifecycleError> {
    if (auto ok = validate_table_manifest_flush_proof(*table_proof); !ok) return ok;
    if (table_proof->candidate != candidate) {
      return refuse("flush watermark candidate does not match table manifest proof");
    }
    return {};
  };
  if (table_proof) {
    if (auto ok = check_manifest_proof(); !ok) return std::unexpected(ok.error());
  }
  // Commits that readers cannot see yet are never recorded as flushed.
  if (candidate > visible_version) return refuse("flush watermark candidate exceeds visible version");

  // Read, check and write under the writer's lock: no other writer of
  // manifest/current runs between the check and the publication, and the
  // stored value is raised, never replaced by a lower one.
  std::optional<LifecycleError> refused;
  bool already = false;
  const FlushWatermarkAdmission admit = [&](const DatabaseManifest& manifest)
      -> std::expected<void, ManifestServiceError> {
    // The callback can only return a manifest service error, so the real reason is kept in refused
    // and the returned error merely stops the write.
    auto stop = [&](LifecycleError error) -> std::expected<void, ManifestServiceError> {
      refused = std::move(error);
      return std::unexpected(ManifestServiceError{ManifestServiceError::InvalidRecoveryFact{
          ManifestRole::Database, database_manifest_object_name(), "flushed_through_commit_id"}});
    };
    const std::optional<std::uint64_t> recorded = manifest.flushed_through_commit_id;
    // A repeated or lower candidate ends here whatever its proof. It goes through stop to prevent
    // the write, but the flag turns it into a success afterwards.
    if (recorded && candidate <= *recorded) {
      already = true;
      return stop(L{L::WalRetentionProofIncomplete{"flush watermark already persisted"}});
    }
    // The snapshot counts only when both its id and its watermark are stored; otherwise the mark
    // is 0 and covers no commit.
    const bool has_snapshot = manifest.snapshot_id.has_value() && manifest.snapshot_watermark.has_value();
    const std::uint64_t snapshot_mark = has_snapshot ? *manifest.snapshot_watermark : 0;
    // The candidate must lie within both the checkpoint's commit and the stored snapshot. With
    // commit 50 and snapshot mark 40, candidate 45 passes the first test and is refused by the
    // second.
    if (const auto* c = std::get_if<FlushWatermarkProof::Checkpoint>(&proof.kind)) {
      if (candidate > c->commit) return stop(L{L::WalRetentionProofIncomplete{"flush watermark candidate exceeds checkpoint proof"}});
      if (!has_snapshot || candidate > snapshot_mark) {
        return stop(L{L::WalRetentionProofIncomplete{"flush watermark candidate exceeds durable checkpoint facts"}});
      }
    } else if (only_manifest) {
      if (auto ok = check_manifest_proof(); !ok) return stop(ok.error());
      // The tables have to answer only for what neither the snapshot nor the recorded watermark
      // covers. The bound comes from the manifest handed to the callback, so it may differ from
      // the one the proof was built with.
      const std::uint64_t lower = std::max(snapshot_mark, recorded.value_or(0));
      if (auto ok = check_flush_proof_current(*table_proof, lower, current); !ok) return stop(ok.error());
    } else if (after_checkpoint) {
      const std::uint64_t bound = after_checkpoint->checkpoint_lower_bound;
      // Up to the checkpoint's bound the stored snapshot alone is enough, and the tables are not
      // consulted.
      if (candidate <= bound) {
        if (!has_snapshot || candidate > snapshot_mark) {
          return stop(L{L::WalRetentionProofIncomplete{"flush watermark candidate exceeds durable checkpoint facts"}});
        }
      } else {
        if (bound == 0) {
          return stop(L{L::WalRetentionProofIncomplete{"table manifest flush proof requires a nonzero checkpoint lower bound"}});
        }
        // Above the bound, the snapshot must cover everything up to it and the tables the rest.
        // With bound 30, mark 40 and candidate 50, the tables must hold 41 to 50.
        if (!has_snapshot || bound > snapshot_mark) {
          return stop(L{L::WalRetentionProofIncomplete{"checkpoint lower bound exceeds durable checkpoint facts"}});
        }
        if (auto ok = check_manifest_proof(); !ok) return stop(ok.error());
        const std::uint64_t lower = std::max(snapshot_mark, recorded.value_or(0));
        if (auto ok = check_flush_proof_current(*table_proof, lower, current); !ok) return stop(ok.error());
      }
    } else if (std::holds_alternative<FlushWatermarkProof::TableObjectFlushFacts>(proof.kind)) {
      return stop(L{L::WalRetentionProofIncomplete{"table object flush facts are not a recovery proof for flush watermark"}});
    } else {
      // Reached by a proof kind that can only confirm a recorded value; one that was recorded has
      // already returned above.
      return stop(L{L::WalRetentionProofIncomplete{"flush watermark candidate is not already persisted"}});
    }
    return {};
  };
  auto published = record_flushed_through_commit(writer, candidate, admit);
  // Has to be tested before refused, since stop fills refused in this case too.
  if (already) return FlushWatermarkOutcome{candidate, true, std::nullopt};
  if (refused) return std::unexpected(std::move(*refused));
  if (!published) {
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Service, "database manifest service failed", published.error()));
  }
  return FlushWatermarkOutcome{candidate, false, published->manifest};
}

// Returns an outcome when the watermark is recorded, an empty value when there is nothing to
// record or no proof, and an error only for other failures. When release is given, the tables are
// read through it from copies and the runtime is compared again afterwards; without it, they are
// read in place.
std::expected<std::optional<FlushWatermarkOutcome>, LifecycleError> advance_flush_watermark(
    DurableRuntime& durable, CacheRuntime& core, std::optional<StaticText>* why, const MutexRelease* release) {
  using None = std::optional<FlushWatermarkOutcome>;
  auto not_proved = [why](StaticText reason) {
    if (why != nullptr) *why = reason;
    return None{};
  };
  // Replay's flushes wait for the open to finish: the watermark is recorded
  // only by a runtime that is open.
  if (core.lifecycle.state != LifecycleState::Open) return not_proved(kFlushWatermarkNotProvable);
  // Degraded at level 2 (a maintenance pass that failed, a close that could
  // not prune) leaves the table manifests as trustworthy as a healthy
  // runtime's; anything worse does not.
  if (recovery_health_severity(core.health) > 1) return not_proved(kFlushWatermarkNotProvable);

  // Every live branch: each of its tables (its own and its layers') must be
  // listed by its published manifest, and rows still in memory keep the
  // candidate below them. A branch holding nothing anywhere adds nothing.
  const TableManifestCatalog& catalog = durable.table_catalog;
  // The state pointer is used when the tables are read in place, and the two lists when they are
  // read through release. The sequence pins the manifest the branch had at the start.
  struct Proved {
    BranchId id;
    const BranchState* state;
    std::uint64_t sequence;
    // Read with the mutex released: copies of the lists (the tables
    // themselves never change), since the live state may be replaced.
    TableLevels levels;
    std::vector<InheritedLayer> inherited;
  };
  std::vector<Proved> proved;
  std::uint64_t table_max = 0;
  std::uint64_t newest = 0;
  std::optional<std::uint64_t> smallest_unflushed;
  auto note_unflushed = [&](std::optional<std::uint64_t> v) {
    if (v) smallest_unflushed = std::min(smallest_unflushed.value_or(*v), *v);
  };
  for (const auto& [id, entry] : core.registry.entries) {
    if (entry.descriptor.deleted || !entry.state) continue;
    // One live branch that does not flush durably stops the whole advance, because the watermark
    // speaks for the commits of all branches.
    if (!branch_flushes_durably(core, id)) return not_proved(kFlushWatermarkNotProvable);
    const BranchState& state = *entry.state;
    // Memory is noted before the table checks, so a branch that has rows but no tables still holds
    // the candidate down even though it is skipped below.
    note_unflushed(table_source_counts(state.active).commit_min);
    for (const FrozenTable& frozen : state.frozen) note_unflushed(frozen.facts.commit_min);
    newest = std::max(newest, state.max_commit_version.value_or(0));
    std::uint64_t tables = 0;
    // True when each table is known to the catalog and its object is in the branch's published
    // set. It counts a table before testing it, so a failure leaves the count above zero.
    auto listed = [&](const TableLevels& levels, const ReachableObjectSet& published) {
      for (const auto& level : levels) {
        for (const TableDescriptor& table : level) {
          ++tables;
          auto known = catalog.identities.find(std::string(table.identity.begin(), table.identity.end()));
          if (known == catalog.identities.end() || !published || !published->contains(known->second.table_object)) {
            return false;
          }
        }
      }
      return true;
    };
    auto published = catalog.published_reachable_sets.find(id);
    auto sequence = catalog.published_sequences.find(id);
    // Both the reachable set and the sequence are needed. Without them the empty set stands in and
    // the branch's first table fails the test, so sequence is not dereferenced below for such a
    // branch.
    const bool has_manifest =
        published != catalog.published_reachable_sets.end() && sequence != catalog.published_sequences.end();
    const ReachableObjectSet none;
    bool all_listed = listed(state.levels, has_manifest ? published->second : none);
    for (const InheritedLayer& layer : state.inherited) {
      all_listed = all_listed && listed(layer.levels, has_manifest ? published->second : none);
    }
    // Must come before the listing verdict is used: a branch with no tables needs no manifest and
    // is left out of the proof.
    if (tables == 0) continue;
    if (!all_listed) return not_proved(kFlushWatermarkNotProvable);
    // Only the branch's own levels raise the maximum. Commits in inherited tables belong to the
    // source branch.
    for (const auto& level : state.levels) {
      for (const TableDescriptor& table : level) table_max = std::max(table_max, table.commit_max);
    }
    Proved p{id, &state, sequence->second, {}, {}};
    if (release != nullptr) {
      p.levels = state.levels.get();
      p.inherited = state.inherited;
    }
    proved.push_back(std::move(p));
  }
  if (proved.empty()) return not_proved(kFlushWatermarkNotProvable);

  // The candidate: the newest commit of the tables, kept below every row
  // still in memory and at or below what readers may see.
  std::uint64_t candidate = std::min({newest, core.visible_version.value, table_max});
  if (smallest_unflushed) candidate = std::min(candidate, *smallest_unflushed - 1);
  const DatabaseManifest& manifest = durable.manifest;
  const std::uint64_t lower = std::max(manifest.snapshot_id ? manifest.snapshot_watermark.value_or(0) : 0,
                                       manifest.flushed_through_commit_id.value_or(0));
  // Nothing new to record, which is not a failed proof, so why stays untouched.
  if (candidate == 0 || candidate <= lower) return None{};
  // A gap noted at this same lower bound saves reading every table's rows again for a proof that
  // already failed.
  if (durable.flush.watermark_gap_at(lower)) return not_proved(kFlushWatermarkNotProvable);

  // The proof is tied to the health it was built under: 1 when healthy, the
  // number of recorded faults (at least 1) at Degraded level 2. The proof's
  // own epoch is the newest of the branches' manifests.
  const std::uint64_t health_epoch = core.health.kind == RecoveryHealth::Kind::Healthy
                                         ? 1
                                         : std::max<std::uint64_t>(core.health.faults.size(), 1);
  std::vector<BranchFlushCoverage> coverage;
  CurrentFlushState current{0, health_epoch, {}};
  bool built_all = true;
  // Stops at the first branch that fails, leaving coverage incomplete; built_all must be checked
  // before it is used. On the release path it touches only copies and local values, not the live
  // state.
  const auto build = [&] {
    for (const Proved& p : proved) {
      auto built = release != nullptr
                       ? coverage_of_tables(candidate, p.id, CoverageTables{p.levels, p.inherited}, p.sequence, lower)
                       : build_branch_flush_coverage(candidate, p.id, *p.state, p.sequence, lower);
      if (!built) {
        built_all = false;
        return;
      }
      coverage.push_back(std::move(*built));
    }
  };
  if (release != nullptr) {
    (*release)(build);
    // The proof stands for the tables the branches' published manifests
    // listed when it began: a manifest published meanwhile (a compaction
    // replacing tables), another health or another lower bound leaves it
    // proving nothing about the runtime as it is now, and it is not a gap.
    const DatabaseManifest& now = durable.manifest;
    const std::uint64_t lower_now = std::max(now.snapshot_id ? now.snapshot_watermark.value_or(0) : 0,
                                             now.flushed_through_commit_id.value_or(0));
    const std::uint64_t health_now = core.health.kind == RecoveryHealth::Kind::Healthy
                                         ? 1
                                         : std::max<std::uint64_t>(core.health.faults.size(), 1);
    bool same = core.lifecycle.state == LifecycleState::Open && recovery_health_severity(core.health) <= 1 &&
                health_now == health_epoch && lower_now == lower;
    // A branch whose published sequence moved, or which is gone from the catalog, makes the proof
    // stale.
    for (const Proved& p : proved) {
      const auto sequence = catalog.published_sequences.find(p.id);
      same = same && sequence != catalog.published_sequences.end() && sequence->second == p.sequence;
    }
    if (!same) return not_proved(kFlushWatermarkProofStale);
  } else {
    build();
  }
  // Judged only after the staleness check, so a read that failed while the runtime was changing is
  // not noted as a gap.
  if (!built_all) {
    durable.flush.note_watermark_gap(lower);
    return not_proved(kFlushWatermarkNotProvable);
  }
  for (const Proved& p : proved) {
    // With branch sequences 4 and 7 the proof's epoch is 7, while each branch keeps its own
    // sequence to be matched against its entry.
    current.manifest_epoch = std::max(current.manifest_epoch, p.sequence);
    current.branch_epochs.emplace_back(p.id, p.sequence);
  }
  auto assembled = assemble_table_manifest_flush_proof(std::move(coverage), candidate, current.manifest_epoch,
                                                       health_epoch);
  std::optional<TableManifestFlushProof> proof;
  // The range is checked here, before the writer is involved, so that a real gap can be noted. A
  // refusal from the later check is reported as stale instead.
  if (assembled && check_flush_proof_extension(*assembled, lower)) proof = std::move(*assembled);
  if (!proof) {
    // The candidate is below every row still in memory, so every version
    // at or below it that the branches will ever hold is already in their
    // tables: a candidate not provable now stays so until a checkpoint
    // moves the lower bound.
    durable.flush.note_watermark_gap(lower);
    return not_proved(kFlushWatermarkNotProvable);
  }
  auto outcome = persist_flush_watermark(*durable.manifest_writer, core.visible_version.value, candidate,
                                         FlushWatermarkProof{FlushWatermarkProof::TableManifest{std::move(*proof)}},
                                         current);
  if (!outcome) {
    // A proof that went stale writes nothing; the next flush tries again.
    if (outcome.error().get_if<L::WalRetentionProofIncomplete>() != nullptr) return not_proved(kFlushWatermarkProofStale);
    return std::unexpected(std::move(outcome.error()));
  }
  // Keeps the runtime's copy in step with what was published, as the next call takes its lower
  // bound from it. An already recorded watermark brings no manifest, and the copy stays as it was.
  if (outcome->manifest) durable.manifest = *outcome->manifest;
  return None{std::move(*outcome)};
}

}  // namespace velmor::storage
