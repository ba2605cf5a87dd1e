#pragma once
// Waiting for what another thread does (a worker picks a task, a timer
// syncs, a committer queues).

#include <chrono>
#include <thread>

namespace velmor::storage::testing {

// Polls `done` until it holds. No deadline: a slow machine only waits
// longer, and a wait that never ends is reported, with the test's name, by
// the binary's per-test time limit (tests/cpp/test_time_limit.cpp).
template <class Pred>
void wait_until(Pred done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace velmor::storage::testing
