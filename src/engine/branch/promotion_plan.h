#pragma once
// The promotion planner: everything a merge of a source into a target will
// write, worked out without writing anything.
//
// Rows of kv, json and vector are promoted one by one from the three-way
// comparison (merge_changes.h): a row the source changed since the branch
// point is written into the target unless the target already matches it; a
// row both sides changed differently is a conflict and is still written (the
// caller refuses the whole merge under strict). Spaces the source deleted
// since the branch point leave the target's catalog when nothing promoted
// lands in them and the target keeps no event or graph row there. Vector
// collection configurations follow their own rules (vector_collection_merge.h).

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/branch/merge_records.h"
#include "engine/codec/branch_record.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

struct PromotionPlan {
  // Row mutations for the target's storage branch: promoted rows, then the
  // target's space catalog changes, then vector collection rows.
  std::vector<RowMutation> mutations;
  std::vector<MergeWrite> applied;  // rows put, with the source's reported value
  std::vector<MergeWrite> deleted;  // rows deleted (no value)
  std::vector<MergeConflict> conflicts;
  // Source spaces whose record in the target says a deletion is still in
  // progress: the merge finishes those deletions before it commits.
  std::vector<std::string> deleting_spaces;
  // Spaces the plan takes out of the target's catalog.
  std::vector<std::string> removed_spaces;
  std::uint64_t branch_point = 0;
};

std::expected<PromotionPlan, EngineError> plan_branch_promotion(EngineStorage& storage, const BranchRecord& source,
                                                                const BranchRecord& target, MergeStrategy strategy);

// The value a merge shows for a stored row of the capability: the stored
// bytes for kv and vectors, the document value as JSON text for documents.
std::expected<storage::Bytes, EngineError> merge_report_value(BranchCapability capability,
                                                              const storage::Bytes& stored);

}  // namespace velmor::engine
