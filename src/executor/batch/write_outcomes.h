#pragma once
// The write effects and commit reports the data handlers put into their
// outputs and batch items.

#include "engine/data/commit_receipt.h"
#include "executor/output/commit_info.h"
#include "executor/output/write_effect.h"

namespace velmor::executor {

// The engine's receipt as the outputs report it, field for field.
CommitInfo commit_info_of_receipt(const engine::CommitReceipt& receipt);

// A write that stored a value: created (no live value before) or updated.
WriteEffect stored_effect(bool created);
// A delete: deleted (something was removed) or not_found.
WriteEffect delete_effect(bool deleted);

}  // namespace velmor::executor
