#pragma once
// Interrupt requests from the host (Ctrl-C in Python) for long-running work.
//
// The host notes a request from its signal handler with `note_interrupt`,
// which only bumps a lock-free atomic counter, so it is async-signal-safe and
// never needs the interpreter lock. A command takes the counter's value when
// it starts (`InterruptMark`, on its own thread); work that may run for long
// (the iterations of an analytics algorithm) polls `interrupt_pending`, which
// says whether a request arrived since. Nothing is ever reset, so a request
// stops every command running when it arrives and none that starts later.

#include <cstdint>

namespace velmor {

// Async-signal-safe.
void note_interrupt() noexcept;

// Whether an interrupt was noted since this thread's current command began.
bool interrupt_pending() noexcept;

// Marks the start of a command on this thread for `interrupt_pending`; the
// previous mark comes back when it ends.
class InterruptMark {
 public:
  InterruptMark() noexcept;
  ~InterruptMark();
  InterruptMark(const InterruptMark&) = delete;
  InterruptMark& operator=(const InterruptMark&) = delete;

 private:
  std::uint64_t previous_;
};

}  // namespace velmor
