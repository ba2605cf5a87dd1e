// The Handle class: one open database per handle. Argument conversion, the
// number scan and command reading run with the interpreter lock held; all work
// on the database runs with it released, and the handle's locks are only
// taken after it has been released.

#include <malloc.h>

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/json/quote.h"
#include "core/panic.h"
#include "executor/command/intake.h"
#include "executor/command/plain_intake.h"
#include "executor/executor.h"
#include "executor/command/number_check.h"
#include "python/arguments.h"
#include "python/bulk_objects.h"
#include "python/connection.h"
#include "python/interrupt_signal.h"
#include "python/locks.h"
#include "python/module_state.h"

namespace velmor::python {

namespace {

struct HandleState {
  HandleLock lock;
  std::unique_ptr<Connection> connection;
  // The envelope text of the last answer, kept so that the next answer of a
  // like size is written into memory already paged in. Touched only while
  // the interpreter lock is held, which serialises the handle's callers.
  std::string output;
};

struct HandleObject {
  PyObject_HEAD
  HandleState* state;
};

PyObject* g_handle_type = nullptr;

constexpr const char* kClosedText = "database handle is closed";

// A closed database frees its tables, caches and indexes into the heaps of the
// threads that built them, and the allocator keeps such memory resident for
// later allocations of the same threads, which are gone. Handing it back at
// close keeps an application that opens and closes databases from holding
// what the last one used until it exits. Walks every heap: a few
// milliseconds, once per close.
void give_freed_memory_back() { ::malloc_trim(0); }

// Runs `work` with the interpreter lock released. A defect inside becomes a
// PanicException once the interpreter lock is back.
template <class Work>
auto run_released(Work&& work) -> std::optional<decltype(work())> {
  std::optional<decltype(work())> result;
  std::optional<std::string> defect;
  PyThreadState* saved = PyEval_SaveThread();
  try {
    result.emplace(work());
  } catch (const PanicError& e) {
    defect = e.what();
  } catch (const std::exception& e) {
    defect = e.what();
  }
  PyEval_RestoreThread(saved);
  if (defect) raise_panic(*defect);
  return result;
}

// The envelope of a result as a str, built in the handle's output buffer.
// Large answers (a traversal or a rank list over a big graph) tend to come
// again at the same size, so the buffer keeps its capacity between calls up
// to kKeptOutputBytes; one grown past that is let go after the call.
constexpr std::size_t kKeptOutputBytes = std::size_t{64} << 20;

template <class Result>
PyObject* envelope_to_python(std::string& buffer, const Result& output) {
  buffer.clear();
  if (buffer.capacity() < 512) buffer.reserve(512);
  auto written = output.serialize(buffer);
  PyObject* text = nullptr;
  if (written) {
    text = text_to_python(buffer);
  } else {
    PyErr_SetString(PyExc_RuntimeError, ("envelope serialization failed: " + written.error().message).c_str());
  }
  if (buffer.capacity() > kKeptOutputBytes) std::string().swap(buffer);
  return text;
}

HandleState* state_of(PyObject* self) { return reinterpret_cast<HandleObject*>(self)->state; }

// Outcome of a call that needs the open connection.
struct Closed {};

PyObject* new_handle(executor::Executor executor) {
  auto connection = std::make_unique<Connection>(std::move(executor));
  auto* type = reinterpret_cast<PyTypeObject*>(g_handle_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;  // the connection is destroyed with its unique_ptr
  auto* state = new HandleState();
  state->connection = std::move(connection);
  reinterpret_cast<HandleObject*>(self)->state = state;
  return self;
}

bool expect_handle(PyObject* self) {
  if (self != nullptr && PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(g_handle_type))) return true;
  const std::string message = "'" + type_name_of(self) + "' object cannot be converted to 'Handle'";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

PyObject* handle_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for Handle");
  return nullptr;
}

void handle_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // An unclosed connection is released without closing: the executor and the
  // database release their resources through their own destruction.
  HandleState* state = state_of(self);
  const bool had_database = state != nullptr && state->connection != nullptr;
  delete state;
  if (had_database) give_freed_memory_back();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// A window of zero or below goes on as zero, so storage refuses it with its
// own error; a value past 64 bits is an overflow, as for any count.
bool convert_retained_history_window(PyObject* obj, std::optional<std::uint64_t>& out) {
  constexpr const char* kName = "retained_history_window";
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) {
    PyErr_Clear();
    return convert_optional_u64(kName, obj, out);  // its TypeError names the argument
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow < 0 || (overflow == 0 && v <= 0)) {
    out = 0;
    return true;
  }
  return convert_optional_u64(kName, obj, out);
}

PyObject* open_durable(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Parameter, 5> kParams = {{{"path", true},
                                                        {"durability", false},
                                                        {"ipc", false},
                                                        {"memory_budget", false},
                                                        {"retained_history_window", false}}};
  PyObject* slots[5];
  if (!match_arguments("Handle.open_durable", kParams, args, nargs, kwnames, slots)) return nullptr;
  std::string path;
  std::optional<std::string> durability;
  std::optional<std::string> ipc;
  std::optional<std::uint64_t> memory_budget;
  std::optional<std::uint64_t> window;
  if (!convert_text("path", slots[0], path) || !convert_optional_text("durability", slots[1], durability) ||
      !convert_optional_text("ipc", slots[2], ipc) ||
      !convert_optional_u64("memory_budget", slots[3], memory_budget) ||
      !convert_retained_history_window(slots[4], window)) {
    return nullptr;
  }
  executor::Durability mode = executor::Durability::Standard;
  if (durability) {
    // Only the two names a database is opened with; "not_durable" and
    // "uncertain" name what a commit reached, not a choice.
    const auto named = executor::durability_from_name(*durability);
    if (named != executor::Durability::Standard && named != executor::Durability::Always) {
      const std::string message =
          "invalid durability " + json::quote_for_message(*durability) + ": expected \"standard\" or \"always\"";
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return nullptr;
    }
    mode = *named;
  }
  if (ipc && *ipc != "host" && *ipc != "client" && *ipc != "off") {
    const std::string message =
        "invalid ipc mode " + json::quote_for_message(*ipc) + ": expected \"host\", \"client\", or \"off\"";
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
  }
  // Opening (recovery included) runs with the interpreter lock held.
  std::optional<std::string> defect;
  try {
    auto executor = executor::open_durable_executor(path, mode, memory_budget, window);
    if (!executor) return raise_native_error(executor.error());
    return new_handle(std::move(*executor));
  } catch (const std::exception& e) {
    defect = e.what();
  }
  return raise_panic(*defect);
}

PyObject* open_cache(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Parameter, 1> kParams = {{{"retained_history_window", false}}};
  PyObject* slots[1];
  if (!match_arguments("Handle.open_cache", kParams, args, nargs, kwnames, slots)) return nullptr;
  std::optional<std::uint64_t> window;
  if (!convert_retained_history_window(slots[0], window)) return nullptr;
  std::optional<std::string> defect;
  try {
    auto executor = executor::open_cache_executor(window);
    if (!executor) return raise_native_error(executor.error());
    return new_handle(std::move(*executor));
  } catch (const std::exception& e) {
    defect = e.what();
  }
  return raise_panic(*defect);
}

// Runs `execute` on the open connection with the interpreter lock released.
// Null, with the exception set, for a closed handle or a defect; else the
// result (which may hold the command's error).
template <class Result, class Execute>
std::optional<Result> on_connection(PyObject* self, Execute&& execute) {
  HandleState* state = state_of(self);
  using Outcome = std::variant<Closed, Result>;
  auto outcome = run_released([&]() -> Outcome {
    SharedGuard guard(state->lock);
    if (state->lock.poisoned()) panic("handle lock poisoned");
    if (!state->connection) return Closed{};
    return execute(*state->connection);
  });
  if (!outcome) return std::nullopt;
  if (std::holds_alternative<Closed>(*outcome)) {
    PyErr_SetString(PyExc_RuntimeError, kClosedText);
    return std::nullopt;
  }
  return std::optional<Result>(std::move(std::get<Result>(*outcome)));
}

// The same, returning the envelope of the result.
template <class Result, class Execute>
PyObject* run_on_connection(PyObject* self, Execute&& execute) {
  auto result = on_connection<Result>(self, std::forward<Execute>(execute));
  if (!result) return nullptr;
  if (!*result) return raise_native_error(result->error());
  return envelope_to_python(state_of(self)->output, **result);
}

// A bytes argument (bytes only: the package turns str into UTF-8 itself).
bool convert_bytes(const char* param_name, PyObject* obj, executor::Bytes& out) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (obj == nullptr || !PyBytes_Check(obj) || PyBytes_AsStringAndSize(obj, &data, &size) < 0) {
    if (!PyErr_Occurred()) {
      const std::string message =
          std::string(param_name) + " must be bytes, not " + type_name_of(obj);
      PyErr_SetString(PyExc_TypeError, message.c_str());
    }
    return false;
  }
  out.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + size);
  return true;
}

bool convert_optional_bytes(const char* param_name, PyObject* obj, std::optional<executor::Bytes>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  return convert_bytes(param_name, obj, out.emplace());
}

PyObject* bytes_to_python(const executor::Bytes& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}

// Runs a command read from its text or its objects, and returns its envelope.
PyObject* run_command(PyObject* self, executor::Command command) {
  // Commands that can run until interrupted must see a Ctrl-C that arrives
  // while the interpreter lock is released.
  if (command.kind == executor::CommandKind::GraphPagerank || command.kind == executor::CommandKind::GraphCdlp) {
    watch_interrupts();
  }
  return run_on_connection<executor::CommandResult>(
      self, [&](Connection& connection) { return connection.execute(std::move(command)); });
}

PyObject* execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Parameter, 1> kParams = {{{"command_json", true}}};
  PyObject* slots[1];
  if (!match_arguments("Handle.execute", kParams, args, nargs, kwnames, slots)) return nullptr;
  if (!expect_handle(self)) return nullptr;
  std::string_view text;
  if (!convert_text_view("command_json", slots[0], text)) return nullptr;

  // A single-key kv command of the plainest shape runs from its record held
  // in place; it holds no number, so the integer range scan has nothing to
  // refuse.
  if (auto point = executor::read_point_command(text)) {
    return run_on_connection<executor::PointResult>(
        self, [&](Connection& connection) { return connection.execute_point(*point); });
  }

  // An integer beyond the 64-bit ranges is refused before anything the
  // command reader says.
  auto reading = executor::read_command_text(text);
  if (reading.needs_number_scan) {
    if (auto scanned = executor::check_json_numbers(text); !scanned) return raise_native_error(scanned.error());
  }
  auto& command = reading.command;
  if (!command) {
    PyErr_SetString(PyExc_ValueError, ("invalid command: " + command.error()).c_str());
    return nullptr;
  }
  return run_command(self, std::move(*command));
}

// A bulk command (graph_bulk_insert, vector_batch_upsert) given as the
// command object instead of its text. None when the object holds something
// outside the plain shapes: the caller then sends its text, which is read as
// usual.
template <std::optional<executor::Command> (*Read)(PyObject*), const char* Name>
PyObject* execute_objects(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Parameter, 2> kParams = {{{"handle", true}, {"command", true}}};
  PyObject* slots[2];
  if (!match_arguments(Name, kParams, args, nargs, kwnames, slots)) return nullptr;
  if (!expect_handle(slots[0])) return nullptr;
  auto command = Read(slots[1]);
  if (!command) Py_RETURN_NONE;
  return run_command(slots[0], std::move(*command));
}

// kv_get answered as the value's bytes (None when nothing is found) instead
// of the envelope: the same command, run the same way, without a JSON text
// to write here and read back, or base64 to decode, in the package.
PyObject* kv_get_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Parameter, 6> kParams = {{{"handle", true},
                                                        {"key", true},
                                                        {"branch", false},
                                                        {"space", false},
                                                        {"as_of", false},
                                                        {"as_of_time", false}}};
  PyObject* slots[6];
  if (!match_arguments("kv_get_value", kParams, args, nargs, kwnames, slots)) return nullptr;
  if (!expect_handle(slots[0])) return nullptr;
  executor::cmd::KvGet request;
  if (!convert_bytes("key", slots[1], request.key) || !convert_optional_text("branch", slots[2], request.branch) ||
      !convert_optional_text("space", slots[3], request.space) ||
      !convert_optional_u64("as_of", slots[4], request.as_of) ||
      !convert_optional_u64("as_of_time", slots[5], request.as_of_time)) {
    return nullptr;
  }
  executor::PointCommand point{std::move(request)};
  auto result = on_connection<executor::PointResult>(
      slots[0], [&](Connection& connection) { return connection.execute_point(point); });
  if (!result) return nullptr;
  if (!*result) return raise_native_error(result->error());
  const auto* lookup = std::get_if<executor::Lookup<executor::VersionedBytes>>(&(*result)->payload);
  if (lookup == nullptr) return raise_panic("kv_get answered another payload");
  if (!lookup->found || !lookup->value) Py_RETURN_NONE;
  return bytes_to_python(lookup->value->value);
}

// The live kv pairs from `start` up to `end` (exclusive), at most `limit`,
// as a list of (key, value) bytes pairs in key order: what kv_scan answers,
// bounded at both ends, without the envelope.
PyObject* kv_scan_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Parameter, 6> kParams = {{{"handle", true},
                                                        {"start", false},
                                                        {"end", false},
                                                        {"limit", true},
                                                        {"branch", false},
                                                        {"space", false}}};
  PyObject* slots[6];
  if (!match_arguments("kv_scan_range", kParams, args, nargs, kwnames, slots)) return nullptr;
  if (!expect_handle(slots[0])) return nullptr;
  std::optional<executor::Bytes> start;
  std::optional<executor::Bytes> end;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> branch;
  std::optional<std::string> space;
  if (!convert_optional_bytes("start", slots[1], start) || !convert_optional_bytes("end", slots[2], end) ||
      !convert_optional_u64("limit", slots[3], limit) || !convert_optional_text("branch", slots[4], branch) ||
      !convert_optional_text("space", slots[5], space)) {
    return nullptr;
  }
  using Rows = std::expected<std::vector<executor::KvEntryRecord>, executor::ExecutorError>;
  auto result = on_connection<Rows>(slots[0], [&](Connection& connection) {
    return connection.kv_scan_range(branch, space, std::move(start), std::move(end), limit.value_or(0));
  });
  if (!result) return nullptr;
  if (!*result) return raise_native_error(result->error());
  const auto& rows = **result;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyObject* key = bytes_to_python(rows[i].key);
    PyObject* value = key == nullptr ? nullptr : bytes_to_python(rows[i].value);
    PyObject* pair = value == nullptr ? nullptr : PyTuple_Pack(2, key, value);
    Py_XDECREF(key);
    Py_XDECREF(value);
    if (pair == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

constexpr char kGraphBulkInsert[] = "execute_graph_bulk_insert";
constexpr char kVectorBatchUpsert[] = "execute_vector_batch_upsert";

PyObject* set_scope(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Parameter, 2> kParams = {{{"branch", false}, {"space", false}}};
  PyObject* slots[2];
  if (!match_arguments("Handle.set_scope", kParams, args, nargs, kwnames, slots)) return nullptr;
  if (!expect_handle(self)) return nullptr;
  std::optional<std::string> branch;
  std::optional<std::string> space;
  if (!convert_optional_text("branch", slots[0], branch) || !convert_optional_text("space", slots[1], space)) {
    return nullptr;
  }
  HandleState* state = state_of(self);
  auto outcome = run_released([&]() -> bool {
    SharedGuard guard(state->lock);
    if (state->lock.poisoned()) panic("handle lock poisoned");
    if (!state->connection) return false;
    if (branch) state->connection->set_branch(std::move(*branch));
    if (space) state->connection->set_space(std::move(*space));
    return true;
  });
  if (!outcome) return nullptr;
  if (!*outcome) {
    PyErr_SetString(PyExc_RuntimeError, kClosedText);
    return nullptr;
  }
  Py_RETURN_NONE;
}

template <bool Branch>
PyObject* scope_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* none[1];
  if (!match_arguments(Branch ? "Handle.default_branch" : "Handle.default_space", {}, args, nargs, kwnames,
                       none)) {
    return nullptr;
  }
  if (!expect_handle(self)) return nullptr;
  HandleState* state = state_of(self);
  auto outcome = run_released([&]() -> std::optional<std::string> {
    SharedGuard guard(state->lock);
    if (state->lock.poisoned()) panic("handle lock poisoned");
    if (!state->connection) return std::nullopt;
    return Branch ? state->connection->branch() : state->connection->space();
  });
  if (!outcome) return nullptr;
  if (!*outcome) {
    PyErr_SetString(PyExc_RuntimeError, kClosedText);
    return nullptr;
  }
  return text_to_python(**outcome);
}

PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* none[1];
  if (!match_arguments("Handle.close", {}, args, nargs, kwnames, none)) return nullptr;
  if (!expect_handle(self)) return nullptr;
  HandleState* state = state_of(self);
  using Closing = std::expected<void, executor::ExecutorError>;
  auto outcome = run_released([&]() -> Closing {
    state->lock.lock();
    struct Unlock {
      HandleLock& lock;
      ~Unlock() { lock.unlock(); }
    } unlock{state->lock};
    if (state->lock.poisoned()) panic("handle lock poisoned");
    // From here the handle is closed, whatever the outcome.
    std::unique_ptr<Connection> connection = std::move(state->connection);
    if (!connection) return {};
    try {
      Closing closed = connection->close();
      connection.reset();
      give_freed_memory_back();
      return closed;
    } catch (...) {
      state->lock.poison();
      throw;
    }
  });
  // The handle answers nothing more: its output buffer goes now, not when
  // the Python object is collected.
  std::string().swap(state->output);
  if (!outcome) return nullptr;
  if (!*outcome) {
    PyErr_SetString(PyExc_RuntimeError, ("close failed: " + outcome->error().display()).c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}


PyMethodDef kMethods[] = {
    {"open_durable", as_cfunction(open_durable), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "open_durable(path, durability=None, ipc=None, memory_budget=None, retained_history_window=None)\n--\n\n"
     "Opens a durable database at `path`, creating it if absent.\n\n"
     "`durability` is \"standard\" (the default) or \"always\" (every commit is synced before it\n"
     "returns); `ipc` is \"host\" (the default), \"client\" or \"off\" and is only checked. When\n"
     "`memory_budget` (bytes) is omitted the engine derives a budget from host memory.\n"
     "`retained_history_window` (a positive count of commit versions) lets compaction drop versions\n"
     "older than that many commits behind a branch's newest one; omitted, every version is kept."},
    {"open_cache", as_cfunction(open_cache), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "open_cache(retained_history_window=None)\n--\n\n"
     "Opens a volatile in-memory database (nothing persists, no brokering).\n\n"
     "`retained_history_window` is as for open_durable."},
    {"execute", as_cfunction(execute), METH_FASTCALL | METH_KEYWORDS,
     "execute($self, command_json)\n--\n\n"
     "Executes one serialized command and returns its JSON output envelope.\n\n"
     "Raises ValueError when the text is not a valid command object and VelmorNativeError,\n"
     "carrying the error-status JSON, on a domain failure. Successful commands, misses\n"
     "included (they are ordinary outputs), return the {\"type\": ..., \"data\": ...} envelope."},
    {"set_scope", as_cfunction(set_scope), METH_FASTCALL | METH_KEYWORDS,
     "set_scope($self, branch=None, space=None)\n--\n\n"
     "Sets the session default branch and/or space used when a command omits\n"
     "them. The names are applied to each later command and validated there: an invalid\n"
     "name surfaces as that command's typed error."},
    {"default_branch", as_cfunction(scope_text<true>), METH_FASTCALL | METH_KEYWORDS,
     "default_branch($self)\n--\n\nReturns the session default branch."},
    {"default_space", as_cfunction(scope_text<false>), METH_FASTCALL | METH_KEYWORDS,
     "default_space($self)\n--\n\nReturns the session default product space."},
    {"close", as_cfunction(close), METH_FASTCALL | METH_KEYWORDS,
     "close($self)\n--\n\n"
     "Closes the database handle: an owner drops its socket (if hosting) and\n"
     "closes the database. Closing twice is a no-op; every other call on a closed handle\n"
     "raises RuntimeError."},
    {nullptr, nullptr, 0, nullptr},
};

const char kHandleDoc[] =
    "One open Velmor database, wrapping one connection.\n\n"
    "execute synchronises internally (the executor mutex), so calls take the handle lock in\n"
    "read mode and only close takes it in write mode. Every lock is taken only after the\n"
    "interpreter lock has been released, so a thread waiting on a busy handle never holds\n"
    "the interpreter lock. A durable database has one owner per path.";

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kHandleDoc)},
    {Py_tp_new, reinterpret_cast<void*>(handle_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "builtins.Handle",  // __module__ reads "builtins", __name__ "Handle"
    sizeof(HandleObject),
    0,
    Py_TPFLAGS_DEFAULT,  // not a base type
    kSlots,
};

// Module functions over a handle that stay out of __all__.
PyMethodDef kHandleFunctions[] = {
    {kGraphBulkInsert, as_cfunction(execute_objects<read_graph_bulk_objects, kGraphBulkInsert>),
     METH_FASTCALL | METH_KEYWORDS,
     "execute_graph_bulk_insert(handle, command)\n--\n\n"
     "Runs a graph_bulk_insert command given as the dict that json.dumps would turn into its\n"
     "text, and returns its envelope JSON as execute does, failures included. Returns None,\n"
     "running nothing, when the command holds anything but plain node and edge records (texts,\n"
     "weights, object types): its text then goes through execute."},
    {kVectorBatchUpsert, as_cfunction(execute_objects<read_vector_batch_objects, kVectorBatchUpsert>),
     METH_FASTCALL | METH_KEYWORDS,
     "execute_vector_batch_upsert(handle, command)\n--\n\n"
     "Runs a vector_batch_upsert command given as the dict that json.dumps would turn into its\n"
     "text, except that an embedding may also be a one-dimensional float32 or float64 buffer (a\n"
     "numpy array or a row of one), read as the floats it holds. Returns its envelope JSON as\n"
     "execute does, failures included; returns None, running nothing, when an entry holds anything\n"
     "but plain values (a text key, finite numbers, plain metadata): its text then goes through\n"
     "execute."},
    {"kv_get_value", as_cfunction(kv_get_value), METH_FASTCALL | METH_KEYWORDS,
     "kv_get_value(handle, key, branch=None, space=None, as_of=None, as_of_time=None)\n--\n\n"
     "Runs kv_get for the bytes `key` and returns the value's bytes, or None when nothing is found.\n"
     "Failures raise as execute's do."},
    {"kv_scan_range", as_cfunction(kv_scan_range), METH_FASTCALL | METH_KEYWORDS,
     "kv_scan_range(handle, start, end, limit, branch=None, space=None)\n--\n\n"
     "The live (key, value) bytes pairs from `start` (inclusive; None: the first key) up to `end`\n"
     "(exclusive; None: the end of the space), at most `limit` of them, in key order. Failures\n"
     "raise as execute's do."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* handle_functions() { return kHandleFunctions; }

PyObject* handle_type() {
  if (g_handle_type == nullptr) g_handle_type = PyType_FromSpec(&kSpec);
  return g_handle_type;
}

}  // namespace velmor::python
