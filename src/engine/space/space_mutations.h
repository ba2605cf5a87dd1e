#pragma once
// The writes that move a space between the catalog states of space_catalog.h:
// adding a space before its first rows, taking it out of the index, deleting
// every visible row of a space, and the catalog changes a merge brings into a
// target branch.
//
// Mutations returned here are committed by the caller, in one commit with its
// own rows, on the record's storage branch with the record's generation as
// expected generation. Only ensure_space_in_catalog (for a half-deleted space)
// and purge_space_rows commit by themselves.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/codec/branch_record.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// No commit of a space deletion carries more row deletions than this.
inline constexpr std::size_t kSpacePurgeChunk = 2048;

// One delete for every visible row of the space at the head: the sixteen row
// families in a fixed order (graph metadata, vector collections, kv, JSON
// documents, JSON index definitions and entries, vectors, events, event
// metadata, event type index, graph nodes, out-edges, reverse edges,
// bindings, ontology, graph type index), rows in key order within a family,
// then the space's vector index manifest rows. Manifest keys that do not
// decode are left alone.
std::expected<std::vector<RowMutation>, EngineError> scan_space_rows(EngineStorage& storage,
                                                                     const BranchRecord& record,
                                                                     std::string_view space);

// Exactly two mutations: the index put with `remaining`, then either the
// record rewritten with the deleting flag (mark_deleting) or its delete.
std::expected<std::vector<RowMutation>, EngineError> space_removal_mutations(
    const BranchRecord& record, std::string_view space, const std::vector<std::string>& remaining,
    bool mark_deleting);

// The catalog mutations to commit in front of the first rows written into a
// space: none when it is listed (its entry is checked), else the index with
// the name added and the space's record. A space whose record says deleting
// has its leftover rows and record removed first, in commits of their own.
std::expected<std::vector<RowMutation>, EngineError> ensure_space_in_catalog(EngineStorage& storage,
                                                                             const BranchRecord& record,
                                                                             std::string_view space);

struct SpacePurge {
  CommitPoint last_commit;         // the commit that deleted the space record
  std::uint64_t deleted_rows = 0;  // row deletions committed before it
};

// Finishes a space deletion: the row deletions in commits of at most
// kSpacePurgeChunk, then one commit deleting the space record (made even when
// there are no rows). A failed commit ends it; earlier commits stay, and the
// record keeps its deleting flag so the deletion can be resumed.
std::expected<SpacePurge, EngineError> purge_space_rows(EngineStorage& storage, const BranchRecord& record,
                                                        std::string_view space, std::vector<RowMutation> deletions);

// The target catalog changes of a merge: names of `bring_in` not yet listed
// are added (with a record), names of `take_out` that are listed are removed
// (record deleted). None when nothing changes; removing "default" is "space
// deletion would remove the default space".
std::expected<std::vector<RowMutation>, EngineError> space_catalog_merge_mutations(
    EngineStorage& storage, const BranchRecord& target, const std::vector<std::string>& bring_in,
    const std::vector<std::string>& take_out);

}  // namespace velmor::engine
