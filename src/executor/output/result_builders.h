#pragma once
// Builders that turn what the engine returns into output records where the
// engine's form and the output's differ: branch identifiers become their
// 36-character hyphenated text, and a commit point becomes the CommitInfo
// every write output reports.

#include <cstdint>

#include "engine/codec/branch_record.h"
#include "engine/data/commit_receipt.h"
#include "engine/persistence/storage_access.h"
#include "executor/output/branch_outputs.h"
#include "executor/output/commit_info.h"

namespace velmor::executor {

// Copies every field; the branch's own identifier and those of its fork
// parent and merge source are written as text. The source version a merge
// took (the next merge's branch point) is not part of the output.
BranchInfo branch_info_from_record(const engine::BranchInfo& info);
BranchInfo branch_info_from_record(const engine::BranchRecord& record);

// The commit a write made, with the rows it put and deleted.
CommitInfo commit_info_from_point(const engine::CommitPoint& point, std::uint64_t put_count,
                                  std::uint64_t delete_count);
// The same for the receipt of a data write, which carries its own counts.
CommitInfo commit_info_from_receipt(const engine::CommitReceipt& receipt);

}  // namespace velmor::executor
