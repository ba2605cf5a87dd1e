#pragma once
// The vector collection step of a merge and of a merge preview: a three-way
// comparison of the stored collection configurations ('c' rows) at the branch
// point, the source head and the target head, space by space. Vector rows
// themselves are carried by the row merge; this step reads them only to learn
// whether the target still holds vectors of a collection whose configuration
// would change or disappear, and whether the source changed vectors of a
// collection whose configuration the target changed.
//
// It writes nothing: the merge commits its mutations with the rest of the
// plan, the preview keeps only its conflicts. Every conflict it reports is of
// the vector capability, never a value_divergence.

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/branch/merge_records.h"
#include "engine/codec/branch_record.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

struct CollectionMergeOutcome {
  std::vector<RowMutation> mutations;  // puts and deletes of 'c' rows on the target
  std::vector<MergeConflict> conflicts;
};

// `spaces` are compared in their order, then the spaces listed at the branch
// point that `spaces` lacks; every collection row of the target in a space of
// `deleted_spaces` is deleted outright.
std::expected<CollectionMergeOutcome, EngineError> merge_vector_collections(
    EngineStorage& storage, const BranchRecord& source, const BranchRecord& target,
    const std::vector<std::string>& spaces, const std::vector<std::string>& deleted_spaces, MergeStrategy strategy);

// The keys of the live vector rows under `prefix`, ascending by bytes.
std::expected<std::set<storage::Bytes>, EngineError> collect_vector_row_keys(EngineStorage& storage,
                                                                             const BranchId& branch,
                                                                             const storage::Bytes& prefix,
                                                                             AsOfPoint at);

// Whether a collection configured as `current` may take the configuration
// `incoming` while it holds vectors: both present, same metric and dimension,
// and the current one has no embedding model or both have the same one.
// Decoding failures of either stored value are returned.
std::expected<bool, EngineError> collection_configs_compatible(std::string_view space,
                                                               storage::BytesView collection_row_key,
                                                               const std::optional<storage::Bytes>& current,
                                                               const std::optional<storage::Bytes>& incoming);

}  // namespace velmor::engine
