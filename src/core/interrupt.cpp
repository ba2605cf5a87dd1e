#include "core/interrupt.h"

#include <atomic>

namespace velmor {

namespace {

std::atomic<std::uint64_t> g_interrupts{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the counter is bumped from a signal handler");

// The count when this thread's current command began; a thread that never
// marked one sees every request since the process started.
thread_local std::uint64_t t_mark = 0;

}  // namespace

void note_interrupt() noexcept { g_interrupts.fetch_add(1, std::memory_order_relaxed); }

bool interrupt_pending() noexcept { return g_interrupts.load(std::memory_order_relaxed) != t_mark; }

InterruptMark::InterruptMark() noexcept : previous_(t_mark) {
  t_mark = g_interrupts.load(std::memory_order_relaxed);
}

InterruptMark::~InterruptMark() { t_mark = previous_; }

}  // namespace velmor
