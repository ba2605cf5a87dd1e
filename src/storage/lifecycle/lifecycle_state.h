#pragma once
// The lifecycle record every storage runtime carries, and the one pure
// transition that changes it. The record is the single authority on what a
// runtime admits: open, recovery and close drive it through
// apply_lifecycle_event; every other operation only reads it.
//
// The record has no lock of its own. It lives inside the runtime and is read
// and changed only under the runtime's exclusive access.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "storage/errors/lifecycle_error.h"
#include "storage/base/static_text.h"

namespace velmor::storage {

enum class LifecycleState : std::uint8_t {
  Created = 0,
  Opening = 1,
  Recovering = 2,
  Open = 3,
  Closing = 4,
  Closed = 5,
  Failed = 6,
};
std::string_view debug_name(LifecycleState state);

enum class CloseProgress : std::uint8_t {
  Started = 0,
  Resumed = 1,
  Finished = 2,
  Repeated = 3,
  None = 0xff,
};

struct RuntimeLifecycle {
  StaticText failure_reason;
  std::optional<LifecycleState> failed_in;  // absent before any failure
  LifecycleState state = LifecycleState::Created;
  CloseProgress close_progress = CloseProgress::None;

  bool failed_in_state(LifecycleState s) const { return failed_in == s; }
};

// The durable runtime's record starts in Opening, the volatile one in Created.
RuntimeLifecycle new_durable_lifecycle();
RuntimeLifecycle new_volatile_lifecycle();

enum class LifecycleEventKind : std::uint64_t {
  BeginOpen = 0,
  FinishOpen = 1,
  BeginRecovery = 2,
  FinishRecovery = 3,
  BeginClose = 4,
  FinishClose = 5,
  ResumeClose = 6,
  Fail = 7,
};

struct LifecycleEvent {
  LifecycleEventKind kind = LifecycleEventKind::BeginOpen;
  StaticText reason;  // Fail only

  static LifecycleEvent of(LifecycleEventKind k) { return LifecycleEvent{k, {}}; }
  static LifecycleEvent fail(StaticText reason) { return LifecycleEvent{LifecycleEventKind::Fail, reason}; }
};

struct LifecycleTransition {
  LifecycleEvent event;
  StaticText failure_reason;                   // set by Fail only
  std::optional<LifecycleState> failed_in;     // the state a Fail left
  bool already_closed = false;                 // ResumeClose in Closed only
  CloseProgress close_progress = CloseProgress::None;
  LifecycleState before = LifecycleState::Created;
  LifecycleState after = LifecycleState::Created;
};

// Applies `event` to `record`; on refusal the record is left untouched and
// the error is InvalidLifecycleState with one of the transition messages.
std::expected<LifecycleTransition, LifecycleError> apply_lifecycle_event(RuntimeLifecycle& record,
                                                                         LifecycleEvent event);

// Admission of ordinary operations (reads, commits, branch operations,
// maintenance requests, queue admission, lane runs, wake steps): Open only.
std::expected<void, LifecycleError> admit_open_operation(const RuntimeLifecycle& record);
// Close-time drain and completion steps: Closing only.
std::expected<void, LifecycleError> admit_closing_step(const RuntimeLifecycle& record);
// Durable recovery steps: Recovering only.
std::expected<void, LifecycleError> admit_recovery_step(const RuntimeLifecycle& record);

inline constexpr StaticText kNotAdmittedInState = "operation is not admitted in current lifecycle state";
// The reason a durable runtime whose recovery failed is left Failed with.
inline constexpr StaticText kRecoveryBootstrapFailed = "recovery bootstrap failed";

}  // namespace velmor::storage
