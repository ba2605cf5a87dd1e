#pragma once
// The writes that reproduce a graph row of one branch on another, for the
// four graph families branch diffs, previews and merges walk: metadata (g),
// nodes (n), outgoing edges (o) and the ontology (y). The row arrives as its
// key suffix (the bytes after the family prefix of its space) and its value;
// neither is decoded or checked here.

#include <optional>
#include <string_view>

#include "core/branch_id.h"
#include "engine/persistence/engine_storage_space.h"
#include "engine/persistence/storage_access.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

// A put of the rebuilt key with a copy of the value, or a delete without
// one. A present but empty value is a put. `family` must be one of g, n, o, y.
RowMutation graph_merge_row_mutation(RowFamily family, const BranchId& branch, std::string_view space,
                                     storage::BytesView key_suffix, std::optional<storage::BytesView> value);

}  // namespace velmor::engine
