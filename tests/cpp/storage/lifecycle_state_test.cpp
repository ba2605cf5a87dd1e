// The lifecycle transition table and admission.

#include <gtest/gtest.h>

#include <string>

#include "storage/lifecycle/lifecycle_state.h"

namespace velmor::storage {
namespace {

using S = LifecycleState;
using E = LifecycleEventKind;

// Reduces a result to its reason text, empty when the event was allowed. The marker for other
// error kinds keeps them from matching an expected reason.
std::string refusal(const std::expected<LifecycleTransition, LifecycleError>& r) {
  if (r) return "";
  const auto* s = r.error().get_if<LifecycleError::InvalidLifecycleState>();
  return s ? std::string(s->reason.view()) : "<other error>";
}

// Sets nothing but the state, so a test can begin in any state without replaying events. The
// failure and close progress fields keep their initial values.
RuntimeLifecycle in_state(S state) {
  RuntimeLifecycle r;
  r.state = state;
  return r;
}

TEST(LifecycleTransitions, TableOfAllowedAndRefusedPairs) {
  struct Case {
    S from;
    E event;
    std::optional<S> to;  // nullopt: refused with "invalid lifecycle transition"
  };
  // ResumeClose is allowed in Closing and in Closed and leaves the state as it was. In Open it is
  // refused, because no close has begun.
  const Case cases[] = {
      {S::Created, E::BeginOpen, S::Opening},       {S::Opening, E::FinishOpen, S::Open},
      {S::Opening, E::BeginRecovery, S::Recovering}, {S::Recovering, E::FinishRecovery, S::Open},
      {S::Open, E::BeginClose, S::Closing},          {S::Closing, E::FinishClose, S::Closed},
      {S::Closing, E::ResumeClose, S::Closing},      {S::Closed, E::ResumeClose, S::Closed},
      {S::Opening, E::BeginOpen, std::nullopt},      {S::Recovering, E::FinishOpen, std::nullopt},
      {S::Closed, E::FinishClose, std::nullopt},     {S::Open, E::FinishClose, std::nullopt},
      {S::Created, E::BeginClose, std::nullopt},     {S::Open, E::ResumeClose, std::nullopt},
  };
  for (const auto& c : cases) {
    RuntimeLifecycle r = in_state(c.from);
    // The event changes r in place and also returns a record of the change. The checks below
    // compare the two, so they cannot drift apart.
    auto t = apply_lifecycle_event(r, LifecycleEvent::of(c.event));
    SCOPED_TRACE(std::string(debug_name(c.from)) + " event " + std::to_string(static_cast<int>(c.event)));
    if (c.to) {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->before, c.from);
      EXPECT_EQ(t->after, *c.to);
      EXPECT_EQ(r.state, *c.to);
    } else {
      EXPECT_EQ(refusal(t), "invalid lifecycle transition");
      // A refused event must leave the state untouched, not merely report an error.
      EXPECT_EQ(r.state, c.from);
    }
  }
}

TEST(LifecycleTransitions, FailChecksThePairBeforeTheReason) {
  RuntimeLifecycle r = in_state(S::Recovering);
  // Recovering may fail, so the event gets past the pair check and is stopped by the empty reason.
  // Neither the state nor failed_in changes.
  EXPECT_EQ(refusal(apply_lifecycle_event(r, LifecycleEvent::fail(""))), "failure reason must not be empty");
  EXPECT_EQ(r.state, S::Recovering);
  EXPECT_FALSE(r.failed_in.has_value());

  RuntimeLifecycle open = in_state(S::Open);
  // The reason is empty here too, but Open does not accept this event, so the pair is reported
  // first.
  EXPECT_EQ(refusal(apply_lifecycle_event(open, LifecycleEvent::fail(""))), "invalid lifecycle transition");

  // Reuses the record from the refused attempt, which is still in Recovering and can fail
  // normally.
  auto t = apply_lifecycle_event(r, LifecycleEvent::fail("recovery bootstrap failed"));
  ASSERT_TRUE(t);
  EXPECT_EQ(r.state, S::Failed);
  // The state now reads Failed, so the state in which the failure happened is kept separately. A
  // later close depends on it.
  EXPECT_TRUE(r.failed_in_state(S::Recovering));
  EXPECT_EQ(r.failure_reason, std::string_view("recovery bootstrap failed"));
  EXPECT_EQ(r.close_progress, CloseProgress::None);
}

TEST(LifecycleTransitions, CloseFromFailedNeedsACloseClassFailure) {
  // This record and the closing one below both end in Failed. What sets them apart is where they
  // failed: a failure in Recovering bars the close, and one in Closing lets it start again.
  RuntimeLifecycle recovering = in_state(S::Recovering);
  ASSERT_TRUE(apply_lifecycle_event(recovering, LifecycleEvent::fail("x")));
  EXPECT_EQ(refusal(apply_lifecycle_event(recovering, LifecycleEvent::of(E::BeginClose))),
            "Failed -> Closing requires a prior close-class failure");
  EXPECT_EQ(recovering.state, S::Failed);

  RuntimeLifecycle closing = in_state(S::Closing);
  ASSERT_TRUE(apply_lifecycle_event(closing, LifecycleEvent::fail("close step failed")));
  auto t = apply_lifecycle_event(closing, LifecycleEvent::of(E::BeginClose));
  ASSERT_TRUE(t);
  EXPECT_EQ(closing.state, S::Closing);
  EXPECT_EQ(t->close_progress, CloseProgress::Started);
}

TEST(LifecycleTransitions, RepeatedCloseIsReportedAsAlreadyClosed) {
  RuntimeLifecycle r = new_volatile_lifecycle();
  // Walks the full path from Created through Opening, Open and Closing to Closed. The events must
  // come in this order, since each one is allowed only from the state the previous one reached.
  for (E e : {E::BeginOpen, E::FinishOpen, E::BeginClose, E::FinishClose}) {
    ASSERT_TRUE(apply_lifecycle_event(r, LifecycleEvent::of(e)));
  }
  EXPECT_EQ(r.close_progress, CloseProgress::Finished);
  auto t = apply_lifecycle_event(r, LifecycleEvent::of(E::ResumeClose));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->already_closed);
  // Resuming a finished close succeeds and moves the progress from Finished to Repeated, while the
  // state stays Closed.
  EXPECT_EQ(r.close_progress, CloseProgress::Repeated);
  EXPECT_EQ(r.state, S::Closed);
}

TEST(LifecycleTransitions, FreshRecordsStartWhereTheirRuntimeStarts) {
  EXPECT_EQ(new_volatile_lifecycle().state, S::Created);
  RuntimeLifecycle durable = new_durable_lifecycle();
  EXPECT_EQ(durable.state, S::Opening);
  // A durable record already begins in Opening, so a caller must not send BeginOpen as it would
  // for a volatile one.
  EXPECT_EQ(refusal(apply_lifecycle_event(durable, LifecycleEvent::of(E::BeginOpen))), "invalid lifecycle transition");
}

TEST(LifecycleAdmission, OnlyTheMatchingStateAdmits) {
  // Walks the states by number and expects one match per admission: 3 for open operations, 4 for
  // closing steps and 2 for recovery steps. Reordering the enumerators would break these numbers.
  for (int s = 0; s <= 6; ++s) {
    RuntimeLifecycle r = in_state(static_cast<S>(s));
    EXPECT_EQ(admit_open_operation(r).has_value(), s == 3);
    EXPECT_EQ(admit_closing_step(r).has_value(), s == 4);
    EXPECT_EQ(admit_recovery_step(r).has_value(), s == 2);
  }
  auto refused = admit_open_operation(in_state(S::Closing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid lifecycle state: operation is not admitted in current lifecycle state");
  EXPECT_EQ(refused.error().code(), "failed_precondition.lifecycle.state");
}

}  // namespace
}  // namespace velmor::storage
