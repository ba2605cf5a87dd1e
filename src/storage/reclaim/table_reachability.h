#pragma once
// Which table objects of a durable database something still references.
//
// Referenced (protected) is every object named by
// - the tables of every live branch's state (own levels, inherited layers),
// - the tables of every currently published branch view,
// - each live branch's published table manifest, as the runtime recorded it
//   and as the directory holds it (a branch the stored branch catalog still
//   lists as live counts as live: a reopen would follow that catalog),
// - the runtime's in-flight set of objects being written (a registered name
//   the listing does not show yet is an object not written yet: it protects
//   nothing listed and leaves the proof as it is).
// Everything else listed under "tables/" that has the table-object shape is
// unreachable. A referenced name missing from the listing, or a live branch
// whose state is checked out, leaves the proof incomplete: nothing is then
// unreachable.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "storage/branch/branch_state.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/flush/table_manifest_catalog.h"

namespace velmor::storage {

struct CacheRuntime;
struct DurableRuntime;

// Object names of the given states' tables the catalog knows (own levels,
// then inherited layers), each once, ascending.
std::vector<std::string> live_table_object_names(std::span<const BranchState* const> states,
                                                 const TableManifestCatalog& catalog);

// Commit facts (each table's last commit) of a manifest with low < fact <=
// high, distinct, largest first.
std::vector<std::uint64_t> manifest_commit_facts_in_range(const TableManifest& manifest, std::uint64_t high,
                                                          std::uint64_t low);

struct ProtectedTableObjectNames {
  std::vector<std::string> names;  // states, views, recorded manifests, in that order
  bool complete = true;            // false: a live branch's state was checked out
};
// Under the runtime mutex. Cannot fail.
ProtectedTableObjectNames collect_protected_table_object_names(const DurableRuntime& durable,
                                                               const CacheRuntime& core);

enum class ReachabilityState : std::uint8_t { Owned = 0, Inherited = 1, Retained = 2, Shared = 3 };
enum class ObjectDisposition : std::uint8_t { Reachable = 0, Unreachable = 2, Foreign = 4, Held = 5 };

// One listed object under "tables/" with the table-data shape or none at all
// (branch table manifests are not classified).
struct ClassifiedTableObject {
  std::optional<std::string> object_name;
  std::uint64_t size_bytes = 0;
  std::uint8_t classification = 0;  // ObjectDisposition
  std::optional<ReachabilityState> state;
};

struct TableReachability {
  std::vector<ClassifiedTableObject> objects;  // ascending by name
  bool complete = true;  // false: every object held
  std::optional<StaticText> missing_fact;  // "table_reachability" when incomplete
  std::uint64_t listed_bytes = 0;
};

// Lists the "tables" family (sizes by metadata), reads the stored branch
// catalog and every listed branch table manifest, and classifies. Failures
// are LowerLayer "manifest service failed" / "table object service failed".
std::expected<TableReachability, LifecycleError> collect_table_reachability(const DurableRuntime& durable,
                                                                            const CacheRuntime& core);

}  // namespace velmor::storage
