/*
 * Decides which lifecycle changes are legal and writes the accepted ones into a runtime's record.
 * A new record starts in Created or Opening, and events then move it through open, recovery, close
 * or failure. The admission checks read the same record and compare its state with the one state
 * they allow, so an accepted event immediately changes what is admitted.
 */
#include "storage/lifecycle/lifecycle_state.h"

#include <optional>

namespace velmor::storage {
namespace {

LifecycleError lifecycle_state_error(StaticText reason) {
  return LifecycleError{LifecycleError::InvalidLifecycleState{reason}};
}

}  // namespace

std::string_view debug_name(LifecycleState state) {
  switch (state) {
    case LifecycleState::Created: return "Created";
    case LifecycleState::Opening: return "Opening";
    case LifecycleState::Recovering: return "Recovering";
    case LifecycleState::Open: return "Open";
    case LifecycleState::Closing: return "Closing";
    case LifecycleState::Closed: return "Closed";
    case LifecycleState::Failed: return "Failed";
  }
  return "Unknown";
}

RuntimeLifecycle new_durable_lifecycle() {
  RuntimeLifecycle r;
  r.state = LifecycleState::Opening;
  return r;
}

RuntimeLifecycle new_volatile_lifecycle() { return RuntimeLifecycle{}; }

std::expected<LifecycleTransition, LifecycleError> apply_lifecycle_event(RuntimeLifecycle& record,
                                                                         LifecycleEvent event) {
  using S = LifecycleState;
  using E = LifecycleEventKind;
  // Keep the old state in a local: the pairs below are matched against it, and it is still needed
  // for failed_in once the event is accepted.
  const S before = record.state;

  LifecycleTransition t;
  t.event = event;
  t.before = before;

  // The (state, event) pair is tested first; only then the payload.
  std::optional<S> after;
  std::optional<CloseProgress> progress;
  switch (event.kind) {
    case E::BeginOpen:
      if (before == S::Created) after = S::Opening;
      break;
    case E::FinishOpen:
      if (before == S::Opening) after = S::Open;
      break;
    case E::BeginRecovery:
      if (before == S::Opening) after = S::Recovering;
      break;
    case E::FinishRecovery:
      if (before == S::Recovering) after = S::Open;
      break;
    case E::BeginClose:
      if (before == S::Open) {
        after = S::Closing;
        progress = CloseProgress::Started;
      } else if (before == S::Failed) {
        // Only a failure that happened while closing may be closed again. A record that failed in
        // Opening or Recovering gets this specific error and stays Failed.
        if (!record.failed_in_state(S::Closing)) {
          return std::unexpected(lifecycle_state_error("Failed -> Closing requires a prior close-class failure"));
        }
        after = S::Closing;
        progress = CloseProgress::Started;
      }
      break;
    case E::FinishClose:
      if (before == S::Closing) {
        after = S::Closed;
        progress = CloseProgress::Finished;
      }
      break;
    case E::ResumeClose:
      // Resuming is legal in two states and moves neither: Closing stays Closing, and Closed stays
      // Closed with already_closed set, so a repeated close succeeds instead of being refused.
      if (before == S::Closing) {
        after = S::Closing;
        progress = CloseProgress::Resumed;
      } else if (before == S::Closed) {
        after = S::Closed;
        progress = CloseProgress::Repeated;
        t.already_closed = true;
      }
      break;
    case E::Fail:
      if (before == S::Opening || before == S::Recovering || before == S::Closing) {
        // The reason is examined only where Fail is legal. An empty reason in Open therefore gives
        // the invalid transition error, not this one.
        if (event.reason.empty()) return std::unexpected(lifecycle_state_error("failure reason must not be empty"));
        after = S::Failed;
      }
      break;
  }
  // No pair matched. Writes to the record start below this line, so new refusals belong above it
  // to keep the record unchanged on error.
  if (!after) return std::unexpected(lifecycle_state_error("invalid lifecycle transition"));

  // Later events do not clear these fields. After Closing, Failed, Closing, Closed the record
  // still names Closing as the state it failed in.
  if (event.kind == E::Fail) {
    record.failure_reason = event.reason;
    record.failed_in = before;
    t.failure_reason = event.reason;
    t.failed_in = before;
  }
  record.state = *after;
  // Events outside the close sequence leave the recorded progress as it was; the transition then
  // reports None.
  if (progress) {
    record.close_progress = *progress;
    t.close_progress = *progress;
  }
  t.after = *after;
  return t;
}

std::expected<void, LifecycleError> admit_open_operation(const RuntimeLifecycle& record) {
  if (record.state != LifecycleState::Open) return std::unexpected(lifecycle_state_error(kNotAdmittedInState));
  return {};
}

std::expected<void, LifecycleError> admit_closing_step(const RuntimeLifecycle& record) {
  if (record.state != LifecycleState::Closing) return std::unexpected(lifecycle_state_error(kNotAdmittedInState));
  return {};
}

std::expected<void, LifecycleError> admit_recovery_step(const RuntimeLifecycle& record) {
  if (record.state != LifecycleState::Recovering) return std::unexpected(lifecycle_state_error(kNotAdmittedInState));
  return {};
}

}  // namespace velmor::storage
