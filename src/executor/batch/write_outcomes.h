#pragma once
// The write effects the data handlers put into their outputs and batch items
// (the commit report of a receipt is `commit_info_from_receipt`,
// result_builders.h).

#include "executor/output/write_effect.h"

namespace velmor::executor {

// A write that stored a value: created (no live value before) or updated.
WriteEffect stored_effect(bool created);
// A delete: deleted (something was removed) or not_found.
WriteEffect delete_effect(bool deleted);

}  // namespace velmor::executor
