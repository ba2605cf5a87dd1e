#pragma once
// Replays a downloaded bundle into a database: every payload is decoded
// first, each target branch must be new or hold no content, the listed spaces
// are created, and the records of all branches are replayed in one timestamp
// order, each committed at the timestamp it carries. The import is not
// atomic: it stops at the first error and keeps what it committed.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/artifact/artifact_payload.h"
#include "engine/error/engine_error.h"

namespace velmor::engine {

class Database;

struct BranchImportSummary {
  std::uint64_t section_count = 0;
  std::uint64_t record_count = 0;  // the sections' declared counts

  friend bool operator==(const BranchImportSummary&, const BranchImportSummary&) = default;
};

std::expected<std::vector<BranchImportSummary>, EngineError> import_artifact_bundle(
    Database& database, const std::vector<BranchArtifact>& branches);

// Replays one step into `branch`; its first commit carries the step's timestamp.
std::expected<void, EngineError> import_artifact_records(Database& database, const std::string& branch,
                                                         ArtifactImportRecord record);

// "corruption.engine.artifact_payload" for a JSON text a record carries that
// cannot be read.
EngineError payload_json_error(std::string_view reader_message);

}  // namespace velmor::engine
