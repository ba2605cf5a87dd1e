#pragma once
// CommitRequest: one commit as the executors see it, built by the runtime's
// commit entry from a CommitBatch. prepare_commit_request checks it against
// the commit limits before any version is allocated; build_commit_rows turns
// its mutations into storage rows once it is stamped.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "core/branch_id.h"
#include "storage/commit/commit_limits.h"
#include "storage/commit/commit_stamp.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/keys/physical_key.h"
#include "storage/lifecycle/durability.h"
#include "storage/table/mutable_table.h"
#include "storage/keys/storage_row.h"

namespace velmor::storage {

struct StampedMutation {
  enum class Kind : std::uint8_t { Put, Delete };
  Kind kind = Kind::Put;
  PhysicalKey key;
  Bytes value;
  // Time to live in microseconds after the commit timestamp (Put only); the
  // row's expiry is the commit timestamp plus this (saturating). 0 expires the
  // row at its own commit time.
  std::optional<std::uint64_t> ttl_micros;
};

// A read or CAS fact: what the caller observed of one key.
struct CommitFact {
  ObservedVersion observed;
  PhysicalKey key;
};

struct CommitRequest {
  BranchId branch;
  std::vector<StampedMutation> mutations;
  std::vector<CommitFact> read_facts;
  std::vector<CommitFact> cas_facts;
  TimestampPolicy timestamp_policy;
  std::optional<std::uint64_t> instant;
  Durability durability_mode = Durability::NotDurable;
  bool read_only = false;
  bool skip_fact_validation = false;
  // A one-row commit reports whether its key had a live version at the head
  // just before it (CommitOutcomeRecord::prior).
  bool report_prior = false;
  // Set by a committer that read the key's newest version outside the
  // branch's active table before the commit (none found: empty); the
  // insert's own search of the active table completes the answer.
  bool prior_elsewhere_read = false;
  std::optional<OlderVersion> prior_elsewhere;
  // When that read was made without the runtime lock (a durable commit
  // reads before it joins its write group): the active table it left out.
  // A commit that finds another active table on its branch reads again; the
  // handle keeps the table alive, so a new one cannot take its address.
  std::shared_ptr<const TableMemory> prior_read_active;
  std::uint64_t encoded_record_size = 0;  // set by prepare_commit_request
};

// The WAL record size above which a commit cannot be encoded: 64 MiB less the
// segment header.
inline constexpr std::uint64_t kMaxCommitRecordLen = 67108828;

std::expected<CommitRequest, CommitRuntimeError> prepare_commit_request(const CommitLimits& limits,
                                                                        CommitRequest request);
// The same checks on a request the caller keeps (an executor checks the one
// it was handed rather than moving it into a copy and back).
std::expected<void, CommitRuntimeError> check_commit_request(const CommitLimits& limits, CommitRequest& request);
std::expected<void, CommitRuntimeError> check_duplicate_mutation_keys(const std::vector<StampedMutation>& mutations);
std::expected<void, CommitRuntimeError> check_duplicate_read_facts(const std::vector<CommitFact>& facts);
std::expected<void, CommitRuntimeError> check_duplicate_cas_facts(const std::vector<CommitFact>& facts);
std::expected<void, CommitRuntimeError> check_observed_versions(const std::vector<CommitFact>& read_facts,
                                                                const std::vector<CommitFact>& cas_facts);
std::expected<std::uint64_t, CommitRuntimeError> commit_record_size(const std::vector<StampedMutation>& mutations);
// Whether storage can encode the mutations at all: every key and row within
// its limit and the whole record within kMaxCommitRecordLen. The record
// size on success.
std::expected<std::uint64_t, CommitRuntimeError> check_commit_encodable(const std::vector<StampedMutation>& mutations);

// The encoded size of the mutations' WAL rows, from 12 bytes: each row adds
// its length + 4. A key over 65536 bytes (MutationKeyTooLarge) or a row over
// 16 MiB (MutationTooLarge) stops the walk with the error; an estimate that
// would saturate stops it without one (fits = false).
struct CommitRecordEstimate {
  bool fits = true;
  std::uint64_t estimate = 0;
  std::optional<CommitRuntimeError> error;
};
CommitRecordEstimate estimate_commit_record_size(const std::vector<StampedMutation>& mutations);

// One row per mutation, in order (a Delete becomes a deletion marker). Keys
// and values are taken out of the caller's request, not copied.
std::expected<std::vector<StorageRow>, CommitRuntimeError> build_commit_rows(CommitRequest& request,
                                                                             const CommitStamp& stamp);

}  // namespace velmor::storage
