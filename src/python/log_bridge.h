#pragma once
// Carries the engine's log events to Python. While capture is on, a log sink
// queues every event (any level, whatever VELMOR_LOG says); Python takes them
// off the queue and hands them to its `logging` (velmordb/_logging.py).
//
// The sink never touches the interpreter: engine threads log while holding
// their own locks, and taking the GIL there could deadlock against a Python
// thread waiting for those locks. It only appends to a bounded queue.

#include "python/module_state.h"

namespace velmor::python {

// capture_log(on) and take_log(timeout), added to the module unlisted.
PyMethodDef* log_bridge_methods();

}  // namespace velmor::python
