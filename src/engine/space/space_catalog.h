#pragma once
// Reading a branch's space catalog and keeping it honest.
//
// Every branch lists its product spaces in control rows of its own storage
// branch (BranchControlRows): the space index (the names of the live spaces,
// ascending by bytes, never "_system_"), one space record per space and the
// reserved record of the engine's "_system_" space. A space is
//   listed:   in the index, its record without the deleting flag;
//   deleting: not in the index, its record with the deleting flag (rows of a
//             large deletion may still be present);
//   absent:   neither (a record without the flag and without an index entry
//             counts as absent).
// A listed space whose record is missing, names another space or carries the
// deleting flag is damage, reported by every reader that checks entries.
//
// All reads are at the branch head unless a read point is given.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/codec/branch_record.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// The space-control row at `row`, which must exist: a missing (or deleted)
// row is "data_loss.engine.space_catalog" "required branch-local space
// control row is missing"; a missing storage branch (a NotFound read error)
// is "branch-local space control storage branch is missing"; other read
// errors pass unchanged.
std::expected<storage::Bytes, EngineError> read_required_space_row(EngineStorage& storage, StorageRowKey row);

// The names of the branch's space index, which must exist.
std::expected<std::vector<std::string>, EngineError> load_space_index(EngineStorage& storage,
                                                                      const BranchRecord& record);
// The names of a storage branch's space index at a read point; an absent row
// is an empty list.
std::expected<std::vector<std::string>, EngineError> read_space_index(EngineStorage& storage,
                                                                      const BranchId& storage_branch, AsOfPoint at);

// The record of a listed space must exist, name the same space and not carry
// the deleting flag.
std::expected<void, EngineError> check_space_index_entry(EngineStorage& storage, const BranchRecord& record,
                                                         std::string_view space);

// The index names in index order, every entry checked; the first damage fails
// the whole listing.
std::expected<std::vector<std::string>, EngineError> scan_space_catalog(EngineStorage& storage,
                                                                        const BranchRecord& record);
// Whether the checked index lists the name (exact bytes).
std::expected<bool, EngineError> space_in_catalog(EngineStorage& storage, const BranchRecord& record,
                                                  std::string_view space);

// None when the checked index does not list the name; otherwise the index
// without it. Losing "default" is "space deletion would remove the default
// space".
std::expected<std::optional<std::vector<std::string>>, EngineError> plan_space_removal(EngineStorage& storage,
                                                                                       const BranchRecord& record,
                                                                                       std::string_view space);

// Whether the space's record at the read point carries the deleting flag (an
// absent record is false, not an error).
std::expected<bool, EngineError> space_deletion_pending(EngineStorage& storage, const BranchRecord& record,
                                                        std::string_view space, AsOfPoint at);
// The names, in the order given, whose record at the head is flagged deleting.
std::expected<std::vector<std::string>, EngineError> spaces_marked_deleting(EngineStorage& storage,
                                                                            const BranchRecord& record,
                                                                            const std::vector<std::string>& names);

// The whole catalog: the index lists "default", every entry checks, and the
// reserved "_system_" record is present and valid. Returns the number of
// index entries. Run for every active branch at open and by the health report.
std::expected<std::uint64_t, EngineError> verify_space_catalog(EngineStorage& storage, const BranchRecord& record);

// Writes a branch's catalog in one commit (expected generation = the record's):
// the index with "default" added to whatever it already lists, the record of
// "default" and the reserved "_system_" record (both rewritten when present).
std::expected<void, EngineError> seed_space_catalog(EngineStorage& storage, const BranchRecord& record);

// The addresses of the catalog rows of a storage branch.
StorageRowKey space_index_row(const BranchId& storage_branch);
StorageRowKey space_record_row(const BranchId& storage_branch, std::string_view space);
StorageRowKey reserved_space_row(const BranchId& storage_branch);

}  // namespace velmor::engine
