#pragma once
// The branch a data operation works on. Every data operation looks its branch
// up again in the control plane rather than trusting the scope, so a branch
// deleted after the scope was built is refused before anything is read; the
// control plane's revision tells when the record the scope holds is still
// the current one.

#include <expected>

#include "engine/codec/branch_record.h"
#include "engine/error/engine_error.h"
#include "engine/control/scopes.h"

namespace velmor::engine {

// The control plane's latched failure first, when one is recorded; else a
// copy of the active record of the scope's branch, or
// "not_found.engine.branch" "branch `<name>` does not exist".
std::expected<BranchRecord, EngineError> resolve_branch(const DataScope& scope);

// The same answers, the record lent rather than copied: valid until the
// control plane next changes. The record the scope's guard found serves
// while the control plane's revision is the scope's.
std::expected<const BranchRecord*, EngineError> find_branch(const DataScope& scope);

}  // namespace velmor::engine
