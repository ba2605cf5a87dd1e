#pragma once
// The table object inventory: everything one reclamation pass decides table
// reachability on, gathered once at the start of the pass and then only
// read. Its four epochs name the state the decision was taken over (the
// manifests, the listing, the quarantine, the recovery health), and the
// classification fingerprints the whole inventory, so every object judged
// unreachable carries a proof of exactly what it was judged against.
//
// `open_maintenance_services` builds it from a durable runtime (under the
// runtime mutex); `classify_table_objects` (table_reachability.h) judges it
// without any storage access.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/branch_id.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/base/bytes.h"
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
};

// The epochs' derivations.
std::uint64_t table_inventory_epoch(const std::vector<ListedTableObject>& listed);  // any order
std::uint64_t quarantine_inventory_epoch(std::uint64_t quarantined_bytes);
// `recovery_health_epoch`: lifecycle/recovery_health_status.h.
// The largest manifest sequence; 1 without manifests.
std::uint64_t manifest_epoch(const std::vector<TableManifest>& manifests);

// Under the runtime mutex. Reads the stored branch catalog, lists "tables/"
// (manifests decoded, data object sizes by metadata) and loads the
// quarantine inventories of `branch` and of every branch with a manifest.
// Failures: LowerLayer Service "manifest service failed", "table object
// service failed" or "quarantine service failed".
std::expected<TableObjectInventory, LifecycleError> open_maintenance_services(const DurableRuntime& durable,
                                                                              const CacheRuntime& core,
                                                                              const BranchId& branch,
                                                                              const RecoveryHealth& health);

}  // namespace velmor::storage
