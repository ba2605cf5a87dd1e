#pragma once
// Ctrl-C during a long command. The interpreter's own SIGINT handler only
// marks the signal for the interpreter, which looks at it once it holds its
// lock again, so a command running with the lock released would not notice
// it. Before such a command the binding puts a handler of its own in front
// of whatever handler is in place: it notes the interrupt for the engine
// (core/interrupt.h) and then calls the previous handler, so the interpreter
// still raises KeyboardInterrupt (or runs the program's handler) afterwards.

namespace velmor::python {

// Called with the interpreter lock held (so no other thread changes the
// SIGINT handler meanwhile). Installs the noting handler unless it is in
// place already or SIGINT is ignored or left at its default.
void watch_interrupts();

}  // namespace velmor::python
