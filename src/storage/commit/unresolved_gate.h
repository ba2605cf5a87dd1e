#pragma once
// The unresolved durable gate: one per runtime. While it holds the record of
// a commit whose outcome is unknown, every commit is refused until replay
// settles it. It also counts the commits that entered it and have not left.
//
// Its mutex is modelled as poisoning: a holder that unwinds marks it, and the
// operations then fail with "unresolved durable gate lock poisoned" (leave
// does nothing, the in-flight count reads 0).

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "storage/commit/commit_progress.h"
#include "storage/errors/commit_runtime_error.h"

namespace velmor::storage {

class UnresolvedDurableGate {
 public:
  void poison();

 private:
  friend class GateAccess;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<UnresolvedCommitRecord> unresolved_;
  std::uint64_t in_flight_ = 0;
};

// Leaving the gate happens when the entry is dropped.
class UnresolvedGateEntry {
 public:
  UnresolvedGateEntry(UnresolvedDurableGate* gate, bool counted) : gate_(gate), counted_(counted) {}
  UnresolvedGateEntry(UnresolvedGateEntry&& other) noexcept;
  UnresolvedGateEntry& operator=(UnresolvedGateEntry&&) = delete;
  UnresolvedGateEntry(const UnresolvedGateEntry&) = delete;
  ~UnresolvedGateEntry();

 private:
  UnresolvedDurableGate* gate_;
  bool counted_;
};

std::expected<std::optional<UnresolvedCommitRecord>, CommitRuntimeError> unresolved_durable_commit(
    const UnresolvedDurableGate& gate);
std::expected<void, CommitRuntimeError> record_unresolved_durable_commit(UnresolvedDurableGate& gate,
                                                                         const UnresolvedCommitRecord& record);
std::expected<void, CommitRuntimeError> clear_unresolved_durable_commit(UnresolvedDurableGate& gate,
                                                                        const UnresolvedCommitRecord& expected);
std::expected<void, CommitRuntimeError> replace_unresolved_after_replay(
    UnresolvedDurableGate& gate, const std::optional<UnresolvedCommitRecord>& previous, const CommitFacts& facts,
    Durability durability);
// The gate must outlive the entry.
std::expected<UnresolvedGateEntry, CommitRuntimeError> enter_unresolved_durable_gate(UnresolvedDurableGate& gate);
void leave_unresolved_durable_gate(UnresolvedDurableGate& gate);
std::uint64_t unresolved_gate_in_flight(const UnresolvedDurableGate& gate);
std::expected<void, CommitRuntimeError> require_no_unresolved_durable_commit(const UnresolvedDurableGate& gate);

}  // namespace velmor::storage
