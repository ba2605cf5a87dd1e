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

// The control plane's latched failure first, when one is recorded; else the
// active record of the scope's branch, lent: valid until the control plane
// next changes; else "not_found.engine.branch" "branch `<name>` does not
// exist". The record the scope's guard found serves while the control
// plane's revision is the scope's.
std::expected<const BranchRecord*, EngineError> find_branch(const DataScope& scope);

// find_branch's answer with the record copied: the copy stays valid whatever
// the control plane does next.
std::expected<BranchRecord, EngineError> resolve_branch(const DataScope& scope);

}  // namespace velmor::engine
