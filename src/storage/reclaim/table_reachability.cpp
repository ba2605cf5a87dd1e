#include "storage/reclaim/table_reachability.h"

#include <algorithm>

#include "storage/cache/cache_runtime.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/manifest/branch_catalog_manifest.h"
#include "storage/manifest/table_manifest_objects.h"

namespace velmor::storage {
namespace {

void add_level_names(const TableLevels& levels, const TableManifestCatalog& catalog, std::set<std::string>& out) {
  for (const auto& level : levels) {
    for (const auto& table : level) {
      const std::string identity(table.identity.begin(), table.identity.end());
      if (auto found = catalog.identities.find(identity); found != catalog.identities.end()) {
        out.insert(found->second.table_object);
      }
    }
  }
}

void add_view_names(const TableLevels& levels, const std::vector<InheritedLayer>& inherited,
                    const TableManifestCatalog& catalog, std::set<std::string>& out) {
  add_level_names(levels, catalog, out);
  for (const auto& layer : inherited) add_level_names(layer.levels, catalog, out);
}

// Marks one name with the state it is referenced in: retained wins, two
// different states make it shared.
void mark(std::map<std::string, ReachabilityState>& marks, const std::string& name, ReachabilityState incoming) {
  auto [it, inserted] = marks.emplace(name, incoming);
  if (inserted) return;
  if (it->second == ReachabilityState::Retained || incoming == ReachabilityState::Retained) {
    it->second = ReachabilityState::Retained;
  } else if (it->second != incoming) {
    it->second = ReachabilityState::Shared;
  }
}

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

std::vector<std::string> live_table_object_names(std::span<const BranchState* const> states,
                                                 const TableManifestCatalog& catalog) {
  std::set<std::string> names;
  for (const BranchState* state : states) {
    if (state != nullptr) add_view_names(state->levels, state->inherited, catalog, names);
  }
  return {names.begin(), names.end()};
}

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
  std::sort(facts.begin(), facts.end());
  facts.erase(std::unique(facts.begin(), facts.end()), facts.end());
  std::reverse(facts.begin(), facts.end());
  return facts;
}

ProtectedTableObjectNames collect_protected_table_object_names(const DurableRuntime& durable,
                                                               const CacheRuntime& core) {
  ProtectedTableObjectNames out;
  // A flush writes its table object with the runtime mutex released and
  // installs it only afterwards: until then its name is in the in-flight
  // registry, which spares it.
  const TableManifestCatalog& catalog = durable.table_catalog;
  std::set<std::string> states;
  for (const BranchDescriptor& d : list_branch_descriptors(core.registry, false)) {
    const BranchRegistryEntry* entry = find_registry_entry(core.registry, d.branch_id);
    if (entry == nullptr || !entry->state) {
      // Checked out by a write group: what it references cannot be seen now.
      out.complete = false;
      continue;
    }
    add_view_names(entry->state->levels, entry->state->inherited, catalog, states);
  }
  out.names.assign(states.begin(), states.end());
  std::set<std::string> views;
  for (const ReadViewPtr& view : core.branch_views.list_branch_states()) {
    if (view) add_view_names(view->levels, view->inherited, catalog, views);
  }
  out.names.insert(out.names.end(), views.begin(), views.end());
  for (const auto& [branch, names] : catalog.published_reachable_sets) {
    if (names) out.names.insert(out.names.end(), names->begin(), names->end());
  }
  return out;
}

std::expected<TableReachability, LifecycleError> collect_table_reachability(const DurableRuntime& durable,
                                                                            const CacheRuntime& core) {
  ProtectedTableObjectNames protected_names = collect_protected_table_object_names(durable, core);
  ObjectBackend& backend = *durable.backend;

  // Branches a reopen could bring back: live in memory or in the stored catalog.
  std::set<BranchId> live;
  for (const BranchDescriptor& d : list_branch_descriptors(core.registry, false)) live.insert(d.branch_id);
  auto stored_catalog = load_branch_catalog(backend);
  if (!stored_catalog) {
    return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "manifest service failed",
                                                 std::move(stored_catalog.error())));
  }
  if (*stored_catalog) {
    for (const auto& e : (*stored_catalog)->entries) {
      if (e.status == BranchCatalogStatus::Active) live.insert(e.branch_id);
    }
  }

  auto listing = list_table_objects(backend);
  if (!listing) {
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Service, "manifest service failed", std::move(listing.error())));
  }
  std::map<std::string, ReachabilityState> marks;
  for (const auto& entry : *listing) {
    if (entry.ref.kind != TableObjectRef::Kind::BranchManifest || !entry.manifest) continue;
    if (live.contains(entry.manifest->branch_id)) mark_manifest(marks, *entry.manifest);
  }
  for (const std::string& name : protected_names.names) mark(marks, name, ReachabilityState::Shared);
  // Taken after the listing: a writer registers a name before its object
  // exists, so every listed object still being written is in this copy. A
  // registered name the listing does not show is an object not written yet:
  // it protects nothing listed and says nothing against the references, so
  // it leaves the proof whole (under a steady load some flush or compaction
  // output is nearly always being written, and no sweep would ever run).
  std::set<std::string> inflight;
  for (const std::string& name : tracked_object_names_snapshot(*durable.reclaim.inflight)) {
    if (!marks.contains(name)) inflight.insert(name);
  }

  TableReachability out;
  out.complete = protected_names.complete;
  std::set<std::string> listed;
  for (const auto& entry : *listing) {
    if (entry.ref.kind != TableObjectRef::Kind::TableData) continue;
    auto metadata = backend.object_metadata(entry.object);
    if (!metadata) {
      if (metadata.error().kind() == BackendErrorKind::NotFound) continue;  // gone since the listing
      return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "table object service failed",
                                                   std::move(metadata.error())));
    }
    ClassifiedTableObject object;
    object.object_name = entry.object.text();
    object.size_bytes = metadata->size_bytes;
    out.listed_bytes = out.listed_bytes + object.size_bytes < out.listed_bytes ? UINT64_MAX
                                                                               : out.listed_bytes + object.size_bytes;
    if (auto found = marks.find(entry.object.text()); found != marks.end()) {
      object.classification = static_cast<std::uint8_t>(ObjectDisposition::Reachable);
      object.state = found->second;
    } else if (inflight.contains(entry.object.text())) {
      object.classification = static_cast<std::uint8_t>(ObjectDisposition::Reachable);
      object.state = ReachabilityState::Shared;
    } else {
      object.classification = static_cast<std::uint8_t>(ObjectDisposition::Unreachable);
    }
    listed.insert(entry.object.text());
    out.objects.push_back(std::move(object));
  }
  // A referenced object that is not listed: something is not as the
  // references say, and no object is judged on them.
  for (const auto& [name, state] : marks) {
    if (!listed.contains(name)) out.complete = false;
  }
  if (!out.complete) {
    out.missing_fact = StaticText("table_reachability");
    for (auto& object : out.objects) {
      if (object.classification == static_cast<std::uint8_t>(ObjectDisposition::Unreachable)) {
        object.classification = static_cast<std::uint8_t>(ObjectDisposition::Held);
      }
    }
  }
  return out;
}

}  // namespace velmor::storage
