#pragma once
// CommitBatch: what the engine hands to storage when it wants rows written:
// one branch, its ordered row operations (CommitMutation), compare facts and
// a few request settings. validate_commit_batch is the first, shape-only
// check; the runtime's commit entry then checks durability and storage
// spaces and turns the batch into a CommitRequest.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/branch_id.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/errors/storage_api_error.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

// Whole seconds plus nanoseconds; absent means the row never expires.
struct CommitTtl {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool is_zero() const { return seconds == 0 && nanos == 0; }
};

struct CommitMutation {
  enum class Kind : std::uint8_t { Put, Delete };
  Kind kind = Kind::Put;
  Bytes storage_space;  // the engine space's one-byte identifier
  Bytes key;            // the engine's row key, opaque here
  Bytes value;          // Put only
  std::optional<CommitTtl> ttl;  // Put only

  static CommitMutation put(Bytes storage_space, Bytes key, Bytes value, std::optional<CommitTtl> ttl = {}) {
    return {Kind::Put, std::move(storage_space), std::move(key), std::move(value), ttl};
  }
  static CommitMutation del(Bytes storage_space, Bytes key) {
    return {Kind::Delete, std::move(storage_space), std::move(key), {}, std::nullopt};
  }
};

// A compare fact: the key must be absent (Missing) or at exactly this version.
struct CasFact {
  ObservedVersion observed;
  Bytes storage_space;
  Bytes key;
};

struct CommitBatchHeader {
  std::optional<std::uint64_t> branch_generation;  // nonzero when present
  std::optional<std::uint64_t> instant;            // wall-clock microseconds, recorded in the timeline
  std::uint8_t force_fact_validation = 0;
  std::uint8_t commit_durability = 0;              // checked against the runtime by the commit entry
};

struct CommitBatch {
  std::optional<std::uint64_t> branch_generation;
  std::optional<std::uint64_t> instant;
  std::uint8_t force_fact_validation = 0;
  std::uint8_t commit_durability = 0;
  // With exactly one mutation: the receipt tells whether its key had a live
  // version at the branch head just before the commit.
  bool report_prior = false;
  std::vector<CommitMutation> mutations;  // the caller's order
  std::vector<CasFact> cas_facts;
  BranchId branch_id;
};

// Refuses an empty list ("mutations"), a zero ttl ("ttl") and two mutations
// with the same (storage space, key) ("mutations"); the first failure wins and
// a mutation's ttl is checked before its duplicate. The batch keeps the
// mutations in order and has no CAS facts.
std::expected<CommitBatch, StorageApiError> validate_commit_batch(const BranchId& branch_id,
                                                                  std::vector<CommitMutation> mutations,
                                                                  const CommitBatchHeader& header);
void drop_commit_mutations(std::vector<CommitMutation>& mutations);

}  // namespace velmor::storage
