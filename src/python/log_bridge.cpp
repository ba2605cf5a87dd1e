/*
 * Moves engine log events into a bounded in-process queue and turns them into Python tuples on
 * request. Engine threads append through the sink that capture_log installs, and Python threads
 * poll log_pending, block in wait_log or empty the queue with take_log. All of them share one
 * LogQueue, whose mutex guards the events and the drop count. Python objects are built after that
 * mutex is released, from events already moved out of the queue.
 */
#include "python/log_bridge.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "python/arguments.h"

namespace velmor::python {
namespace {

// Beyond this many untaken events new ones are counted, not kept: a reader
// that stopped must not let the queue grow without bound.
constexpr std::size_t kQueueLimit = 10'000;

// The pending flag is written with the mutex held, in step with events and dropped, so it agrees
// with has_news whenever the mutex is free.
struct LogQueue {
  std::mutex mutex;
  // Whether events (or a drop count) wait to be taken: read without the
  // mutex by log_pending, which every command of the package asks.
  std::atomic<bool> pending{false};
  std::condition_variable ready;
  std::deque<LogEvent> events;
  std::size_t dropped = 0;
};

LogQueue& log_queue() {
  static LogQueue* queue = new LogQueue;  // never destroyed: engine threads may log during exit
  return *queue;
}

void enqueue(const LogEvent& event) {
  LogQueue& queue = log_queue();
  {
    std::lock_guard lock(queue.mutex);
    // A full queue keeps its oldest events and turns the new one away: with 10,000 waiting, the
    // next event just raises dropped to 1. No notify is needed on this path, since a full queue
    // already satisfies has_news.
    if (queue.events.size() >= kQueueLimit) {
      ++queue.dropped;
      queue.pending.store(true, std::memory_order_release);
      return;
    }
    queue.events.push_back(event);
    queue.pending.store(true, std::memory_order_release);
  }
  // Notified after the mutex is released, so the woken waiter does not run straight into a lock
  // still held here.
  queue.ready.notify_one();
}

PyObject* capture_log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Parameter, 1> kParams = {{{"on", true}}};
  PyObject* slots[1];
  if (!match_arguments("capture_log", kParams, args, nargs, kwnames, slots)) return nullptr;
  const int on = PyObject_IsTrue(slots[0]);
  if (on < 0) return nullptr;
  // An empty sink stops the capture but leaves the queue alone: events already in it can still be
  // taken.
  set_log_sink(on ? LogSink(enqueue) : LogSink{});
  Py_RETURN_NONE;
}

PyObject* text_object(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// A tuple of new references; consumes them, also on failure.
PyObject* steal_tuple(std::initializer_list<PyObject*> items) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  bool complete = tuple != nullptr;
  Py_ssize_t i = 0;
  // The loop runs to the end even after a failure, because each remaining item still holds a
  // reference that has to be released.
  for (PyObject* item : items) {
    if (item == nullptr) complete = false;
    if (tuple != nullptr && item != nullptr) {
      PyTuple_SetItem(tuple, i, item);
    } else {
      Py_XDECREF(item);
    }
    ++i;
  }
  if (!complete) {
    Py_XDECREF(tuple);
    return nullptr;
  }
  return tuple;
}

// One event as (level, target, message, ((name, value), ...)).
PyObject* event_tuple(const LogEvent& event) {
  PyObject* fields = PyTuple_New(static_cast<Py_ssize_t>(event.fields.size()));
  if (fields == nullptr) return nullptr;
  for (std::size_t i = 0; i < event.fields.size(); ++i) {
    PyObject* pair = steal_tuple({text_object(event.fields[i].first), text_object(event.fields[i].second)});
    if (pair == nullptr) {
      Py_DECREF(fields);
      return nullptr;
    }
    PyTuple_SetItem(fields, static_cast<Py_ssize_t>(i), pair);
  }
  // steal_tuple takes over the reference to fields, so nothing is released here if it fails.
  return steal_tuple({text_object(wire_name(event.level)), text_object(event.target), text_object(event.message),
                      fields});
}

// Reads an optional timeout in seconds (0 when absent).
bool read_timeout(const char* function_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  double& timeout) {
  static constexpr std::array<Parameter, 1> kParams = {{{"timeout", false}}};
  PyObject* slots[1];
  if (!match_arguments(function_name, kParams, args, nargs, kwnames, slots)) return false;
  timeout = 0.0;
  if (slots[0] == nullptr || slots[0] == Py_None) return true;
  timeout = PyFloat_AsDouble(slots[0]);
  // -1.0 is both a legal value and the error mark of PyFloat_AsDouble, so the pending exception
  // decides. A timeout of -1 is therefore accepted, and wait_log treats it as 0.
  return !(timeout == -1.0 && PyErr_Occurred());
}

// The caller holds queue.mutex.
bool has_news(const LogQueue& queue) { return !queue.events.empty() || queue.dropped > 0; }

PyObject* wait_log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  double timeout = 0.0;
  if (!read_timeout("wait_log", args, nargs, kwnames, timeout)) return nullptr;
  bool ready = false;
  // The GIL is given up before the mutex is taken, and taken back after the inner block has
  // released it. Waiting for the GIL with the mutex held could deadlock against a thread in
  // take_log, which holds the GIL while it locks the mutex.
  PyThreadState* saved = PyEval_SaveThread();
  {
    LogQueue& queue = log_queue();
    std::unique_lock lock(queue.mutex);
    // The predicate is tested before any waiting, so queued events give True at once, even with a
    // timeout of 0, and a spurious wakeup does not end the wait.
    ready = queue.ready.wait_for(lock, std::chrono::duration<double>(std::max(timeout, 0.0)),
                                 [&] { return has_news(queue); });
  }
  PyEval_RestoreThread(saved);
  return PyBool_FromLong(ready);
}

PyObject* take_log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Parameter, 0> kNone{};
  PyObject* none[1];
  if (!match_arguments("take_log", kNone, args, nargs, kwnames, none)) return nullptr;
  std::deque<LogEvent> taken;
  std::size_t dropped = 0;
  {
    // Held only for a swap, and the sink never takes the GIL: no wait here.
    LogQueue& queue = log_queue();
    std::lock_guard lock(queue.mutex);
    if (!has_news(queue)) return PyList_New(0);
    taken.swap(queue.events);
    std::swap(dropped, queue.dropped);
    // Cleared under the same lock as the swap: done later, it could wipe out the flag of an event
    // queued in between.
    queue.pending.store(false, std::memory_order_release);
  }
  if (dropped > 0) {
    const std::string count = std::to_string(dropped);
    // The count goes last because drops happen while the queue is full, after the events it kept.
    // With 10,000 kept and 3 dropped, the list has 10,001 entries and the last carries ("dropped",
    // "3").
    taken.push_back(LogEvent{LogLevel::Warn, "velmordb", "log events dropped: the queue was full",
                             {{"dropped", count}}});
  }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(taken.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    PyObject* item = event_tuple(taken[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over the item's reference, so releasing the list on a later failure also
    // frees the items placed so far.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Whether take_log would answer anything: one atomic load, so a caller can
// skip taking (and its locks) after the commands that logged nothing.
PyObject* log_pending(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 0 || (kwnames != nullptr && PyTuple_Size(kwnames) != 0)) {
    PyErr_SetString(PyExc_TypeError, "log_pending() takes no arguments");
    return nullptr;
  }
  return PyBool_FromLong(log_queue().pending.load(std::memory_order_acquire) ? 1 : 0);
}

PyMethodDef kLogMethods[] = {
    {"log_pending", as_cfunction(log_pending), METH_FASTCALL | METH_KEYWORDS,
     "log_pending()\n--\n\n"
     "True when log events (or a count of dropped ones) wait for take_log()."},
    {"capture_log", as_cfunction(capture_log), METH_FASTCALL | METH_KEYWORDS,
     "capture_log(on)\n--\n\n"
     "Starts (on=True) or stops queueing the engine's log events for take_log()."},
    {"take_log", as_cfunction(take_log), METH_FASTCALL | METH_KEYWORDS,
     "take_log()\n--\n\n"
     "The queued log events, oldest first, as (level, target, message, ((name, value), ...)) tuples."},
    {"wait_log", as_cfunction(wait_log), METH_FASTCALL | METH_KEYWORDS,
     "wait_log(timeout=None)\n--\n\n"
     "Waits up to `timeout` seconds, without the GIL, until an event is queued; True if one is."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* log_bridge_methods() { return kLogMethods; }

}  // namespace velmor::python
