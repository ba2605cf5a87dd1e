/*
 * Sorts the arguments of a vectorcall into one slot per parameter, then converts single slots to
 * C++ values. A binding calls match_arguments first and passes the filled slots to the convert
 * functions. Each of these returns false with a Python exception set, and the caller must then
 * return its own failure to the interpreter without going on. The slots hold borrowed references,
 * so nothing here has to be released by the caller.
 */
#include "python/arguments.h"

#include <string_view>

namespace velmor::python {

namespace {

// Used for building messages, so a str without a UTF-8 form becomes "?" and its error is cleared
// rather than replacing the one being reported.
std::string utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

std::string quoted_list(const std::string* names, std::size_t count) {
  // 'a' / 'a' and 'b' / 'a', 'b', and 'c' — as the interpreter words it.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      if (count == 2) {
        out += " and ";
      } else {
        // With three names this gives 'a', 'b', and 'c': the comma before "and" appears only from
        // three names up.
        out += (i + 1 == count) ? ", and " : ", ";
      }
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

std::string type_name_of(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  // The limited C API keeps the type structure opaque, so the name is read as an attribute, which
  // gives a new reference to release.
  PyObject* name = PyObject_GetAttrString(type, "__name__");
  if (name == nullptr) {
    PyErr_Clear();
    return "object";
  }
  std::string out = utf8_of(name);
  Py_DECREF(name);
  return out;
}

bool match_arguments(const char* function_name, std::span<const Parameter> params,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const std::size_t total = params.size();
  std::size_t required = 0;
  for (const auto& p : params) required += p.required ? 1 : 0;
  // Null marks a parameter as not given. The checks below for repeated and missing arguments both
  // depend on it.
  for (std::size_t i = 0; i < total; ++i) out[i] = nullptr;

  // Must come before the copy below, since `out` has room for only `total` entries.
  if (static_cast<std::size_t>(nargs) > total) {
    std::string message = std::string(function_name) + "() takes ";
    // With one of two parameters required the text reads "takes from 1 to 2"; with both required
    // it reads "takes 2".
    if (required == total) {
      message += std::to_string(total);
    } else {
      message += "from " + std::to_string(required) + " to " + std::to_string(total);
    }
    message += " positional arguments but " + std::to_string(nargs) + (nargs == 1 ? " was given" : " were given");
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);
      const std::string name = utf8_of(key);
      std::size_t slot = total;
      for (std::size_t i = 0; i < total; ++i) {
        if (name == params[i].name) {
          slot = i;
          break;
        }
      }
      if (slot == total) {
        PyErr_SetString(PyExc_TypeError, (std::string(function_name) +
                                          "() got an unexpected keyword argument '" + name + "'")
                                             .c_str());
        return false;
      }
      // The slot is already filled by position or by an earlier keyword: for parameters (a, b),
      // the call f(1, a=2) ends here.
      if (out[slot] != nullptr) {
        PyErr_SetString(PyExc_TypeError, (std::string(function_name) +
                                          "() got multiple values for argument '" + name + "'")
                                             .c_str());
        return false;
      }
      // Keyword values follow the positional ones in `args`, in the order of `kwnames`. For f(1,
      // b=2), nargs is 1 and the value of b is args[1].
      out[slot] = args[nargs + k];
    }
  }

  bool any_missing = false;
  for (std::size_t i = 0; i < total; ++i) any_missing = any_missing || (params[i].required && out[i] == nullptr);
  if (!any_missing) return true;  // every call that is not refused ends here
  std::string missing[8];
  std::size_t missing_count = 0;
  for (std::size_t i = 0; i < total; ++i) {
    if (params[i].required && out[i] == nullptr && missing_count < 8) missing[missing_count++] = params[i].name;
  }
  const std::string message = std::string(function_name) + "() missing " + std::to_string(missing_count) +
                              " required positional argument" + (missing_count == 1 ? "" : "s") + ": " +
                              quoted_list(missing, missing_count);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

bool convert_text(const char* param_name, PyObject* obj, std::string& out) {
  std::string_view view;
  if (!convert_text_view(param_name, obj, view)) return false;
  // The copy lets the text outlive the Python object; on failure `out` keeps its earlier content.
  out.assign(view);
  return true;
}

bool convert_text_view(const char* param_name, PyObject* obj, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    const std::string message = std::string("argument '") + param_name + "': '" + type_name_of(obj) +
                                "' object cannot be converted to 'str'";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return false;  // UnicodeEncodeError (lone surrogates) passes unchanged
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool convert_optional_text(const char* param_name, PyObject* obj, std::optional<std::string>& out) {
  // Cleared first, so None and a failed conversion both leave nullopt; only the return value tells
  // them apart.
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  std::string text;
  if (!convert_text(param_name, obj, text)) return false;
  out = std::move(text);
  return true;
}

bool convert_optional_u64(const char* param_name, PyObject* obj, std::optional<std::uint64_t>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  // Accepts int, bool and any object with __index__, so True gives 1, while a float is refused
  // with TypeError.
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) {
    // Only a TypeError is reworded; another exception, such as one raised inside a user's
    // __index__, goes on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching clears the pending error, so PyObject_Str can run normally, and hands over three
    // references that are released below. For 1.5 the inner text is put after "argument 'name': ",
    // with the parameter's own name.
    PyErr_Fetch(&type, &value, &traceback);
    std::string inner = value != nullptr ? [&] {
      PyObject* text = PyObject_Str(value);
      std::string s = text != nullptr ? utf8_of(text) : std::string();
      Py_XDECREF(text);
      return s;
    }()
                                         : std::string();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_SetString(PyExc_TypeError, (std::string("argument '") + param_name + "': " + inner).c_str());
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The error value equals 2^64 - 1, which is also a legal input, so only the pending exception
  // tells the two apart. Negative numbers and 2^64 or more fail here.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;  // OverflowError unchanged
  out = static_cast<std::uint64_t>(v);
  return true;
}

}  // namespace velmor::python
