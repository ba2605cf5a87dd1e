#pragma once
// Writes every current row of one branch into a BranchArtifact: the branch's
// spaces (sorted) and one section per space and primitive, per vector
// collection and per graph, in a fixed walk order, with the largest record
// timestamp. Only the head is read, page by page; nothing is written.

#include <expected>
#include <string>

#include "engine/artifact/artifact_payload.h"
#include "engine/error/engine_error.h"

namespace velmor::engine {

class Database;

std::expected<BranchArtifact, EngineError> export_branch_artifact(Database& database, const std::string& branch);

}  // namespace velmor::engine
