#pragma once
// Matching Python call arguments to a fixed parameter list, with the
// interpreter's own TypeError wording ("f() missing 1 required positional
// argument: 'path'"). Written on the limited C API, vectorcall convention.

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000  // the build defines it too
#endif
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor::python {

// A METH_FASTCALL | METH_KEYWORDS function as the PyCFunction a PyMethodDef holds.
using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction as_cfunction(FastWithKeywords f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

struct Parameter {
  const char* name;
  bool required;
};

// Fills `out` (one slot per parameter, borrowed references, nullptr when not
// given; None counts as given here and callers treat it as absent). Returns
// false with a TypeError set on a mismatch.
bool match_arguments(const char* function_name, std::span<const Parameter> params,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Text parameters: str (or a subclass) only, taken as UTF-8. Returns false with
// TypeError (wrong type) or the interpreter's UnicodeEncodeError set.
bool convert_text(const char* param_name, PyObject* obj, std::string& out);
// The same without a copy: `out` views the str's own UTF-8 form, valid while
// the object lives.
bool convert_text_view(const char* param_name, PyObject* obj, std::string_view& out);
// Optional text: nullptr or None give nullopt.
bool convert_optional_text(const char* param_name, PyObject* obj, std::optional<std::string>& out);
// Unsigned 64-bit integers through __index__; OverflowError passes unchanged.
bool convert_optional_u64(const char* param_name, PyObject* obj, std::optional<std::uint64_t>& out);

// The type name of an object, for messages.
std::string type_name_of(PyObject* obj);

}  // namespace velmor::python
