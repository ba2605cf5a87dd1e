#pragma once
// CommitRuntimeError: failures of the commit runtime (batch and mutation
// validation, branch admission and generations, write groups, the WAL append,
// applying rows, timeline facts, visibility). The display text never includes
// the source; DurabilityUncertain, DurableButNotVisible, TimestampUnavailable
// and LowerLayer report theirs through source().

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/branch_id.h"
#include "storage/base/static_text.h"
#include "storage/base/storage_error.h"
#include "storage/base/variant_error.h"
#include "storage/ids/commit_version.h"
#include "storage/ids/storage_space_id.h"

namespace velmor::storage {

enum class CommitConflictKind : std::uint8_t { ReadSet = 0, Cas = 1 };
std::string_view debug_name(CommitConflictKind kind);

// What a commit saw of a key: no visible version, or the version present.
struct ObservedVersion {
  bool present = false;
  CommitVersion version{};

  static constexpr ObservedVersion missing() { return ObservedVersion{}; }
  static constexpr ObservedVersion at(CommitVersion v) { return ObservedVersion{true, v}; }

  // "missing" or "present(7)"
  std::string to_string() const;
  // Missing or Present(CommitVersion(7))
  std::string debug_string() const;
  bool operator==(const ObservedVersion&) const = default;
};
void append_debug(std::string& out, const ObservedVersion& v);

// A read or compare-and-set fact of a commit that no longer holds. It carries
// no key bytes: only the space, a 64-bit fingerprint and the key length.
struct CommitConflict {
  CommitConflictKind kind = CommitConflictKind::ReadSet;
  BranchId branch_id{};
  StorageSpaceId storage_space_id{};
  std::uint64_t key_fingerprint = 0;
  std::uint64_t user_key_len = 0;
  ObservedVersion expected{};
  ObservedVersion actual{};

  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const CommitConflict&) const = default;
};
void append_debug(std::string& out, const CommitConflict& c);

// The storage layer whose failure a commit reports.
enum class CommitLowerLayer : std::uint8_t { BranchRuntime = 0, StorageBudget = 1, WalFormat = 2, WalService = 3 };
std::string_view debug_name(CommitLowerLayer layer);
// "branch runtime", "storage budget", "wal format", "wal service"
std::string_view display_name(CommitLowerLayer layer);

class CommitRuntimeError final : public StorageError {
 public:
  struct InvalidConfig {  // "commit runtime configuration field {field} is invalid: {reason}"
    StaticText field{};
    StaticText reason{};
  };
  struct InvalidCommitState {  // "commit state is invalid: {reason}"
    StaticText reason{};
  };
  struct InvalidCommitPhase {  // "commit phase is invalid: {reason}"
    StaticText reason{};
  };
  struct InvalidVisibilityFacts {  // "commit visibility facts are invalid: {reason}"
    StaticText reason{};
  };
  struct InvalidBatch {  // "commit batch is invalid: {reason}"
    StaticText reason{};
  };
  struct InvalidMutation {  // "commit mutation is invalid: {reason}"
    StaticText reason{};
  };
  struct MutationTooLarge {  // "commit mutation encodes to {row_len} bytes, above the {max_row_len}-byte row limit"
    std::uint64_t row_len = 0;
    std::uint64_t max_row_len = 0;
  };
  struct MutationKeyTooLarge {
    std::uint64_t key_len = 0;
    std::uint64_t max_key_len = 0;
  };
  struct CommitRecordTooLarge {
    std::uint64_t record_len = 0;
    std::uint64_t max_record_len = 0;
  };
  struct InvalidValidationFacts {  // "commit validation facts are invalid: {reason}"
    StaticText reason{};
  };
  struct InvalidTimelineFact {  // "commit timeline fact is invalid: {reason}"
    StaticText reason{};
  };
  struct TimelineConflict {  // "commit timeline facts conflict: {reason}"
    StaticText reason{};
  };
  struct DuplicateMutationKey {  // "commit mutation has a duplicate physical key in storage space 0x{space_id}"
    StorageSpaceId space_id{};
  };
  struct BranchMismatch {  // "commit branch mismatch: expected {expected}, actual {actual}"
    BranchId expected{};
    BranchId actual{};
  };
  struct BranchAlreadyExists {  // "commit branch {branch_id} already exists"
    BranchId branch_id{};
  };
  struct BranchNotFound {  // "commit branch {branch_id} was not found"
    BranchId branch_id{};
  };
  struct BranchNotWritable {  // "commit branch {branch_id} is not writable: {reason}"
    BranchId branch_id{};
    StaticText reason{};
  };
  struct BranchGenerationMismatch {
    BranchId branch_id{};
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
  };
  struct BranchGenerationExhausted {
    BranchId branch_id{};
    std::uint64_t generation = 0;
  };
  struct BranchGuardUnavailable {
    BranchId branch_id{};
    StaticText reason{};
  };
  struct CommitQuiesceUnavailable {  // "commit quiesce is unavailable: {reason}"
    StaticText reason{};
  };
  struct CommitConflict {
    storage::CommitConflict conflict{};
  };
  struct DurabilityUncertain {
    BranchId branch_id{};
    CommitVersion commit_version{};
    StaticText reason{};
    SharedError source{};
  };
  struct DurableButNotVisible {
    BranchId branch_id{};
    CommitVersion commit_version{};
    StaticText reason{};
    SharedError source{};
  };
  struct UnresolvedDurableCommit {
    BranchId branch_id{};
    CommitVersion commit_version{};
    StaticText reason{};
  };
  struct AppliedButNotVisible {
    BranchId branch_id{};
    CommitVersion commit_version{};
    StaticText reason{};
  };
  struct StorageOwnedMutationSpace {  // "commit caller key targets storage-owned space 0x{space_id}"
    StorageSpaceId space_id{};
  };
  struct BranchUnavailable {  // "commit branch is unavailable: {reason}"
    StaticText reason{};
  };
  struct DurabilityUnavailable {  // "commit durability is unavailable: {reason}"
    StaticText reason{};
  };
  struct VersionAllocatorOverflow {  // "commit version allocator overflowed after version {last_allocated}"
    CommitVersion last_allocated{};
  };
  struct TimestampUnavailable {  // "commit timestamp is unavailable: {reason}"
    StaticText reason{};
    SharedError source{};
  };
  struct InvalidTimestampPolicy {  // "commit timestamp policy is invalid: {reason}"
    StaticText reason{};
  };
  struct LowerLayer {  // "commit lower layer {layer} failed: {reason}"
    CommitLowerLayer layer{};
    StaticText reason{};
    SharedError source{};
  };

  using Variant =
      std::variant<InvalidConfig, InvalidCommitState, InvalidCommitPhase, InvalidVisibilityFacts, InvalidBatch,
                   InvalidMutation, MutationTooLarge, MutationKeyTooLarge, CommitRecordTooLarge,
                   InvalidValidationFacts, InvalidTimelineFact, TimelineConflict, DuplicateMutationKey, BranchMismatch,
                   BranchAlreadyExists, BranchNotFound, BranchNotWritable, BranchGenerationMismatch,
                   BranchGenerationExhausted, BranchGuardUnavailable, CommitQuiesceUnavailable, CommitConflict,
                   DurabilityUncertain, DurableButNotVisible, UnresolvedDurableCommit, AppliedButNotVisible,
                   StorageOwnedMutationSpace, BranchUnavailable, DurabilityUnavailable, VersionAllocatorOverflow,
                   TimestampUnavailable, InvalidTimestampPolicy, LowerLayer>;
  VELMOR_STORAGE_ERROR_VARIANT_ACCESS(CommitRuntimeError)

  std::string message() const override;
  std::string debug_string() const override;
  const StorageError* source() const override;
};

}  // namespace velmor::storage
