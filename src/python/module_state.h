#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000  // the build defines it too
#endif
#include <Python.h>

#include <string>

#include "executor/errors/executor_error.h"

namespace velmor::python {

// Process-wide exception types, created once during module initialisation.
extern PyObject* g_native_error;     // _velmordb.VelmorNativeError (base Exception)
extern PyObject* g_panic_exception;  // _velmordb.PanicException (base BaseException)

// Raises VelmorNativeError carrying the error-status JSON; returns nullptr.
PyObject* raise_native_error(const executor::ExecutorError& error);
// Raises PanicException with the defect's text; returns nullptr.
PyObject* raise_panic(const std::string& text);

PyObject* text_to_python(const std::string& text);

// Creates the Handle type object (kept for the process).
PyObject* handle_type();
// Module functions that take a Handle, kept out of __all__.
PyMethodDef* handle_functions();

}  // namespace velmor::python
