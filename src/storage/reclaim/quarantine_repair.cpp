/*
 * Compares a listing of the quarantine family with the inventories stored in it and grades the
 * differences, without writing anything. reconcile_quarantine_inventory sorts the listed names by
 * branch, has check_branch read each branch's inventory and match it against the copies, then
 * folds the verdicts into one worst verdict with summed counts. An unreadable backend outranks
 * every mismatch, since the comparison is then incomplete. Such failures come back inside the
 * result, with an error and an observation; only a zero database id is returned as unexpected.
 * quarantine_reconcile_report turns the result into a maintenance pass.
 */
#include "storage/reclaim/quarantine_repair.h"

#include <map>
#include <set>
#include <vector>

#include "storage/names/object_layout.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/format/quarantine_inventory_codec.h"

namespace velmor::storage {
namespace {

using Q = QuarantineError;
using L = LifecycleError;
using V = QuarantineBranchVerdict;

// The listed names of one branch's quarantine.
struct BranchListing {
  BranchId branch;
  bool inventory_listed = false;
  std::set<std::string> copies;  // object ids
  // Names that belong to the branch but are neither its inventory nor a usable copy.
  std::uint64_t malformed = 0;
};

struct BranchCheck {
  std::uint64_t matched = 0;
  std::uint64_t without_copy = 0;
  std::uint64_t without_entry = 0;
  std::uint64_t malformed = 0;
  bool inventory_present = false;
  bool inventory_problem = false;
  std::optional<BackendError> backend_failure;
  V verdict = V::Empty;
};

// The branch a component names, only in its canonical text.
std::optional<BranchId> canonical_branch(std::string_view text) {
  // Text that parses but prints back differently is refused, so a second spelling of an id is not
  // counted under the real branch. The caller counts such a name as unattributed.
  auto parsed = parse_branch_id(text);
  if (!parsed || parsed->to_string() != text) return std::nullopt;
  return *parsed;
}

// The enum's numbers do not follow severity: InventoryUnusable is 2 there yet ranks highest here.
// Comparisons of verdicts must go through this function.
int mismatch_rank(V v) {
  switch (v) {
    case V::InventoryUnusable: return 4;
    case V::MalformedNames: return 3;
    case V::MissingCopies: return 2;
    case V::UnlistedCopies: return 1;
    // Empty and Consistent are no mismatch. BackendUnavailable also lands here because the caller
    // tracks it with its own flag.
    default: return 0;
  }
}

BranchCheck check_branch(const ObjectBackend& backend, const BranchListing& listing, const DatabaseId& database_id,
                         std::string_view codec_id) {
  BranchCheck check;
  check.malformed = listing.malformed;
  // A working copy: matched ids are erased from it, so what remains at the end is the set without
  // an entry.
  std::set<std::string> copies = listing.copies;
  auto inventory_name = quarantine_manifest_name_for_branch(listing.branch);
  std::vector<QuarantineInventoryEntry> entries;
  if (inventory_name) {
    auto read = backend.read_object(*inventory_name);
    if (read) {
      check.inventory_present = true;
      auto decoded = decode_quarantine_inventory(*read);
      // An inventory that decodes but belongs to another database, branch or codec is as unusable
      // as one that does not decode. Its entries are not taken over, so every copy of the branch
      // then counts as without an entry.
      if (!decoded || decoded->database_id != database_id || decoded->branch_id != listing.branch ||
          decoded->codec_id != codec_id) {
        check.inventory_problem = true;
      } else {
        entries = std::move(decoded->entries);
      }
    } else if (read.error().kind() != BackendErrorKind::NotFound) {
      // Only a read error other than NotFound gets here; a missing inventory is simply an empty
      // list of entries.
      check.backend_failure = std::move(read.error());
    }
  }
  // With entries a, b, c and copies b, c, d, this gives two matched and one without copy, and d is
  // left over as one without entry. The verdict is then MissingCopies, which is tested before
  // UnlistedCopies.
  for (const auto& e : entries) {
    if (copies.erase(e.object_id) > 0) {
      ++check.matched;
    } else {
      ++check.without_copy;
    }
  }
  check.without_entry = copies.size();
  if (check.backend_failure) {
    check.verdict = V::BackendUnavailable;
  } else if (check.inventory_problem) {
    check.verdict = V::InventoryUnusable;
  } else if (check.malformed > 0) {
    check.verdict = V::MalformedNames;
  } else if (check.without_copy > 0) {
    check.verdict = V::MissingCopies;
  } else if (check.without_entry > 0) {
    check.verdict = V::UnlistedCopies;
  } else {
    // No mismatch of any kind: an inventory that was read makes the branch Consistent even when it
    // lists nothing.
    check.verdict = check.inventory_present ? V::Consistent : V::Empty;
  }
  return check;
}

// Reclamation bookkeeping never makes the database refuse writes: a
// backend the reconciliation cannot read is recorded as Degraded level 2.
RecoveryHealth failed_observation(StaticText reason) {
  return reclaim_fault_observation(reason, std::nullopt, kQuarantineMismatchFaultKind);
}

}  // namespace

std::expected<QuarantineReconciliation, LifecycleError> reconcile_quarantine_inventory(
    const ObjectBackend& backend, std::optional<BranchId> branch, const DatabaseId& database_id,
    std::string_view codec_id) {
  if (database_id == DatabaseId{}) return std::unexpected(L{L::InvalidConfig{"database_id", "must not be zero"}});
  QuarantineReconciliation out;
  if (!has_capability(backend.capabilities(), BackendCapability::ListPrefix)) {
    out.error = lifecycle_error_from_quarantine_error(Q{Q::UnsupportedCapability{BackendCapability::ListPrefix}});
    out.observed_health = failed_observation("quarantine reconciliation failed");
    out.worst = V::BackendUnavailable;
    return out;
  }
  auto prefix = branch ? quarantine_object_prefix(branch->to_string()) : family_prefix(ObjectFamily::Quarantine);
  if (!prefix) {
    out.error = lifecycle_error_from_quarantine_error(Q{Q::Layout{std::move(prefix.error())}});
    out.observed_health = failed_observation("quarantine reconciliation failed");
    out.worst = V::BackendUnavailable;
    return out;
  }
  auto listed = backend.list_prefix(*prefix);
  if (!listed) {
    out.error = L{L::QuarantineRepairInconclusive{"quarantine backend is unavailable", share_error(std::move(listed.error()))}};
    out.observed_health = failed_observation("quarantine backend unavailable");
    out.worst = V::BackendUnavailable;
    return out;
  }
  std::map<std::string, BranchListing> branches;
  // The requested branch is entered up front, so its inventory is read and its verdict counted
  // even if the listing returned no name for it. Without a requested branch, only branches with at
  // least one listed name are checked.
  if (branch) branches[branch->to_string()].branch = *branch;
  for (const ObjectName& name : *listed) {
    auto shape = classify_quarantine_object_name(name.text());
    std::optional<BranchId> owner = shape && shape->branch ? canonical_branch(*shape->branch) : std::nullopt;
    // A name under the requested prefix that resolves to a different branch is not credited to
    // that branch either.
    if (!shape || !owner || (branch && *owner != *branch)) {
      ++out.unattributed_names;
      continue;
    }
    BranchListing& entry = branches[owner->to_string()];
    entry.branch = *owner;
    if (shape->kind == QuarantineObjectRef::Kind::InventoryManifest) {
      entry.inventory_listed = true;
    } else if (shape->kind == QuarantineObjectRef::Kind::Object &&
               quarantine_object_name(owner->to_string(), *shape->object)) {
      // The id was first tried through quarantine_object_name; one that cannot form a valid name
      // falls to the malformed count below.
      entry.copies.insert(std::string(*shape->object));
    } else {
      ++entry.malformed;
    }
  }
  // Unattributed names have no branch check of their own, so they set the starting verdict. Its
  // rank is 3, which only InventoryUnusable can replace in the loop.
  V worst = out.unattributed_names > 0 ? V::MalformedNames : V::Empty;
  std::optional<BackendError> first_failure;
  bool unavailable = false;
  bool any_consistent = false;
  for (const auto& [text, listing] : branches) {
    BranchCheck check = check_branch(backend, listing, database_id, codec_id);
    ++out.branches_checked;
    out.inventories_present += check.inventory_present ? 1 : 0;
    out.matched_entries += check.matched;
    out.entries_without_copy += check.without_copy;
    out.copies_without_entry += check.without_entry;
    out.malformed_name_count += check.malformed;
    any_consistent |= check.verdict == V::Consistent;
    if (check.verdict == V::BackendUnavailable) {
      unavailable = true;
      // The branches are visited in the order of their text, so this is the failure of the first
      // such branch in that order. The others are still checked and counted.
      if (!first_failure) first_failure = std::move(check.backend_failure);
    } else if (mismatch_rank(check.verdict) > mismatch_rank(worst)) {
      worst = check.verdict;
    }
  }
  // The total covers both sorts: two unattributed names and one malformed name within a branch
  // give 3.
  out.malformed_name_count += out.unattributed_names;
  if (unavailable) {
    out.worst = V::BackendUnavailable;
    out.observed_health = failed_observation("quarantine backend unavailable");
    out.error = L{L::QuarantineRepairInconclusive{"quarantine backend is unavailable", share_error(std::move(*first_failure))}};
  } else if (mismatch_rank(worst) > 0) {
    out.worst = worst;
    // The fault names a branch only when one was asked for. Once recorded, a named fault makes
    // purge_proof_state block that branch; an unnamed one at level 2 does not.
    out.observed_health = quarantine_mismatch_observation(branch, "quarantine inventory mismatch");
  } else {
    out.worst = any_consistent ? V::Consistent : V::Empty;
  }
  return out;
}

MaintenancePassReport quarantine_reconcile_report(const QuarantineReconciliation& reconciliation) {
  MaintenancePassReport report;
  // A count of branches and stray names, not of the copies looked at.
  report.objects_affected = reconciliation.branches_checked + reconciliation.unattributed_names;
  report.error = reconciliation.error;
  report.observed_health = reconciliation.observed_health;
  report.kind = MaintenanceTaskKind::Repair;
  report.pass_counters[2] = 1;
  // No observation means the worst verdict was Consistent or Empty.
  if (!reconciliation.observed_health) {
    report.outcome = MaintenanceOutcome::Nothing;
  } else if (reconciliation.worst == V::BackendUnavailable) {
    report.outcome = MaintenanceOutcome::Failed;
    report.failure_message = StaticText("quarantine reconciliation backend unavailable");
    report.note_kind = kNoteFailure;
    report.pass_counters[3] = 1;
  } else {
    report.outcome = MaintenanceOutcome::Nothing;
    // A mismatch is a finding of a pass that worked, so the outcome stays Nothing and the text
    // goes into the deferral field.
    report.deferral = StaticText("quarantine reconciliation reported health debt");
  }
  return report;
}

}  // namespace velmor::storage
