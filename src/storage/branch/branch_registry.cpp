/*
 * Keeps each branch's entry, its state slot and the commit side's descriptor list in step. The
 * private lookup is the gate for reads, writes, commits and check-outs: it refuses unknown,
 * deleted and empty-slot branches, and counts a change when a generation is given. A state leaves
 * through check_out_branch_state and comes back through check_in_branch_state, with the
 * checked_out list recording it meanwhile. insert_branch_entry and install_recovered_branch_state
 * fill slots without lookup, and refuse before they touch an entry.
 */
#include "storage/branch/branch_registry.h"

#include <algorithm>

#include "core/panic.h"
#include "storage/errors/lifecycle_conversions.h"

namespace velmor::storage {

namespace {

using L = LifecycleError;

bool is_checked_out(const BranchRegistry& registry, const BranchId& id) {
  return std::find(registry.checked_out.begin(), registry.checked_out.end(), id) != registry.checked_out.end();
}

// Steps 1 to 5 of the shared lookup order; `generation` set for the
// generation-checked lookups.
std::expected<BranchRegistryEntry*, LifecycleError> lookup(BranchRegistry& registry, const BranchId& id,
                                                           std::optional<std::uint64_t> generation,
                                                           StaticText empty_state) {
  BranchRegistryEntry* entry = find_registry_entry(registry, id);
  if (!entry) return std::unexpected(L{L::BranchNotFound{id}});
  // Tested before the generation, so a caller holding an old generation of a deleted branch hears
  // "deleted" and not a mismatch.
  if (entry->descriptor.deleted) return std::unexpected(L{L::BranchNotWritable{id, "deleted"}});
  if (generation) {
    if (entry->descriptor.generation != *generation) {
      return std::unexpected(L{L::BranchGenerationMismatch{id, entry->descriptor.generation, *generation}});
    }
    // The change is counted as soon as the generation matches, before the slot is looked at; a
    // lookup then refused for an empty slot has raised the epoch too.
    raise_epoch(entry->descriptor);
  }
  // An empty slot alone does not say why it is empty. A caller's own wording wins; otherwise the
  // checked_out list tells the two reasons apart.
  if (!entry->state) {
    if (!empty_state.empty()) return std::unexpected(L{L::BranchNotWritable{id, empty_state}});
    return std::unexpected(
        L{L::BranchNotWritable{id, is_checked_out(registry, id) ? StaticText("checked out") : StaticText("deleted")}});
  }
  return entry;
}

}  // namespace

BranchRegistryEntry* find_registry_entry(BranchRegistry& registry, const BranchId& branch_id) {
  auto it = registry.entries.find(branch_id);
  return it == registry.entries.end() ? nullptr : &it->second;
}

const BranchRegistryEntry* find_registry_entry(const BranchRegistry& registry, const BranchId& branch_id) {
  // The cast only lets both overloads share one search; the result goes back to the caller as a
  // pointer to const.
  return find_registry_entry(const_cast<BranchRegistry&>(registry), branch_id);
}

std::expected<BranchEntryView, LifecycleError> registry_branch_entry(const BranchRegistry& registry,
                                                                     const BranchId& branch_id) {
  // Without a generation, lookup does not reach raise_epoch, its only write, so the registry stays
  // unchanged despite the cast.
  auto found = lookup(const_cast<BranchRegistry&>(registry), branch_id, std::nullopt, StaticText());
  if (!found) return std::unexpected(found.error());
  // Both pointers are borrowed from the entry. The state pointer must not be used after the slot
  // is given another state, or after a checked-out state is destroyed.
  return BranchEntryView{&(*found)->descriptor, (*found)->state.get()};
}

std::expected<BranchState*, LifecycleError> registry_branch_entry_for_generation(BranchRegistry& registry,
                                                                                 const BranchId& branch_id,
                                                                                 std::uint64_t generation) {
  auto found = lookup(registry, branch_id, generation, StaticText());
  if (!found) return std::unexpected(found.error());
  return (*found)->state.get();
}

std::expected<CommitBranchEntry, LifecycleError> commit_branch_entry(BranchRegistry& registry,
                                                                     const BranchId& branch_id,
                                                                     std::uint64_t generation) {
  auto found = lookup(registry, branch_id, generation, "checked out or deleted");
  if (!found) return std::unexpected(found.error());
  return CommitBranchEntry{(*found)->state.get(), &registry.commit_descriptors, (*found)->descriptor.generation};
}

std::expected<std::unique_ptr<BranchState>, LifecycleError> check_out_branch_state(BranchRegistry& registry,
                                                                                   const BranchId& branch_id,
                                                                                   std::uint64_t generation) {
  auto found = lookup(registry, branch_id, generation, StaticText());
  if (!found) return std::unexpected(found.error());
  // Recorded before the state is moved out, so if the list cannot grow and throws, the state is
  // still in its slot. The move leaves the slot null, which is how a second check-out comes to be
  // refused.
  registry.checked_out.push_back(branch_id);
  return std::move((*found)->state);
}

std::expected<void, LifecycleError> check_in_branch_state(BranchRegistry& registry,
                                                          std::unique_ptr<BranchState> state) {
  // Copied out because `state` is moved into the slot before the function ends. The state must not
  // be null.
  const BranchId id = state->branch_id;
  auto out = std::find(registry.checked_out.begin(), registry.checked_out.end(), id);
  if (out == registry.checked_out.end()) {
    return std::unexpected(L{L::InvalidLifecycleState{"checked-in branch state was not checked out"}});
  }
  BranchRegistryEntry* entry = find_registry_entry(registry, id);
  if (!entry) return std::unexpected(L{L::BranchNotFound{id}});
  if (entry->descriptor.deleted) return std::unexpected(L{L::BranchNotWritable{id, "deleted"}});
  // Overwriting the slot would destroy the state in it, for example one that
  // install_recovered_branch_state put there during the check-out.
  if (entry->state) {
    return std::unexpected(L{L::InvalidLifecycleState{"checked-out branch state slot is unexpectedly occupied"}});
  }
  entry->state = std::move(state);
  *out = registry.checked_out.back();
  // The last id has just been copied over the returned one, so the tail can go: returning A from
  // [A, B, C] leaves [C, B]. Order is lost, but the list is only searched for membership.
  registry.checked_out.pop_back();
  return {};
}

std::expected<BranchDescriptor, LifecycleError> branch_descriptor(const BranchRegistry& registry,
                                                                  const BranchId& branch_id) {
  // Goes round lookup on purpose of its result: deleted and checked-out branches still answer with
  // their descriptor.
  const BranchRegistryEntry* entry = find_registry_entry(registry, branch_id);
  if (!entry) return std::unexpected(L{L::BranchNotFound{branch_id}});
  return entry->descriptor;
}

bool is_branch_deleted(const BranchRegistry& registry, const BranchId& branch_id) {
  const BranchRegistryEntry* entry = find_registry_entry(registry, branch_id);
  // An unknown branch answers false as well, so false does not prove that the branch exists.
  return entry && entry->descriptor.deleted;
}

std::vector<BranchDescriptor> list_branch_descriptors(const BranchRegistry& registry, bool include_deleted) {
  std::vector<BranchDescriptor> out;
  for (const auto& [id, e] : registry.entries) {
    if (e.descriptor.deleted && !include_deleted) continue;
    out.push_back(e.descriptor);
  }
  return out;
}

std::expected<void, LifecycleError> insert_branch_entry(BranchRegistry& registry, BranchDescriptor descriptor,
                                                        std::unique_ptr<BranchState> state) {
  // A copy, since `descriptor` is moved from below while the id is still needed as the map key.
  const BranchId id = descriptor.branch_id;
  if (state->branch_id != id) return std::unexpected(L{L::BranchStateMismatch{id, state->branch_id}});
  BranchRegistryEntry* entry = find_registry_entry(registry, id);
  if (entry && !entry->descriptor.deleted) return std::unexpected(L{L::BranchAlreadyExists{id}});
  CommitBranchDescriptor* commit_it = registry.commit_descriptors.find(id);
  if (entry) {
    if (commit_it == nullptr) return std::unexpected(L{L::BranchNotFound{id}});
    if (commit_it->status != CommitBranchDescriptor::Deleted) return std::unexpected(L{L::BranchAlreadyExists{id}});
    // A re-created branch must take a higher generation than the deleted one, so that holders of
    // the old number fail the generation check. Deleted at 3, an offer of 3 is refused with 4
    // named as expected, while 4 or 7 passes.
    if (commit_it->generation >= descriptor.generation) {
      // At the maximum there is no next generation to name: adding 1 would wrap to 0.
      if (commit_it->generation == UINT64_MAX) {
        return std::unexpected(L{L::BranchGenerationExhausted{id, UINT64_MAX}});
      }
      return std::unexpected(L{L::BranchGenerationMismatch{id, commit_it->generation + 1, descriptor.generation}});
    }
    commit_it->generation = descriptor.generation;
    commit_it->status = CommitBranchDescriptor::Active;
    entry->descriptor = std::move(descriptor);
    entry->state = std::move(state);
    return {};
  }
  // Registered with the commit side first, so a refusal there returns before the registry gains an
  // entry.
  if (!register_branch_descriptor(registry.commit_descriptors, id, descriptor.generation)) {
    return std::unexpected(L{L::BranchAlreadyExists{id}});
  }
  registry.entries.emplace(id, BranchRegistryEntry{std::move(descriptor), std::move(state)});
  return {};
}

std::expected<TableReferenceSnapshot, LifecycleError> install_recovered_branch_state(
    BranchRegistry& registry, const BranchDescriptor& descriptor, std::unique_ptr<BranchState> state) {
  const BranchId id = descriptor.branch_id;
  if (state->branch_id != id) return std::unexpected(L{L::BranchStateMismatch{id, state->branch_id}});
  BranchRegistryEntry* entry = find_registry_entry(registry, id);
  if (entry == nullptr) return std::unexpected(L{L::BranchNotFound{id}});
  if (entry->descriptor.deleted) return std::unexpected(L{L::BranchNotWritable{id, "deleted"}});
  // The comparison includes the epoch: a descriptor copied at epoch 5 is stale once a
  // generation-checked lookup has raised the entry to 6.
  if (descriptor.deleted || !(descriptor == entry->descriptor)) {
    return std::unexpected(L{L::BranchNotWritable{id, "stale branch descriptor"}});
  }
  // Collected while `state` is still held here and before the entry changes, so a failure leaves
  // the old state and epoch in place.
  auto references = branch_table_references(*state);
  if (!references) return std::unexpected(lifecycle_error_from_branch_lifecycle_error(std::move(references.error())));
  raise_epoch(entry->descriptor);
  entry->state = std::move(state);
  return std::move(*references);
}

}  // namespace velmor::storage
