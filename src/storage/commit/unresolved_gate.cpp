/*
 * Guards a single record slot and an entry counter with one mutex. Entering succeeds only while
 * the slot is empty and yields an entry whose destruction lowers the counter again; recording,
 * replacing and clearing change the slot only when its content is what the caller expects. Each
 * operation takes the mutex itself, and the mutex is not recursive, so none may be called by a
 * thread that already holds it.
 */
#include "storage/commit/unresolved_gate.h"

namespace velmor::storage {

// Hands out references to the gate's private fields without locking: the caller must hold the
// mutex for as long as it uses one.
class GateAccess {
 public:
  static std::mutex& mutex(const UnresolvedDurableGate& g) { return g.mutex_; }
  static bool poisoned(const UnresolvedDurableGate& g) { return g.poisoned_; }
  static std::optional<UnresolvedCommitRecord>& unresolved(UnresolvedDurableGate& g) { return g.unresolved_; }
  static const std::optional<UnresolvedCommitRecord>& unresolved(const UnresolvedDurableGate& g) { return g.unresolved_; }
  static std::uint64_t& in_flight(UnresolvedDurableGate& g) { return g.in_flight_; }
  static std::uint64_t in_flight(const UnresolvedDurableGate& g) { return g.in_flight_; }
};

namespace {

using C = CommitRuntimeError;

std::unexpected<CommitRuntimeError> fail(StaticText reason) { return std::unexpected(C{C::InvalidCommitState{reason}}); }

std::unexpected<CommitRuntimeError> refusal(const UnresolvedCommitRecord& r) {
  return std::unexpected(
      C{C::UnresolvedDurableCommit{r.branch, r.range_end, "durable commit must be replayed or reconciled first"}});
}

}  // namespace

// One-way: no operation here sets the flag back.
void UnresolvedDurableGate::poison() {
  std::lock_guard g(mutex_);
  poisoned_ = true;
}

UnresolvedGateEntry::UnresolvedGateEntry(UnresolvedGateEntry&& other) noexcept
    : gate_(other.gate_), counted_(other.counted_) {
  // The source gives up its count, so one successful enter is matched by one leave however often
  // the entry is moved.
  other.counted_ = false;
}

UnresolvedGateEntry::~UnresolvedGateEntry() {
  // Locks the gate's mutex, so an entry must not be dropped while the same thread holds it.
  if (counted_ && gate_) leave_unresolved_durable_gate(*gate_);
}

std::expected<std::optional<UnresolvedCommitRecord>, CommitRuntimeError> unresolved_durable_commit(
    const UnresolvedDurableGate& gate) {
  std::lock_guard g(GateAccess::mutex(gate));
  if (GateAccess::poisoned(gate)) return fail("unresolved durable gate lock poisoned");
  return GateAccess::unresolved(gate);
}

std::expected<void, CommitRuntimeError> record_unresolved_durable_commit(UnresolvedDurableGate& gate,
                                                                         const UnresolvedCommitRecord& record) {
  if (auto r = validate_commit_progress(record); !r) return r;
  std::lock_guard g(GateAccess::mutex(gate));
  if (GateAccess::poisoned(gate)) return fail("unresolved durable gate lock poisoned");
  auto& held = GateAccess::unresolved(gate);
  if (!held) {
    held = record;
    return {};
  }
  // Recording the same commit twice is harmless; only a different one is refused, since the slot
  // cannot hold both.
  if (*held == record) return {};
  return fail("different unresolved durable commit is already recorded");
}

std::expected<void, CommitRuntimeError> clear_unresolved_durable_commit(UnresolvedDurableGate& gate,
                                                                        const UnresolvedCommitRecord& expected) {
  std::lock_guard g(GateAccess::mutex(gate));
  if (GateAccess::poisoned(gate)) return fail("unresolved durable gate lock poisoned");
  auto& held = GateAccess::unresolved(gate);
  if (!held) return fail("cannot clear empty unresolved durable gate");
  // A caller may clear only the record it settled, so a different one keeps blocking commits.
  if (!(*held == expected)) return fail("cannot clear different unresolved durable commit");
  held.reset();
  return {};
}

std::expected<void, CommitRuntimeError> replace_unresolved_after_replay(
    UnresolvedDurableGate& gate, const std::optional<UnresolvedCommitRecord>& previous, const CommitFacts& facts,
    Durability durability) {
  auto record = unresolved_applied_not_visible(facts, durability, "visible publication failed after replay apply");
  if (!record) return std::unexpected(record.error());
  // Called before this function locks, because recording takes the mutex itself.
  if (!previous) return record_unresolved_durable_commit(gate, *record);
  if (*previous == *record) return {};
  if (auto r = validate_commit_progress(*record); !r) return r;
  std::lock_guard g(GateAccess::mutex(gate));
  if (GateAccess::poisoned(gate)) return fail("unresolved durable gate lock poisoned");
  auto& held = GateAccess::unresolved(gate);
  if (!held) return fail("cannot replace empty unresolved durable gate");
  // Comparing and replacing under one lock means a record stored by another thread in the meantime
  // is not overwritten.
  if (!(*held == *previous)) return fail("cannot replace different unresolved durable commit");
  held = std::move(*record);
  return {};
}

std::expected<UnresolvedGateEntry, CommitRuntimeError> enter_unresolved_durable_gate(UnresolvedDurableGate& gate) {
  std::lock_guard g(GateAccess::mutex(gate));
  if (GateAccess::poisoned(gate)) return fail("unresolved durable gate lock poisoned");
  if (const auto& held = GateAccess::unresolved(gate)) return refusal(*held);
  auto& n = GateAccess::in_flight(gate);
  // Stays at the maximum instead of wrapping to 0, which would read as nobody inside.
  n = n == UINT64_MAX ? n : n + 1;
  // The temporary entry is moved into the result and destroyed while the lock is still held. Its
  // destructor does nothing only because the move cleared its count; otherwise it would lock this
  // mutex a second time.
  return UnresolvedGateEntry(&gate, true);
}

void leave_unresolved_durable_gate(UnresolvedDurableGate& gate) {
  std::lock_guard g(GateAccess::mutex(gate));
  if (GateAccess::poisoned(gate)) return;
  auto& n = GateAccess::in_flight(gate);
  // A leave without a matching enter stops at 0 instead of wrapping to a huge count.
  if (n > 0) --n;
}

std::uint64_t unresolved_gate_in_flight(const UnresolvedDurableGate& gate) {
  std::lock_guard g(GateAccess::mutex(gate));
  if (GateAccess::poisoned(gate)) return 0;
  return GateAccess::in_flight(gate);
}

std::expected<void, CommitRuntimeError> require_no_unresolved_durable_commit(const UnresolvedDurableGate& gate) {
  std::lock_guard g(GateAccess::mutex(gate));
  if (GateAccess::poisoned(gate)) return fail("unresolved durable gate lock poisoned");
  if (const auto& held = GateAccess::unresolved(gate)) return refusal(*held);
  return {};
}

}  // namespace velmor::storage
