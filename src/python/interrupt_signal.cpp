#include "python/interrupt_signal.h"

#include <signal.h>

#include "core/interrupt.h"

namespace velmor::python {

namespace {

// The handler found in place when ours was installed; written only while
// ours is not the installed one, so the handler never sees it change.
struct sigaction g_previous {};

void on_interrupt(int signal_number, siginfo_t* info, void* context) {
  note_interrupt();
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    g_previous.sa_sigaction(signal_number, info, context);
  } else {
    g_previous.sa_handler(signal_number);
  }
}

}  // namespace

void watch_interrupts() {
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0) {
    if (current.sa_sigaction == &on_interrupt || current.sa_sigaction == nullptr) return;
  } else if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN || current.sa_handler == nullptr) {
    return;
  }
  g_previous = current;
  struct sigaction ours = current;
  ours.sa_flags = (current.sa_flags & ~SA_RESETHAND) | SA_SIGINFO;
  ours.sa_sigaction = &on_interrupt;
  ::sigaction(SIGINT, &ours, nullptr);
}

}  // namespace velmor::python
