#pragma once
// The table object inventory: everything one reclamation pass decides table
// reachability on, gathered once at the start of the pass and then only
// read. Its four epochs name the state the decision was taken over (the
// manifests, the listing, the quarantine, the recovery health), and the
// classification fingerprints the whole inventory, so every object judged
// unreachable carries a proof of exactly what it was judged against.
//
// It is built in two steps, in this order: `read_stored_table_family` reads
// what the store holds (no runtime state, so a worker's sweep reads it with
// the runtime mutex released), then `open_maintenance_services` adds what
// the runtime references, under the mutex. The order is what makes the
// listing safe to be older than the references: an object written after
// the listing is not in it and is never judged, and an object listed and
// then installed is referenced by the time the references are taken.
// `classify_table_objects` (table_reachability.h) judges the inventory
// without any storage access.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/branch_id.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/backend/object_backend.h"
#include "storage/base/bytes.h"
#include "storage/ids/database_id.h"
#include "storage/format/table_manifest.h"
#include "storage/lifecycle/recovery_health.h"
#include "storage/lifecycle/recovery_health_status.h"

namespace velmor::storage {

struct CacheRuntime;
struct DurableRuntime;

enum class InventoryScope : std::uint8_t { All = 0, Targets = 1, Target = 2 };

// One object a narrowed pass is about; `kind` is 0 to 13.
struct InventoryTarget {
  Bytes name;
  std::optional<std::array<std::uint8_t, 16>> id;
  std::uint8_t kind = 0;
  friend bool operator==(const InventoryTarget&, const InventoryTarget&) = default;
};

struct ListedTableObject {
  std::string name;
  std::uint64_t size_bytes = 0;
  friend bool operator==(const ListedTableObject&, const ListedTableObject&) = default;
};

// How a judgment reads a listed object's name: not judged (a branch table
// manifest, or a name outside the table layout), a canonical table object
// name, or a name under "tables/" that does not parse as one.
enum class ListedShape : std::uint8_t { NotJudged = 0, Canonical = 1, NotCanonical = 2 };

// The listing put in order and its names read, once per pass. It depends on
// the listing alone, so a worker's sweep works it out with the runtime mutex
// released; the judgment under the mutex only looks things up in it.
struct ListedOrder {
  std::vector<std::uint32_t> by_name;       // positions, by name (listing order among equal names)
  std::vector<std::uint32_t> by_name_size;  // positions, by name, then size
  std::vector<ListedShape> shapes;          // per position
  std::uint64_t table_inventory_epoch = 1;
};

// Each is never 0.
struct InventoryEpochs {
  std::uint64_t manifest = 1;
  std::uint64_t table_inventory = 1;
  std::uint64_t quarantine_inventory = 1;
  std::uint64_t recovery_health = 1;
  friend bool operator==(const InventoryEpochs&, const InventoryEpochs&) = default;
};

struct TableObjectInventory {
  // The manifests whose tables are referenced: those of branches a reopen
  // could bring back.
  std::vector<TableManifest> branch_manifests;
  // Table data objects under "tables/" with their byte counts.
  std::vector<ListedTableObject> listed_objects;
  // Source names recorded by quarantine inventories of other branches, and
  // by the one of the pass's own branch.
  std::vector<std::string> foreign_quarantine_names;
  std::vector<std::string> quarantine_names;
  // Referenced whatever the manifests say: the tables of live branch states
  // and published views, the manifests the runtime recorded, and objects
  // being written that are already listed.
  std::vector<std::string> pinned_names;
  InventoryScope scope = InventoryScope::All;
  std::uint8_t scope_selector = 0;
  std::vector<InventoryTarget> targets;
  std::array<std::uint8_t, 16> inventory_id{};
  InventoryEpochs epochs;
  // Flag 0 is cleared when a live branch state could not be seen (checked
  // out by a write group): the pinned names are then not the whole set.
  std::array<std::uint8_t, 4> flags{1, 1, 1, 1};
  // Referenced names the listing does not show that the store held when the
  // references were taken: objects written after the listing. Nothing
  // listed depends on them, so they leave the proof complete; a referenced
  // name the store does not hold at all still makes it incomplete.
  std::vector<std::string> written_since_listing;
  // The order of `listed_objects`, worked out with the listing; none for an
  // inventory put together by hand, whose judgment works it out itself.
  std::optional<ListedOrder> listed_order;
};

// What the store holds, read without the runtime: the branches the stored
// branch catalog lists as active, the decoded table manifest of every
// branch that has one, the data objects under "tables/" with their sizes
// (by metadata), and the quarantine inventories of the pass's branch and of
// every branch with a manifest.
struct StoredTableFamily {
  std::vector<BranchId> cataloged_branches;
  std::vector<TableManifest> manifests;  // listing order
  std::vector<ListedTableObject> listed_objects;
  std::vector<std::string> quarantine_names;          // the pass's branch's inventory
  std::vector<std::string> foreign_quarantine_names;  // the other branches' inventories
  std::uint64_t quarantined_bytes = 0;
  ListedOrder listed_order;  // of `listed_objects`
};

// A listed table object holds a table: zero bytes is no table at all
// (InvalidConfig "table_object_byte_count" "must be nonzero").
std::expected<void, LifecycleError> check_table_object_byte_count(const ListedTableObject& object);
// The listing's check, applied to the objects a stored branch table manifest
// lists: one of those found empty stops the pass before it judges anything.
// An empty object no manifest lists is what a write cut short by a crash
// leaves (table objects are synced only when a manifest first lists them):
// it is judged like any other unreferenced object, so the sweep removes it.
std::expected<void, LifecycleError> validate_table_object_sizes(const std::vector<ListedTableObject>& listed,
                                                                const std::vector<TableManifest>& manifests);

// The order and shapes of a listing, and its epoch.
ListedOrder order_listed_objects(const std::vector<ListedTableObject>& listed);
// Whether `name` is listed, by the order's name index.
bool listed_name_present(const std::vector<ListedTableObject>& listed, const ListedOrder& order,
                         std::string_view name);

// The epochs' derivations.
std::uint64_t table_inventory_epoch(const std::vector<ListedTableObject>& listed);  // any order
std::uint64_t quarantine_inventory_epoch(std::uint64_t quarantined_bytes);
// `recovery_health_epoch`: lifecycle/recovery_health_status.h.
// The largest manifest sequence; 1 without manifests.
std::uint64_t manifest_epoch(const std::vector<TableManifest>& manifests);

// The inventory over a listing, with its epochs and its order: each epoch
// nonzero (InvalidConfig "<epoch field>" "must be nonzero", checked
// manifest, table inventory, quarantine inventory, recovery health), every
// listed name once (InvalidConfig "table_object_inventory" "duplicate table
// object inventory entry"): a proof must say exactly which state, and which
// object, it judged. The other lists start empty and every flag is set.
std::expected<TableObjectInventory, LifecycleError> new_table_object_inventory(
    const DatabaseId& database_id, InventoryEpochs epochs, std::vector<ListedTableObject> listed_objects,
    ListedOrder order);

// Needs no runtime mutex. Reads the stored branch catalog, lists "tables/"
// (manifests decoded, data object sizes by metadata) and loads the
// quarantine inventories of `branch` and of every branch with a manifest.
// Failures: LowerLayer Service "manifest service failed", "table object
// service failed" or "quarantine service failed".
std::expected<StoredTableFamily, LifecycleError> read_stored_table_family(ObjectBackend& backend,
                                                                          const BranchId& branch,
                                                                          const DatabaseId& database_id,
                                                                          std::string_view codec_id);

// Under the runtime mutex, over a family read before (with or without the
// mutex): the manifests of branches a reopen could bring back, the pinned
// names the runtime references now, the listed objects still being
// written, the epochs. Looks up only the referenced names the listing does
// not show (`written_since_listing`). Fails only as
// `new_table_object_inventory` does.
std::expected<TableObjectInventory, LifecycleError> open_maintenance_services(const DurableRuntime& durable,
                                                                              const CacheRuntime& core,
                                                                              const RecoveryHealth& health,
                                                                              StoredTableFamily stored);
// Both steps under the runtime mutex, for the seeded-branch pass `branch`.
std::expected<TableObjectInventory, LifecycleError> open_maintenance_services(const DurableRuntime& durable,
                                                                              const CacheRuntime& core,
                                                                              const BranchId& branch,
                                                                              const RecoveryHealth& health);

}  // namespace velmor::storage
