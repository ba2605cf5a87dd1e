#pragma once
// The branch comparison, merge preview and merge payloads built from the
// engine's diff and merge results, copied one for one.

#include "engine/branch/merge_records.h"
#include "executor/output/branch_outputs.h"

namespace velmor::executor {

PrimitiveCapability primitive_capability_from_engine(engine::BranchCapability capability);
engine::MergeStrategy engine_merge_strategy(MergeStrategy strategy);

BranchComparison branch_comparison_from_diff(engine::BranchDiffReport diff);
MergePreview merge_preview_from_plan(engine::MergePreview plan);
MergeReport merge_report_from_merge(engine::MergeReport merge);

}  // namespace velmor::executor
