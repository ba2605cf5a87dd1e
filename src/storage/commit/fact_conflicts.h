#pragma once
// Read and CAS fact conflicts: the optimistic concurrency check of a commit.
// Before a version is allocated every fact is compared with the branch's
// current state; the first fact whose key changed fails the whole commit.
// The conflict names the key by a 64-bit fingerprint, not by its bytes.

#include <cstdint>
#include <expected>

#include "storage/commit/commit_request.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/read/read_view.h"

namespace velmor::storage {

struct FactCheckSummary {
  std::uint64_t read_facts = 0;
  std::uint64_t cas_facts = 0;
  bool skipped = false;
};

// FNV-1a (64-bit, start value 0x987468c2d70edbd5) over branch, storage space,
// space-name length (u64 LE), space name, user-key length (u64 LE), user key.
std::uint64_t physical_key_fingerprint(const PhysicalKey& key);
CommitConflict mutation_fingerprint(CommitConflictKind kind, const PhysicalKey& key, ObservedVersion expected,
                                    ObservedVersion actual);

// The version of the newest live row of the key visible at `version`
// (absent when none or a deletion marker).
std::expected<std::optional<CommitVersion>, CommitRuntimeError> conflict_read_view_lookup(const ReadView& view,
                                                                                         std::uint64_t version,
                                                                                         const PhysicalKey& key);

// Read facts first, then CAS facts; looked up in `view` at `version`.
std::expected<FactCheckSummary, CommitRuntimeError> check_commit_read_facts(const CommitRequest& request,
                                                                            const ReadView& view,
                                                                            std::uint64_t version);

}  // namespace velmor::storage
