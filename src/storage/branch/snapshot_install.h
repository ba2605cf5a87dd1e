#pragma once
// Turning rows taken from a snapshot into branch states: each group of rows
// (one branch, strictly ascending by internal key) becomes immutable tables
// built in memory, and its branch a fresh state whose level 0 holds exactly
// those tables. The install works against the set of states the caller
// holds: a branch already in the set may only be replaced while its state is
// empty, a missing one is created when the request allows it. Everything is
// checked and built before the set changes, so a refused install leaves the
// set as it was.
//
// Output table identities are content-derived:
// "{prefix}-snapshot-{branch id}-{chunk}-{sha256 of the chunk's rows}", so
// equal rows always give equal names and a rebuilt table keeps its name.
// Tables asked for in memory only (a cache database, which never stores
// them) are plain sorted rows named
// "{prefix}-snapshot-{branch id}-{chunk}-{row count}-{fork_slice_digest of
// the chunk's first and last keys}": the prefix must then make the name
// unique.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/branch_id.h"
#include "storage/branch/branch_state.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/keys/storage_row.h"
#include "storage/table/table_builder.h"

namespace velmor::storage {

struct SnapshotBranchGroup {
  BranchId branch_id;
  std::vector<StorageRow> rows;  // all of this branch, strictly ascending by internal key
};

// What an install builds for each chunk: a table object with its blocks,
// filter and content-hash name, or the rows held sorted in memory.
enum class SnapshotTableForm : std::uint8_t { Object, InMemory };

struct SnapshotInstallRequest {
  // A group whose branch has no state in the set gets one; otherwise such a
  // group is BranchNotFound.
  bool create_missing_branches = false;
  BranchRuntimeConfig branch_config;  // for created branches
  TableBuilderOptions table_options;
  std::string table_identity_prefix = "lifecycle-checkpoint";
  std::vector<SnapshotBranchGroup> groups;  // ascending, unique branch ids
  std::uint64_t max_rows_per_output_table = 0;
  // When nonzero, a chunk also ends once its rows' charged bytes (internal
  // key, value and kRowChargeOverhead each) reach this; a chunk holds at
  // least one row.
  std::uint64_t max_bytes_per_output_table = 0;
  SnapshotTableForm table_form = SnapshotTableForm::Object;
  // Object form: when set, each built table is handed to its store, which
  // keeps the object and returns the source the table is then read through;
  // the built bytes are let go at once, so the install holds one chunk's
  // object at a time. Unset: the table is read from the bytes in memory.
  // A table stored before a later refusal stays where its store put it.
  std::function<std::expected<TableSourcePtr, BranchRuntimeError>(const std::string& identity,
                                                                  const TableArtifact& artifact)>
      store_table;
};

struct SnapshotInstallSummary {
  std::optional<std::uint64_t> newest_timestamp;  // the largest timestamp of any installed row
  std::vector<std::string> output_identities;   // group by group, chunk order within a group
  std::uint64_t installed_rows = 0;
  std::uint64_t output_tables = 0;
  std::uint64_t created_branches = 0;
  std::uint64_t replaced_branches = 0;
};

// At most one state per branch.
using BranchStateSet = std::vector<BranchState>;

// Refusals, in the order they are checked: builder options (TableRuntime
// InvalidConfig "must be nonzero"); a row limit of 0; groups out of order,
// repeated or empty; a row of another branch (InvalidBranchRow); a row key
// equal to the previous one (TableRuntime DuplicateInternalKey) or below it;
// a set holding one branch twice; a target state that is not empty; a
// missing branch that may not be created; an identity that is not a single
// name component; an identity produced twice by the install, or already
// naming a level or inherited table of any state of the set.
// The request's rows are moved into the tables built from them.
std::expected<SnapshotInstallSummary, BranchRuntimeError> install_snapshot_branch_states(
    BranchStateSet& set, SnapshotInstallRequest request);

// The identity checks of one group's output tables, in chunk order: an
// identity among `produced` (the outputs of the install's earlier groups and
// chunks) or twice among `tables`, then one a state of `set` already
// reaches. Passing identities are added to `produced`.
std::expected<void, BranchRuntimeError> check_snapshot_output_identities(const BranchStateSet& set,
                                                                         std::span<const TableDescriptor> tables,
                                                                         std::set<Bytes>& produced);

}  // namespace velmor::storage
