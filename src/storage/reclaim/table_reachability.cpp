/*
 * Gathers the table object names that runtime state still refers to, and judges a listed inventory
 * against the names its manifests and pins refer to. A judgment runs in a fixed order: names are
 * marked with how they are referenced, the gate decides whether the inventory is whole enough to
 * condemn anything, the fingerprint is taken, and then the listed objects are walked by name. An
 * object judged unreachable gets a proof carrying that fingerprint. The judging half takes a const
 * inventory and keeps no state between calls. The gathering half reads the durable and cache
 * runtimes, and reports through a flag or an empty optional when it could not see everything.
 */
#include "storage/reclaim/table_reachability.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "core/saturating.h"
#include "storage/branch/table_references.h"
#include "storage/cache/cache_runtime.h"
#include "storage/durable/durable_runtime.h"
#include "storage/names/object_layout.h"
#include "storage/table/immutable_table.h"
#include "storage/manifest/table_manifest_objects.h"
#include "storage/table/field_digest.h"

namespace velmor::storage {
namespace {

// `unknown_stored` (when given) is set when a table read from an object has
// an identity the catalog does not know.
void add_level_names(const TableLevels& levels, const std::map<std::string, DurableTableObject>& names,
                     std::set<std::string>& out, bool* unknown_stored) {
  // The identity's bytes, copied into a string, are the key into `names`. A table with no entry
  // adds nothing to `out`; it raises the flag only if its source is an `ImmutableTableSource`, so
  // a table with another kind of source, or none, is passed over. The flag is only ever set, never
  // cleared, which lets one flag gather the result of many calls.
  for (const auto& level : levels) {
    for (const auto& table : level) {
      const std::string identity(table.identity.begin(), table.identity.end());
      if (auto found = names.find(identity); found != names.end()) {
        out.insert(found->second.table_object);
      } else if (unknown_stored != nullptr && dynamic_cast<const ImmutableTableSource*>(table.source.get()) != nullptr) {
        *unknown_stored = true;
      }
    }
  }
}

// A view reads its own levels and the layers it inherits, so both must be walked for its tables to
// keep their objects. Names go into the caller's set, so a table met in several layers or views is
// held once. Without `unknown_stored`, tables the catalog does not know are skipped silently.
void add_view_names(const TableLevels& levels, const std::vector<InheritedLayer>& inherited,
                    const std::map<std::string, DurableTableObject>& names, std::set<std::string>& out,
                    bool* unknown_stored = nullptr) {
  add_level_names(levels, names, out, unknown_stored);
  for (const auto& layer : inherited) add_level_names(layer.levels, names, out, unknown_stored);
}

// Marks one name with the state it is referenced in: retained wins, two
// different states make it shared.
void mark(std::map<std::string, ReachabilityState>& marks, const std::string& name, ReachabilityState incoming) {
  // The first reference sets the state and later ones can only move it up. Owned then Inherited
  // gives Shared, a further Owned leaves it Shared, and a Retained at any point gives Retained for
  // good. The result therefore does not depend on the order in which manifests are visited.
  auto [it, inserted] = marks.emplace(name, incoming);
  if (inserted) return;
  if (it->second == ReachabilityState::Retained || incoming == ReachabilityState::Retained) {
    it->second = ReachabilityState::Retained;
  } else if (it->second != incoming) {
    it->second = ReachabilityState::Shared;
  }
}

// A table one branch lists in its own levels and another reads through an inherited layer ends up
// Shared. Listed twice in own levels, even by two manifests, it stays Owned, because equal states
// do not combine.
void mark_manifest(std::map<std::string, ReachabilityState>& marks, const TableManifest& manifest) {
  for (const auto& level : manifest.levels) {
    for (const auto& t : level.tables) mark(marks, t.table_object, ReachabilityState::Owned);
  }
  for (const auto& layer : manifest.inherited_layers) {
    for (const auto& level : layer.levels) {
      for (const auto& t : level.tables) mark(marks, t.table_object, ReachabilityState::Inherited);
    }
  }
}

}  // namespace

// `all_states_read` is only ever cleared here, so the caller must set it to true beforehand. A
// caller that passes null cannot tell an empty result from a failed count. The names come back
// sorted and without duplicates.
std::vector<std::string> collect_referenced_table_values(const CacheRuntime& core,
                                                         const std::map<std::string, DurableTableObject>& names,
                                                         bool* all_states_read) {
  // The references are counted the one way every branch's are (own levels,
  // then the layers it still reads), over the live branches in ascending id
  // order; what is referenced at least once keeps its object.
  std::vector<TableReferenceSnapshot> snapshots;
  for (const BranchDescriptor& d : list_branch_descriptors(core.registry, false)) {
    // `refs` starts out as an error, so a branch with no entry, one with a null state and one
    // whose references fail to read all take the same path below.
    auto entry = registry_branch_entry(core.registry, d.branch_id);
    std::expected<TableReferenceSnapshot, BranchRuntimeError> refs =
        std::unexpected(BranchRuntimeError{BranchRuntimeError::InvalidBranchState{"branch state is checked out"}});
    if (entry && entry->state != nullptr) refs = branch_table_references(*entry->state);
    // A state checked out by a write group, or one whose references cannot
    // be read: what it references cannot be seen now.
    if (!refs) {
      if (all_states_read != nullptr) *all_states_read = false;
      // The other branches are still counted: the result is then a partial set, marked as such by
      // the flag.
      continue;
    }
    snapshots.push_back(std::move(*refs));
  }
  // Without the combined counts no single reference can be relied on, so a failure returns no
  // names at all and clears the flag.
  auto registry = register_table_reference_snapshot(snapshots);
  if (!registry) {
    if (all_states_read != nullptr) *all_states_read = false;
    return {};
  }
  std::set<std::string> values;
  for (const auto& [identity, count] : registry->counts) {
    if (count == 0) continue;
    if (auto found = names.find(std::string(identity.begin(), identity.end())); found != names.end()) {
      values.insert(found->second.table_object);
    }
  }
  return {values.begin(), values.end()};
}

// The range excludes `low` and includes `high`, and `high` is passed first. With high 20 and low
// 10, tables whose last commits are 10, 15, 20 and 20 give 20, 15: newest first, each once. When
// `low` is not below `high` the result is empty.
std::vector<std::uint64_t> manifest_commit_facts_in_range(const TableManifest& manifest, std::uint64_t high,
                                                          std::uint64_t low) {
  std::vector<std::uint64_t> facts;
  auto visit = [&](const std::vector<TableManifestLevel>& levels) {
    for (const auto& level : levels) {
      for (const auto& t : level.tables) {
        if (low < t.commit_last && t.commit_last <= high) facts.push_back(t.commit_last);
      }
    }
  };
  visit(manifest.levels);
  for (const auto& layer : manifest.inherited_layers) visit(layer.levels);
  // `std::unique` drops only neighbouring equals, so the sort has to come first.
  std::sort(facts.begin(), facts.end());
  facts.erase(std::unique(facts.begin(), facts.end()), facts.end());
  std::reverse(facts.begin(), facts.end());
  return facts;
}

// The result joins several sources end to end, so a name may appear more than once and the whole
// is not sorted. Only unreadable branch states affect `complete`; the views and manifest sets
// below do not touch it.
ProtectedTableObjectNames collect_protected_table_object_names(const DurableRuntime& durable,
                                                               const CacheRuntime& core) {
  ProtectedTableObjectNames out;
  // A flush writes its table object with the runtime mutex released and
  // installs it only afterwards: until then its name is in the in-flight
  // registry, which spares it. A manifest being written spares what it
  // lists, like the recorded ones.
  const TableManifestCatalog& catalog = durable.table_catalog;
  // A state checked out by a write group: what it references cannot be
  // seen now, so the names are incomplete.
  out.names = collect_referenced_table_values(core, catalog.identities, &out.complete);
  // Published views can still read tables that their branch's current state has dropped, so their
  // names are added separately.
  std::set<std::string> views;
  for (const ReadViewPtr& view : core.branch_views.list_branch_states()) {
    if (view) add_view_names(view->levels, view->inherited, catalog.identities, views);
  }
  out.names.insert(out.names.end(), views.begin(), views.end());
  // A branch with a null name set contributes nothing.
  for (const auto& sets : {&catalog.published_reachable_sets, &catalog.writing_reachable_sets}) {
    for (const auto& [branch, names] : *sets) {
      if (names) out.names.insert(out.names.end(), names->begin(), names->end());
    }
  }
  return out;
}

// An empty set means the held retired views need no catalogued object. No value means something
// else: a view reads a stored table whose object cannot be named, so the caller cannot tell which
// objects to spare. The names found up to then are dropped, since a partial set would look whole.
std::optional<std::set<std::string>> held_retired_view_object_names(const DurableRuntime& durable,
                                                                    const CacheRuntime& core) {
  std::set<std::string> names;
  bool unknown = false;
  for (const ReadViewPtr& view : core.branch_views.held_retired_views()) {
    add_view_names(view->levels, view->inherited, durable.table_catalog.identities, names, &unknown);
  }
  if (unknown) return std::nullopt;
  return names;
}

namespace {

void put_text(FieldDigest& digest, std::string_view text) {
  digest_field(digest, BytesView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The kind codes under which targets enter the fingerprint.
constexpr std::array<std::uint8_t, 14> kTargetKindCodes = {1, 2, 3, 4, 5, 6, 13, 7, 8, 9, 10, 11, 12, 14};

void put_target(FieldDigest& digest, const InventoryTarget& target) {
  // A kind past the table's end is clamped to its last entry: 20 reads index 13. The table is
  // indexed by `kind`, so reordering its entries changes the fingerprint of inventories with
  // targets.
  digest.update_byte(kTargetKindCodes[std::min<std::size_t>(target.kind, kTargetKindCodes.size() - 1)]);
  digest.update_byte(0xF9);
  digest_field(digest, BytesView(target.name.data(), target.name.size()));
  // The presence byte keeps a target without an id distinct from one whose id is all zeros. The id
  // itself has a fixed length of 16 bytes, so no length goes with it.
  if (!target.id) {
    digest.update_byte(0x00);
    digest.update_byte(0xF8);
    return;
  }
  digest.update_byte(0x01);
  digest.update_byte(0xF8);
  digest.update(BytesView(target.id->data(), target.id->size()));
  digest.update_byte(0xFF);
}

std::map<std::string, ReachabilityState> mark_inventory(const TableObjectInventory& inventory) {
  std::map<std::string, ReachabilityState> marks;
  // Manifests go first. A pinned name is added with `emplace`, which leaves an existing mark
  // alone, so a table that is both Owned and pinned stays Owned; only a name no manifest lists
  // becomes Shared through its pin.
  for (const TableManifest& manifest : inventory.branch_manifests) mark_manifest(marks, manifest);
  for (const std::string& name : inventory.pinned_names) marks.emplace(name, ReachabilityState::Shared);
  return marks;
}

// The inventory's listing order: the one worked out with the listing, or,
// for an inventory put together by hand, one worked out now into `local`.
const ListedOrder& listed_order_of(const TableObjectInventory& inventory, std::optional<ListedOrder>& local) {
  // The result refers either into `inventory` or into `local`, so both must outlive its use. Only
  // the number of positions is compared: a stored order has to have been made from this same
  // listing.
  if (inventory.listed_order && inventory.listed_order->by_name.size() == inventory.listed_objects.size()) {
    return *inventory.listed_order;
  }
  local.emplace(order_listed_objects(inventory.listed_objects));
  return *local;
}

// The first failing test decides. A pass over a single target, or over several unless the selector
// is 2 and flag 3 is set, stops at RecoveryHealth before the other flags are looked at.
ReachabilityGate inventory_gate(const TableObjectInventory& inventory, const ListedOrder& order,
                                const std::map<std::string, ReachabilityState>& marks) {
  const auto& flags = inventory.flags;
  const bool narrowed = inventory.scope == InventoryScope::Target ||
                        (inventory.scope == InventoryScope::Targets &&
                         !(inventory.scope_selector == 2 && flags[3] != 0));
  if (narrowed) return ReachabilityGate::RecoveryHealth;
  if (flags[0] != 1 || flags[1] == 0 || flags[2] == 0) return ReachabilityGate::TableReachability;
  const std::set<std::string_view> written(inventory.written_since_listing.begin(),
                                           inventory.written_since_listing.end());
  // One referenced name that is neither listed nor known to be written later closes the gate for
  // the whole inventory, not just for that name.
  for (const auto& [name, state] : marks) {
    if (!listed_name_present(inventory.listed_objects, order, name) && !written.contains(name)) {
      return ReachabilityGate::TableReachability;
    }
  }
  return ReachabilityGate::Complete;
}

// Every byte and its position counts: adding, dropping or reordering a field changes the
// fingerprint for the same inventory. The inputs that have no fixed order are put in one before
// they are digested.
std::array<std::uint8_t, 32> inventory_fingerprint(const TableObjectInventory& inventory, const ListedOrder& order,
                                                   const std::map<std::string, ReachabilityState>& marks) {
  FieldDigest digest;
  digest.update(BytesView(inventory.inventory_id.data(), inventory.inventory_id.size()));
  digest.update_byte(0xFF);
  for (std::uint64_t epoch : {inventory.epochs.manifest, inventory.epochs.table_inventory,
                              inventory.epochs.quarantine_inventory, inventory.epochs.recovery_health}) {
    digest.update_u64(epoch);
    digest.update_byte(0xFE);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    digest.update_byte(inventory.flags[i]);
    digest.update_byte(0xFD);
  }
  switch (inventory.scope) {
    case InventoryScope::All:
      digest.update_byte(0x01);
      digest.update_byte(0xFB);
      break;
    case InventoryScope::Target:
      digest.update_byte(0x03);
      digest.update_byte(0xFB);
      if (!inventory.targets.empty()) put_target(digest, inventory.targets.front());
      break;
    case InventoryScope::Targets:
      digest.update_byte(0x02);
      digest.update_byte(0xFB);
      digest.update_byte(static_cast<std::uint8_t>(inventory.scope_selector + 1));
      digest.update_byte(0xFA);
      for (const InventoryTarget& target : inventory.targets) put_target(digest, target);
      // The number of targets follows the targets themselves, closing the list.
      digest.update_u64(inventory.targets.size());
      digest.update_byte(0xFE);
      break;
  }
  // The map iterates by name, so the order of manifests and pins does not show in the fingerprint.
  for (const auto& [name, state] : marks) {
    put_text(digest, name);
    digest.update_byte(static_cast<std::uint8_t>(static_cast<std::uint8_t>(state) + 1));
    digest.update_byte(0xF7);
  }
  // Ordering by size as well as name matters for repeated names: "a" with 5 bytes and "a" with 3
  // always enter as 3 then 5, whereas the name order alone would keep them as listed.
  for (std::uint32_t position : order.by_name_size) {
    const ListedTableObject& object = inventory.listed_objects[position];
    put_text(digest, object.name);
    digest.update_u64(object.size_bytes);
    digest.update_byte(0xFE);
  }
  // The views are sorted instead of the strings, as the inventory is const. Repeated names are
  // kept and each enters the digest.
  std::vector<std::string_view> foreign(inventory.foreign_quarantine_names.begin(),
                                        inventory.foreign_quarantine_names.end());
  std::sort(foreign.begin(), foreign.end());
  for (std::string_view name : foreign) put_text(digest, name);
  return digest.finish();
}

}  // namespace

// Works the fingerprint out exactly as `classify_table_objects` does, but with the caller's marks.
// It equals the one in a proof only if the inventory and the marks are the same as those judged.
std::array<std::uint8_t, 32> table_inventory_fingerprint(const TableObjectInventory& inventory,
                                                         const std::map<std::string, ReachabilityState>& marks) {
  std::optional<ListedOrder> local;
  return inventory_fingerprint(inventory, listed_order_of(inventory, local), marks);
}

TableReachability classify_table_objects(const TableObjectInventory& inventory) {
  std::optional<ListedOrder> local;
  const ListedOrder& order = listed_order_of(inventory, local);
  const std::map<std::string, ReachabilityState> marks = mark_inventory(inventory);
  TableReachability out;
  out.gate = inventory_gate(inventory, order, marks);
  out.complete = out.gate == ReachabilityGate::Complete;
  if (out.gate == ReachabilityGate::TableReachability) out.missing_fact = StaticText("table_reachability");
  if (out.gate == ReachabilityGate::RecoveryHealth) out.missing_fact = StaticText("recovery_health");
  out.epochs = inventory.epochs;
  out.inventory_id = inventory.inventory_id;
  // Taken whatever the gate says, so an incomplete judgment also records what it was made over.
  out.fingerprint = inventory_fingerprint(inventory, order, marks);

  const std::set<std::string_view> quarantined(inventory.quarantine_names.begin(), inventory.quarantine_names.end());
  const std::set<std::string_view> foreign(inventory.foreign_quarantine_names.begin(),
                                           inventory.foreign_quarantine_names.end());
  // Walking by name makes `objects` and `proofs` come out in name order, whatever order the store
  // listed them in.
  for (std::uint32_t position : order.by_name) {
    const ListedTableObject* listed_object = &inventory.listed_objects[position];
    const std::string& name = listed_object->name;
    const ListedShape shape = order.shapes[position];
    // Objects not judged appear in no result and do not count towards `listed_bytes`, though they
    // are part of the fingerprint.
    if (shape == ListedShape::NotJudged) continue;
    const bool canonical = shape == ListedShape::Canonical;
    ClassifiedTableObject object;
    object.object_name = name;
    object.size_bytes = listed_object->size_bytes;
    out.listed_bytes = saturating_add(out.listed_bytes, object.size_bytes);
    bool unreachable = false;
    // With the gate closed every judged object is Held and no proof is made. The order of the
    // branches after this one matters: a reference outranks any quarantine record, and the pass's
    // own quarantine outranks another branch's.
    if (out.gate != ReachabilityGate::Complete) {
      object.classification = ObjectDisposition::Held;
      object.reason = out.gate == ReachabilityGate::RecoveryHealth ? DispositionReason::RecoveryHealthMissing
                                                                    : DispositionReason::ReachabilityIncomplete;
    } else if (auto found = marks.find(name); found != marks.end()) {
      object.classification = ObjectDisposition::Reachable;
      object.state = found->second;
      // Relies on the numeric values of both enums: the reason for a reachable object is 6 plus
      // its state, so state value 1 gives reason 7. Renumbering either enum has to keep this in
      // step.
      object.reason = static_cast<DispositionReason>(6 + static_cast<std::uint8_t>(found->second));
    } else if (quarantined.contains(name)) {
      // Tested before the shape, so a name in the pass's own quarantine is Unreachable even when
      // it is not canonical.
      object.classification = ObjectDisposition::Unreachable;
      object.reason = DispositionReason::Quarantined;
      unreachable = true;
    } else if (foreign.contains(name)) {
      object.classification = ObjectDisposition::Held;
      object.reason = DispositionReason::ForeignQuarantine;
    } else if (canonical) {
      object.classification = ObjectDisposition::Unreachable;
      object.reason = DispositionReason::Unreferenced;
      unreachable = true;
    } else {
      // An unreferenced name that does not parse as a table object gets no proof, unlike a
      // canonical one.
      object.classification = ObjectDisposition::Foreign;
      object.reason = DispositionReason::NotTableObject;
    }
    if (unreachable) {
      // Each proof carries the same inventory id, epochs and fingerprint; only the name differs.
      out.proofs.push_back(ReachabilityProof{name, inventory.inventory_id, inventory.epochs, out.fingerprint});
    }
    out.objects.push_back(std::move(object));
  }
  return out;
}

// Reads the store and takes the references in one call, for the seeded branch, so the listing
// cannot be handed in. A failure to open the inventory is passed on unchanged and nothing is
// judged.
std::expected<TableReachability, LifecycleError> collect_table_reachability(const DurableRuntime& durable,
                                                                            const CacheRuntime& core) {
  auto inventory = open_maintenance_services(durable, core, core.seeded_branch, core.health);
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  return classify_table_objects(*inventory);
}

// Uses up `stored`, which is moved into the inventory; another pass needs a family read anew. The
// references are taken here, after the family was read, which is the order the judgment depends
// on.
std::expected<TableReachability, LifecycleError> collect_table_reachability(const DurableRuntime& durable,
                                                                            const CacheRuntime& core,
                                                                            StoredTableFamily stored) {
  auto inventory = open_maintenance_services(durable, core, core.health, std::move(stored));
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  return classify_table_objects(*inventory);
}

}  // namespace velmor::storage
