/*
 * Renders a commit version as decimal text; the sink form appends and keeps what the sink holds.
 */
#include "storage/ids/commit_version.h"

namespace velmor::storage {

std::string CommitVersion::debug_string() const { return "CommitVersion(" + std::to_string(value) + ")"; }

void format_commit_version(CommitVersion version, std::string& sink) { sink += std::to_string(version.value); }

}  // namespace velmor::storage
