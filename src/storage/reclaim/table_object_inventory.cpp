/*
 * Takes stock of the table objects in a database's store and of what still refers to them, for
 * passes that look for unreferenced objects. The flow is read_stored_table_family, which reads the
 * catalog, the object listing, the manifests and the quarantine inventories, then
 * open_maintenance_services, which narrows the manifests to live branches and adds pinned and
 * in-flight names, calling new_table_object_inventory midway to check and stamp the result. The
 * listing has to be read before the in-memory references are collected, because the later checks
 * explain every mismatch by what happened after the listing. Epochs are nonzero 64-bit stamps of
 * each input, and sorted position lists are computed once and carried along so that name lookups
 * stay binary searches.
 */
#include "storage/reclaim/table_object_inventory.h"

#include <algorithm>
#include <atomic>
#include <set>

#include "core/saturating.h"
#include "storage/names/object_layout.h"
#include "storage/cache/cache_runtime.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/errors/table_object_errors.h"
#include "storage/keys/byte_order.h"
#include "storage/manifest/branch_catalog_manifest.h"
#include "storage/manifest/table_manifest_objects.h"
#include "storage/reclaim/quarantine_store.h"
#include "storage/reclaim/table_reachability.h"
#include "storage/table/field_digest.h"

namespace velmor::storage {
namespace {

// Hashes the characters alone, with no length, so a caller hashing text of varying length has to
// put the length in first.
void put_raw(FieldDigest& digest, std::string_view text) {
  digest.update(BytesView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The first eight digest bytes, big-endian; never 0.
std::uint64_t epoch_of(FieldDigest& digest) {
  const std::array<std::uint8_t, 32> sum = digest.finish();
  std::uint64_t v = 0;
  // Each step shifts the earlier bytes up: a digest whose first eight bytes are six zeros, then 1
  // and 2, gives (1 << 8) | 2 = 258.
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | sum[i];
  // Zero is replaced by 1 because new_table_object_inventory refuses a zero epoch.
  return v == 0 ? 1 : v;
}

// Distinct per pass within the process, and per database across processes.
std::array<std::uint8_t, 16> next_inventory_id(const DatabaseId& database) {
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough: fetch_add alone hands each caller a different number, and no other
  // data is published through the counter.
  std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  std::array<std::uint8_t, 16> id{};
  // The first half is the start of the database id, the second half the counter with its lowest
  // byte last. For the first pass n is 1 and only id[15] is set; for pass 258, id[14] is 1 and
  // id[15] is 2.
  for (std::size_t i = 0; i < 8; ++i) id[i] = database[i];
  for (int i = 15; i >= 8; --i) {
    id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
    n >>= 8;
  }
  return id;
}

// Sorting works on positions into the listing, so the listing itself is never reordered. Positions
// stay valid only while the vector they were made from keeps its elements in place.
std::vector<std::uint32_t> positions_of(const std::vector<ListedTableObject>& listed) {
  std::vector<std::uint32_t> positions(listed.size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::uint32_t>(i);
  return positions;
}

std::vector<std::uint32_t> positions_by_name_size(const std::vector<ListedTableObject>& listed) {
  std::vector<std::uint32_t> positions = positions_of(listed);
  std::sort(positions.begin(), positions.end(), [&](std::uint32_t a, std::uint32_t b) {
    const ListedTableObject& x = listed[a];
    const ListedTableObject& y = listed[b];
    // Entries equal in both name and size may land in either order, which cannot change the epoch,
    // as they feed the same bytes to the digest.
    return x.name != y.name ? x.name < y.name : x.size_bytes < y.size_bytes;
  });
  return positions;
}

// Over the listing ordered by name, then size.
std::uint64_t epoch_of_ordered(const std::vector<ListedTableObject>& listed,
                               const std::vector<std::uint32_t>& by_name_size) {
  FieldDigest digest;
  put_raw(digest, "inventory");
  // The entry count, and below each name's length, go in ahead of the text so that the boundaries
  // between entries are part of what is hashed.
  digest.update_u64(by_name_size.size());
  for (std::uint32_t position : by_name_size) {
    const ListedTableObject& object = listed[position];
    digest.update_u64(object.name.size());
    put_raw(digest, object.name);
    digest.update_u64(object.size_bytes);
  }
  return epoch_of(digest);
}

// A name that fails to parse is NotCanonical. One that parses to no table object, or to a branch
// manifest, is NotJudged, and whatever remains is Canonical.
ListedShape shape_of(std::string_view name) {
  auto parsed = parse_table_object_name(name);
  if (!parsed) return ListedShape::NotCanonical;
  if (!*parsed || (*parsed)->kind == TableObjectRef::Kind::BranchManifest) return ListedShape::NotJudged;
  return ListedShape::Canonical;
}

}  // namespace

std::expected<void, LifecycleError> check_table_object_byte_count(const ListedTableObject& object) {
  if (object.size_bytes == 0) return std::unexpected(LifecycleError{LifecycleError::InvalidConfig{"table_object_byte_count", "must be nonzero"}});
  return {};
}

// An empty object is an error only when some manifest refers to it, in its own levels or in an
// inherited layer. Unreferenced empty objects pass, so one stray object does not fail the whole
// read.
std::expected<void, LifecycleError> validate_table_object_sizes(const std::vector<ListedTableObject>& listed,
                                                                const std::vector<TableManifest>& manifests) {
  // Holds views into the names of listed, which must stay unchanged while the set is in use.
  std::set<std::string_view> empty;
  for (const ListedTableObject& object : listed) {
    if (object.size_bytes == 0) empty.insert(object.name);
  }
  if (empty.empty()) return {};
  const auto check_levels = [&](const std::vector<TableManifestLevel>& levels) -> std::expected<void, LifecycleError> {
    for (const auto& level : levels) {
      for (const auto& t : level.tables) {
        if (!empty.contains(t.table_object)) continue;
        return check_table_object_byte_count(ListedTableObject{t.table_object, 0});
      }
    }
    return {};
  };
  for (const TableManifest& manifest : manifests) {
    if (auto ok = check_levels(manifest.levels); !ok) return ok;
    for (const auto& layer : manifest.inherited_layers) {
      if (auto ok = check_levels(layer.levels); !ok) return ok;
    }
  }
  return {};
}

// The result does not depend on listing order: the same objects listed as b, a or as a, b give the
// same epoch.
std::uint64_t table_inventory_epoch(const std::vector<ListedTableObject>& listed) {
  return epoch_of_ordered(listed, positions_by_name_size(listed));
}

ListedOrder order_listed_objects(const std::vector<ListedTableObject>& listed) {
  ListedOrder order;
  order.by_name = positions_of(listed);
  // Entries with the same name end up side by side, which the duplicate check in
  // new_table_object_inventory relies on, and the order by name is what lets listed_name_present
  // use a binary search.
  std::stable_sort(order.by_name.begin(), order.by_name.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return listed[a].name < listed[b].name; });
  order.by_name_size = positions_by_name_size(listed);
  order.shapes.reserve(listed.size());
  for (const ListedTableObject& object : listed) order.shapes.push_back(shape_of(object.name));
  order.table_inventory_epoch = epoch_of_ordered(listed, order.by_name_size);
  return order;
}

// The order must have been built from this same listing, since its positions are used as indexes
// without a range check.
bool listed_name_present(const std::vector<ListedTableObject>& listed, const ListedOrder& order,
                         std::string_view name) {
  auto found = std::lower_bound(order.by_name.begin(), order.by_name.end(), name,
                                [&](std::uint32_t position, std::string_view n) { return listed[position].name < n; });
  return found != order.by_name.end() && listed[*found].name == name;
}

// Derived from the byte total alone; the names and number of quarantined objects do not enter it.
std::uint64_t quarantine_inventory_epoch(std::uint64_t quarantined_bytes) {
  FieldDigest digest;
  put_raw(digest, "quarantine");
  digest.update_u64(quarantined_bytes);
  return epoch_of(digest);
}

// The highest sequence wins: sequences 3, 7 and 5 give 7. With no manifests, or only zero
// sequences, the result is 1, since zero is refused later.
std::uint64_t manifest_epoch(const std::vector<TableManifest>& manifests) {
  std::uint64_t epoch = 0;
  for (const TableManifest& manifest : manifests) epoch = std::max(epoch, manifest.manifest_sequence);
  return epoch == 0 ? 1 : epoch;
}

std::expected<StoredTableFamily, LifecycleError> read_stored_table_family(ObjectBackend& backend,
                                                                          const BranchId& branch,
                                                                          const DatabaseId& database_id,
                                                                          std::string_view codec_id) {
  StoredTableFamily stored;
  auto stored_catalog = load_branch_catalog(backend);
  if (!stored_catalog) {
    return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "manifest service failed",
                                                 std::move(stored_catalog.error())));
  }
  // A store without a catalog is no error; it leaves cataloged_branches empty, and only branches
  // live in memory count later.
  if (*stored_catalog) {
    for (const auto& e : (*stored_catalog)->entries) {
      if (e.status == BranchCatalogStatus::Active) stored.cataloged_branches.push_back(e.branch_id);
    }
  }

  auto listing = list_table_objects(backend);
  if (!listing) {
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Service, "manifest service failed", std::move(listing.error())));
  }
  for (auto& entry : *listing) {
    // Manifests are kept apart from the listed objects, so a manifest is never itself a candidate
    // in the inventory.
    if (entry.ref.kind == TableObjectRef::Kind::BranchManifest) {
      if (entry.manifest) stored.manifests.push_back(std::move(*entry.manifest));
      continue;
    }
    auto metadata = backend.object_metadata(entry.object);
    if (!metadata) {
      // Only a vanished object may be skipped. Any other failure ends the read, because the object
      // may still exist and would be missing from the listing.
      if (metadata.error().kind() == BackendErrorKind::NotFound) continue;  // gone since the listing
      return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "table object service failed",
                                                   TableObjectStoreError{TableObjectStoreError::Metadata{
                                                       entry.object, std::move(metadata.error())}}));
    }
    stored.listed_objects.push_back(ListedTableObject{entry.object.text(), metadata->size_bytes});
  }
  if (auto sized = validate_table_object_sizes(stored.listed_objects, stored.manifests); !sized) {
    return std::unexpected(std::move(sized.error()));
  }

  // The quarantine inventories: the pass's own branch first, then every
  // branch with a manifest, each once.
  std::vector<BranchId> quarantine_branches{branch};
  for (const TableManifest& manifest : stored.manifests) {
    if (std::find(quarantine_branches.begin(), quarantine_branches.end(), manifest.branch_id) ==
        quarantine_branches.end()) {
      quarantine_branches.push_back(manifest.branch_id);
    }
  }
  for (const BranchId& b : quarantine_branches) {
    auto loaded = load_quarantine_inventory(backend, b, database_id, codec_id);
    if (!loaded) {
      return std::unexpected(
          lifecycle_lower_layer(LowerLayerKind::Service, "quarantine service failed", std::move(loaded.error())));
    }
    // The names are split by whether they belong to the pass's branch, while the byte total below
    // covers both groups.
    auto& names = b == branch ? stored.quarantine_names : stored.foreign_quarantine_names;
    for (const auto& e : loaded->inventory.entries) {
      // Saturating, so a huge total stays at the maximum instead of wrapping round to a small one.
      stored.quarantined_bytes = saturating_add(stored.quarantined_bytes, e.byte_count);
      names.push_back(e.source_object.text());
    }
  }
  stored.listed_order = order_listed_objects(stored.listed_objects);
  return stored;
}

// Epochs must all be nonzero and names unique, or the call fails with InvalidConfig. Manifests,
// pinned names and quarantine names are left for the caller to fill in.
std::expected<TableObjectInventory, LifecycleError> new_table_object_inventory(
    const DatabaseId& database_id, InventoryEpochs epochs, std::vector<ListedTableObject> listed_objects,
    ListedOrder order) {
  const std::pair<std::uint64_t, std::string_view> named[] = {
      {epochs.manifest, "manifest_epoch"},
      {epochs.table_inventory, "table_inventory_epoch"},
      {epochs.quarantine_inventory, "quarantine_inventory_epoch"},
      {epochs.recovery_health, "recovery_health_epoch"},
  };
  for (const auto& [epoch, field] : named) {
    if (epoch == 0) {
      return std::unexpected(LifecycleError{LifecycleError::InvalidConfig{StaticText::from_static(field), "must be nonzero"}});
    }
  }
  // Only the counts are compared, so a caller that passes an order must have built it from these
  // very objects; an empty order is simply computed here.
  if (order.by_name.size() != listed_objects.size()) order = order_listed_objects(listed_objects);
  // Comparing neighbours suffices in name order: for b, a, b the positions are 1, 0, 2, and the
  // last pair shows the duplicate.
  for (std::size_t i = 1; i < order.by_name.size(); ++i) {
    if (listed_objects[order.by_name[i - 1]].name == listed_objects[order.by_name[i]].name) {
      return std::unexpected(LifecycleError{
          LifecycleError::InvalidConfig{"table_object_inventory", "duplicate table object inventory entry"}});
    }
  }
  TableObjectInventory inventory;
  inventory.listed_objects = std::move(listed_objects);
  inventory.listed_order = std::move(order);
  inventory.epochs = epochs;
  inventory.inventory_id = next_inventory_id(database_id);
  // All flags start set; open_maintenance_services clears the first when the protected names could
  // not be collected completely.
  inventory.flags = {1, 1, 1, 1};
  return inventory;
}

std::expected<TableObjectInventory, LifecycleError> open_maintenance_services(const DurableRuntime& durable,
                                                                              const CacheRuntime& core,
                                                                              const RecoveryHealth& health,
                                                                              StoredTableFamily stored) {
  // Branches a reopen could bring back: live in memory or in the stored catalog.
  std::set<BranchId> live(stored.cataloged_branches.begin(), stored.cataloged_branches.end());
  for (const BranchDescriptor& d : list_branch_descriptors(core.registry, false)) live.insert(d.branch_id);
  std::vector<TableManifest> branch_manifests;
  // Manifests of branches that are not live are dropped here, before the manifest epoch is taken,
  // so they neither hold references nor influence that epoch.
  for (TableManifest& manifest : stored.manifests) {
    if (live.contains(manifest.branch_id)) branch_manifests.push_back(std::move(manifest));
  }
  ListedOrder order = std::move(stored.listed_order);
  if (order.by_name.size() != stored.listed_objects.size()) order = order_listed_objects(stored.listed_objects);
  InventoryEpochs epochs;
  epochs.manifest = manifest_epoch(branch_manifests);
  // Has to be read before order is moved into the inventory below.
  epochs.table_inventory = order.table_inventory_epoch;
  epochs.quarantine_inventory = quarantine_inventory_epoch(stored.quarantined_bytes);
  epochs.recovery_health = recovery_health_epoch(health);
  auto built = new_table_object_inventory(durable.database_id, epochs, std::move(stored.listed_objects),
                                          std::move(order));
  if (!built) return std::unexpected(std::move(built.error()));
  TableObjectInventory& inventory = *built;
  inventory.branch_manifests = std::move(branch_manifests);
  // The lookups below read the listing and its order inside the inventory, so neither may change
  // from here on.
  const ListedOrder& listed_order = *inventory.listed_order;
  const auto listed = [&](std::string_view name) {
    return listed_name_present(inventory.listed_objects, listed_order, name);
  };
  inventory.quarantine_names = std::move(stored.quarantine_names);
  inventory.foreign_quarantine_names = std::move(stored.foreign_quarantine_names);

  // What the live states, views and recorded manifests reference, taken
  // after the listing. An object listed and installed since is referenced
  // here; one written since is not listed, so it is never judged.
  ProtectedTableObjectNames protected_names = collect_protected_table_object_names(durable, core);
  if (!protected_names.complete) inventory.flags[0] = 0;
  inventory.pinned_names = std::move(protected_names.names);

  // A writer registers a name before its object exists and lets it go only
  // once the object is installed (or dropped), both under the runtime
  // mutex: every listed object still being written is in this copy. A
  // registered name the listing does not show is an object not written yet
  // (or written after the listing): it protects nothing listed and says
  // nothing against the references, so it is left out rather than holding
  // the whole pass back (under a steady load some flush or compaction output
  // is nearly always being written, and no sweep would ever run).
  for (std::string& name : tracked_object_names_snapshot(*durable.reclaim.inflight)) {
    if (listed(name)) inventory.pinned_names.push_back(std::move(name));
  }

  // A referenced name the listing does not show is either an object written
  // since the listing (a flush or compaction installed meanwhile, a manifest
  // published meanwhile that lists it) or a reference to nothing. Only the
  // store tells them apart; these few names are looked up one by one.
  std::set<std::string> unlisted;
  // The set keeps each name once however many manifests share it. With a and b listed and b and c
  // referenced, only c costs a lookup in the store.
  auto note_unlisted = [&](const std::string& name) {
    if (!listed(name)) unlisted.insert(name);
  };
  for (const std::string& name : inventory.pinned_names) note_unlisted(name);
  for (const TableManifest& manifest : inventory.branch_manifests) {
    for (const auto& level : manifest.levels) {
      for (const auto& t : level.tables) note_unlisted(t.table_object);
    }
    for (const auto& layer : manifest.inherited_layers) {
      for (const auto& level : layer.levels) {
        for (const auto& t : level.tables) note_unlisted(t.table_object);
      }
    }
  }
  for (const std::string& name : unlisted) {
    auto object = ObjectName::from_text(name);
    // A name that is malformed, or whose lookup fails for whatever reason, is not recorded, so it
    // remains a reference without a known object.
    if (object && durable.backend->object_metadata(*object)) inventory.written_since_listing.push_back(name);
  }

  return built;
}

// Reads the store and hands the result on in one call; a caller that already holds a
// StoredTableFamily uses the other overload directly.
std::expected<TableObjectInventory, LifecycleError> open_maintenance_services(const DurableRuntime& durable,
                                                                              const CacheRuntime& core,
                                                                              const BranchId& branch,
                                                                              const RecoveryHealth& health) {
  auto stored = read_stored_table_family(*durable.backend, branch, durable.database_id, durable.plan.codec_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return open_maintenance_services(durable, core, health, std::move(*stored));
}

}  // namespace velmor::storage
