// The _velmordb extension module: Handle, version, hub_clone and the
// exception types. Initialised at most once per process.

#include <array>
#include <atomic>
#include <optional>
#include <string>

#include "core/interrupt.h"
#include "core/panic.h"
#include "executor/command/readers/command_reference.h"
#include "executor/errors/executor_error.h"
#include "executor/handlers/hub_handlers.h"
#include "python/arguments.h"
#include "python/log_bridge.h"
#include "python/module_state.h"

namespace velmor::python {

PyObject* g_native_error = nullptr;
PyObject* g_panic_exception = nullptr;

PyObject* text_to_python(const std::string& text) {
  // Engine texts are UTF-8; a stray invalid byte is shown escaped rather than
  // turning the call into a UnicodeDecodeError.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
}

PyObject* raise_native_error(const executor::ExecutorError& error) {
  std::string json;
  json.reserve(128);
  error.serialize(json);
  PyObject* text = text_to_python(json);
  if (text == nullptr) return nullptr;
  PyErr_SetObject(g_native_error, text);
  Py_DECREF(text);
  return nullptr;
}

PyObject* raise_panic(const std::string& text) {
  PyObject* message = text_to_python(text);
  if (message == nullptr) return nullptr;
  PyErr_SetObject(g_panic_exception, message);
  Py_DECREF(message);
  return nullptr;
}

namespace {

constexpr const char* kEngineVersion = "1.2.7";


PyObject* version(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* none[1];
  if (!match_arguments("version", {}, args, nargs, kwnames, none)) return nullptr;
  return PyUnicode_FromString(kEngineVersion);
}

PyObject* hub_clone(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Parameter, 5> kParams = {
      {{"dataset", true}, {"dest", true}, {"branch", false}, {"hub_url", false}, {"progress", false}}};
  PyObject* slots[5];
  if (!match_arguments("hub_clone", kParams, args, nargs, kwnames, slots)) return nullptr;
  std::string dataset;
  std::string dest;
  std::optional<std::string> branch;
  std::optional<std::string> hub_url;
  if (!convert_text("dataset", slots[0], dataset) || !convert_text("dest", slots[1], dest) ||
      !convert_optional_text("branch", slots[2], branch) || !convert_optional_text("hub_url", slots[3], hub_url)) {
    return nullptr;
  }
  PyObject* callable = slots[4] == Py_None ? nullptr : slots[4];
  // The relay's pending exception: the first failed delivery, kept until the
  // clone ends (a progress callable cannot stop the clone).
  PyObject* pending_type = nullptr;
  PyObject* pending_value = nullptr;
  PyObject* pending_trace = nullptr;
  bool pending = false;
  const executor::HubProgressHook hook = [&](executor::Output event) {
    if (callable == nullptr || pending) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    auto json = event.to_json_string();
    if (!json) {
      PyErr_SetString(PyExc_RuntimeError, ("progress serialization failed: " + json.error().message).c_str());
    } else if (PyObject* text = text_to_python(*json); text != nullptr) {
      PyObject* result = PyObject_CallFunctionObjArgs(callable, text, nullptr);
      Py_DECREF(text);
      Py_XDECREF(result);
    }
    if (PyErr_Occurred() != nullptr) {
      PyErr_Fetch(&pending_type, &pending_value, &pending_trace);
      pending = true;
    }
    PyGILState_Release(gil);
  };
  std::optional<executor::CommandResult> result;
  std::optional<std::string> defect;
  PyThreadState* saved = PyEval_SaveThread();
  try {
    auto scratch = executor::open_cache_executor();
    if (!scratch) {
      result.emplace(std::unexpected(std::move(scratch.error())));
    } else {
      result.emplace(executor::hub_clone_from_binding(*scratch, std::move(dataset), std::move(branch),
                                                      std::move(dest), std::move(hub_url), hook));
      (void)scratch->close();
    }
  } catch (const std::exception& e) {
    defect = e.what();
  }
  PyEval_RestoreThread(saved);
  const auto drop_pending = [&] {
    Py_XDECREF(pending_type);
    Py_XDECREF(pending_value);
    Py_XDECREF(pending_trace);
  };
  if (defect) {
    drop_pending();
    return raise_panic(*defect);
  }
  if (!*result) {
    drop_pending();  // the clone's own error takes precedence
    return raise_native_error(result->error());
  }
  if (pending) {
    PyErr_Restore(pending_type, pending_value, pending_trace);
    return nullptr;
  }
  std::string json;
  json.reserve(128);
  if (auto written = (*result)->serialize(json); !written) {
    PyErr_SetString(PyExc_RuntimeError, ("envelope serialization failed: " + written.error().message).c_str());
    return nullptr;
  }
  return text_to_python(json);
}

PyObject* command_reference(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* none[1];
  if (!match_arguments("command_reference", {}, args, nargs, kwnames, none)) return nullptr;
  return text_to_python(executor::command_reference_json());
}

// For a host that runs commands on worker threads and gives up on one (a
// deadline, a cancelled request): the same request a Ctrl-C makes.
PyObject* interrupt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* none[1];
  if (!match_arguments("interrupt", {}, args, nargs, kwnames, none)) return nullptr;
  note_interrupt();
  Py_RETURN_NONE;
}

PyMethodDef kModuleMethods[] = {
    {"version", as_cfunction(version), METH_FASTCALL | METH_KEYWORDS,
     "version()\n--\n\nThe engine/SDK version this wheel was built against."},
    {"hub_clone", as_cfunction(hub_clone), METH_FASTCALL | METH_KEYWORDS,
     "hub_clone(dataset, dest, branch=None, hub_url=None, progress=None)\n--\n\n"
     "Clones a hub dataset into a new durable database at `dest` and returns the\n"
     "hub_clone_result envelope JSON. `progress`, when given, is called with each progress\n"
     "envelope. The clone never touches a session database: it runs on a scratch cache\n"
     "executor, which is why this is a module function and not a Handle method."},
    {nullptr, nullptr, 0, nullptr},
};

// Functions reachable as attributes but kept out of __all__.
PyMethodDef kUnlistedMethods[] = {
    {"command_reference", as_cfunction(command_reference), METH_FASTCALL | METH_KEYWORDS,
     "command_reference()\n--\n\n"
     "The command reference as JSON text: \"commands\", every command kind in kind order with the\n"
     "fields its reader takes (name, type, presence, default, alias), and \"records\", the nested\n"
     "records those fields name; built from the readers' own tables."},
    {"interrupt", as_cfunction(interrupt), METH_FASTCALL | METH_KEYWORDS,
     "interrupt()\n--\n\n"
     "Asks every command running in this process, on any handle, to stop at its next interrupt\n"
     "check, as Ctrl-C does: long analytics then fail with unavailable.executor.interrupted.\n"
     "Commands that start afterwards are not affected. Safe to call from any thread."},
    {nullptr, nullptr, 0, nullptr},
};

// No per-module state; the slots are filled in at PyInit, below their definition.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_velmordb", "", 0, kModuleMethods, nullptr, nullptr, nullptr, nullptr,
};

constexpr const char kNativeErrorDoc[] =
    "Raised on a domain failure. Its single argument is the executor error status as a JSON string; "
    "the Python layer maps it to a typed VelmorError.";

// Appends `name` to __all__ (created on first use), then sets the attribute.
bool add_exported(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return false;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  const bool appended = text != nullptr && PyList_Append(all, text) == 0;
  Py_XDECREF(text);
  Py_DECREF(all);
  return appended && PyObject_SetAttrString(module, name, value) == 0;
}

std::atomic<bool> g_initialised{false};

// Fills the module the import machinery created. Single-phase modules are
// copied from a per-process cache on a second import, which would hand out a
// second module object over the one set of handles; with the module built on
// every import, the second one reaches this check and fails.
int exec_module(PyObject* module) {
  if (g_initialised.exchange(true)) {
    PyErr_SetString(PyExc_ImportError, "_velmordb can only be initialised once per process");
    return -1;
  }
  PyObject* type = handle_type();
  if (type == nullptr || !add_exported(module, "Handle", type)) return -1;
  for (PyMethodDef* def = kModuleMethods; def->ml_name != nullptr; ++def) {
    PyObject* fn = PyObject_GetAttrString(module, def->ml_name);
    const bool ok = fn != nullptr && add_exported(module, def->ml_name, fn);
    Py_XDECREF(fn);
    if (!ok) return -1;
  }
  if (g_native_error == nullptr) {
    g_native_error = PyErr_NewExceptionWithDoc("_velmordb.VelmorNativeError", kNativeErrorDoc, PyExc_Exception, nullptr);
  }
  if (g_panic_exception == nullptr) {
    g_panic_exception = PyErr_NewExceptionWithDoc(
        "_velmordb.PanicException", "Raised when the engine meets a defect (a violated internal invariant).",
        PyExc_BaseException, nullptr);
  }
  if (g_native_error == nullptr || g_panic_exception == nullptr ||
      !add_exported(module, "VelmorNativeError", g_native_error)) {
    return -1;
  }
  if (PyModule_AddFunctions(module, kUnlistedMethods) < 0) return -1;
  if (PyModule_AddFunctions(module, handle_functions()) < 0) return -1;
  if (PyModule_AddFunctions(module, log_bridge_methods()) < 0) return -1;
  // PanicException is reachable as an attribute but not part of __all__.
  if (PyObject_SetAttrString(module, "PanicException", g_panic_exception) < 0) return -1;
  return 0;
}

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

}  // namespace
}  // namespace velmor::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velmordb() {
  using namespace velmor::python;
  kModule.m_slots = kModuleSlots;
  return PyModuleDef_Init(&kModule);
}
