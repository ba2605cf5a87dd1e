#include "python/bulk_objects.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/normalize.h"
#include "core/json/value.h"
#include "executor/command/records/graph_analytics_commands.h"
#include "executor/command/records/vector_commands.h"

namespace velmor::python {

namespace {

using executor::GraphBulkEdge;
using executor::GraphBulkNode;

// The UTF-8 form of a str, viewed in place (kept by the object). A str that
// has none (a lone surrogate) is not plain. json.dumps writes a subclass of
// str, float or int (bool aside) as the value it holds, and so is it taken.
std::optional<std::string_view> plain_view(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

bool plain_text(PyObject* obj, std::string& out) {
  const auto view = plain_view(obj);
  if (!view) return false;
  out.assign(view->data(), view->size());
  return true;
}

// None leaves the text absent, as null does in the text.
bool plain_optional_text(PyObject* obj, std::optional<std::string>& out) {
  if (obj == Py_None) return true;
  return plain_text(obj, out.emplace());
}

// None (absent), a finite float, or an int within 64 signed bits taken as
// the reader takes an integer where a number is due. NaN and the infinities
// have no JSON form: their text is refused by the reader, so they are left
// to it.
bool plain_weight(PyObject* obj, std::optional<double>& out) {
  if (obj == Py_None) return true;
  if (PyFloat_Check(obj)) {
    const double value = PyFloat_AsDouble(obj);
    if (!std::isfinite(value)) return false;
    out = value;
    return true;
  }
  if (PyLong_Check(obj) && !PyBool_Check(obj)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0 || (value == -1 && PyErr_Occurred() != nullptr)) {
      PyErr_Clear();
      return false;
    }
    out = static_cast<double>(value);
    return true;
  }
  return false;
}

// The key objects last found to spell each of a list's names. The records
// of one list usually share their key objects (interned literals), so a key
// is mostly known by its identity; the list keeps every key it met alive
// while it is read.
struct KnownKeys {
  PyObject* keys[8] = {};
};

// The members of an exact dict, each name looked up in `names` and handed to
// `take` with its position; a name outside them, a name given twice (which a
// dict cannot hold, but a subclass could) or a refused value stops the walk.
// `required` holds the bits of the names that must be there.
template <class Take>
bool read_members(PyObject* dict, std::span<const std::string_view> names, std::uint32_t required, Take&& take,
                  KnownKeys* known = nullptr) {
  if (!PyDict_CheckExact(dict)) return false;
  if (names.size() > std::size(KnownKeys{}.keys)) known = nullptr;
  std::uint32_t given = 0;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::size_t i = 0;
    if (known != nullptr) {
      while (i < names.size() && known->keys[i] != key) ++i;
    } else {
      i = names.size();
    }
    if (i == names.size()) {
      const auto name = plain_view(key);
      if (!name) return false;
      i = 0;
      while (i < names.size() && names[i] != *name) ++i;
      if (i == names.size()) return false;
      if (known != nullptr) known->keys[i] = key;
    }
    const std::uint32_t bit = std::uint32_t{1} << i;
    if ((given & bit) != 0 || !take(i, value)) return false;
    given |= bit;
  }
  return (given & required) == required;
}

// An exact list or tuple as its items: borrowed, valid while it lives.
struct Items {
  PyObject* sequence = nullptr;
  Py_ssize_t size = 0;
  bool tuple = false;
  PyObject* operator[](Py_ssize_t i) const {
    return tuple ? PyTuple_GetItem(sequence, i) : PyList_GetItem(sequence, i);
  }
};

std::optional<Items> plain_items(PyObject* obj) {
  if (PyList_CheckExact(obj)) return Items{obj, PyList_Size(obj), false};
  if (PyTuple_CheckExact(obj)) return Items{obj, PyTuple_Size(obj), true};
  return std::nullopt;
}

// A node's fields in their declared order, the order of its array form.
constexpr std::string_view kNodeFields[] = {"node_id", "properties", "binding", "object_type"};
// An edge's, the same.
constexpr std::string_view kEdgeFields[] = {"src", "edge_type", "dst", "weight", "properties"};

bool node_field(GraphBulkNode& node, std::size_t field, PyObject* value) {
  switch (field) {
    case 0: return plain_text(value, node.node_id);
    case 3: return plain_optional_text(value, node.object_type);
    default: return value == Py_None;  // properties and binding only when absent
  }
}

bool edge_field(GraphBulkEdge& edge, std::size_t field, PyObject* value) {
  switch (field) {
    case 0: return plain_text(value, edge.src);
    case 1: return plain_text(value, edge.edge_type);
    case 2: return plain_text(value, edge.dst);
    case 3: return plain_weight(value, edge.weight);
    default: return value == Py_None;  // properties only when absent
  }
}

// One record as an object or as an array of its values in declared order,
// the required ones (the first `required`) present and the optional ones
// trailing or left off.
template <class Record, class Field>
bool read_record(PyObject* obj, std::span<const std::string_view> names, std::size_t required, Record& out,
                 Field field, KnownKeys& known) {
  if (const auto items = plain_items(obj)) {
    if (items->size < static_cast<Py_ssize_t>(required) || items->size > static_cast<Py_ssize_t>(names.size())) {
      return false;
    }
    for (Py_ssize_t i = 0; i < items->size; ++i) {
      if (!field(out, static_cast<std::size_t>(i), (*items)[i])) return false;
    }
    return true;
  }
  return read_members(
      obj, names, (std::uint32_t{1} << required) - 1,
      [&](std::size_t i, PyObject* value) { return field(out, i, value); }, &known);
}

template <class Record, class Field>
bool read_records(PyObject* obj, std::span<const std::string_view> names, std::size_t required,
                  std::vector<Record>& out, Field field) {
  const auto items = plain_items(obj);
  if (!items) return false;
  out.reserve(static_cast<std::size_t>(items->size));
  KnownKeys known;
  for (Py_ssize_t i = 0; i < items->size; ++i) {
    if (!read_record((*items)[i], names, required, out.emplace_back(), field, known)) return false;
  }
  return true;
}

constexpr std::string_view kCommandFields[] = {"type", "branch", "space", "graph", "nodes", "edges", "chunk_size"};

}  // namespace

std::optional<executor::Command> read_graph_bulk_objects(PyObject* command) {
  auto body = std::make_unique<executor::cmd::GraphBulkInsert>();
  const std::string_view tag = executor::command_tag(executor::CommandKind::GraphBulkInsert);
  const bool plain = read_members(
      command, kCommandFields, 0b1001, [&](std::size_t field, PyObject* value) {
        switch (field) {
          case 0: return plain_view(value) == tag;
          case 1: return plain_optional_text(value, body->branch);
          case 2: return plain_optional_text(value, body->space);
          case 3: return plain_text(value, body->graph);
          case 4: return read_records(value, kNodeFields, 1, body->nodes, &node_field);
          case 5: return read_records(value, kEdgeFields, 3, body->edges, &edge_field);
          default: {
            if (value == Py_None) return true;
            if (!PyLong_CheckExact(value)) return false;
            const unsigned long long size = PyLong_AsUnsignedLongLong(value);
            if (PyErr_Occurred() != nullptr) {  // negative, or beyond 64 bits
              PyErr_Clear();
              return false;
            }
            body->chunk_size = static_cast<std::uint64_t>(size);
            return true;
          }
        }
      });
  if (!plain) return std::nullopt;
  return executor::Command{executor::CommandKind::GraphBulkInsert, std::move(body)};
}

namespace {

// A buffer-protocol format naming one native-endian float type (`letter`:
// 'f' float32, 'd' float64), with or without its byte-order prefix ('<' is
// native here).
static_assert(std::endian::native == std::endian::little);
bool float_format(const char* format, char letter) {
  if (format == nullptr) return false;
  if (*format == '@' || *format == '=' || *format == '<') ++format;
  return format[0] == letter && format[1] == '\0';
}

// A one-dimensional buffer of float32 or float64 (a numpy array, a row of a
// matrix, a memoryview), each value widened to a double exactly as the text
// of its Python float would be read. A buffer of anything else, or holding a
// value without a JSON form (NaN, an infinity), is not plain.
bool buffer_numbers(PyObject* obj, std::vector<double>& out) {
  if (PyObject_CheckBuffer(obj) == 0) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  struct Release {
    Py_buffer* view;
    ~Release() { PyBuffer_Release(view); }
  } release{&view};
  const bool single = float_format(view.format, 'f') && view.itemsize == 4;
  const bool twice = float_format(view.format, 'd') && view.itemsize == 8;
  if (view.ndim != 1 || (!single && !twice)) return false;
  const Py_ssize_t count = view.shape[0];
  const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
  const auto* base = static_cast<const char*>(view.buf);
  out.resize(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    double value = 0;
    if (single) {
      float narrow = 0;
      std::memcpy(&narrow, base + i * stride, sizeof narrow);
      value = narrow;
    } else {
      std::memcpy(&value, base + i * stride, sizeof value);
    }
    if (!std::isfinite(value)) return false;
    out[static_cast<std::size_t>(i)] = value;
  }
  return true;
}

// An embedding as a list or tuple of numbers (each taken as a weight is) or
// as a float buffer.
bool plain_vector(PyObject* obj, std::vector<double>& out) {
  if (const auto items = plain_items(obj)) {
    out.reserve(static_cast<std::size_t>(items->size));
    for (Py_ssize_t i = 0; i < items->size; ++i) {
      std::optional<double> value;
      if (!plain_weight((*items)[i], value) || !value) return false;
      out.push_back(*value);
    }
    return true;
  }
  return buffer_numbers(obj, out);
}

// Metadata nested deeper than this goes as text (the reader's own limit on
// a command is far above it, so both take what this takes).
constexpr int kPlainJsonDepth = 32;

// A JSON value as the reader builds it from the text json.dumps writes for
// `obj`: None, bool, str, an int within 64 bits (unsigned when not
// negative, as the reader takes a literal without sign), a finite float,
// and exact lists, tuples and dicts of str keys holding such values. Any
// other object is not plain.
bool plain_json(PyObject* obj, json::Value& out, int depth) {
  if (obj == Py_None) {
    out = json::Value(nullptr);
    return true;
  }
  if (PyBool_Check(obj)) {
    out = json::Value(obj == Py_True);
    return true;
  }
  if (PyLong_Check(obj)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0 && !(value == -1 && PyErr_Occurred() != nullptr)) {
      out = value < 0 ? json::Value(static_cast<std::int64_t>(value)) : json::Value(static_cast<std::uint64_t>(value));
      return true;
    }
    PyErr_Clear();
    if (overflow < 0) return false;
    const unsigned long long wide = PyLong_AsUnsignedLongLong(obj);
    if (PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      return false;
    }
    out = json::Value(static_cast<std::uint64_t>(wide));
    return true;
  }
  if (PyFloat_Check(obj)) {
    const double value = PyFloat_AsDouble(obj);
    if (!std::isfinite(value)) return false;
    out = json::Value(value);
    return true;
  }
  if (const auto text = plain_view(obj)) {
    out = json::Value(*text);
    return true;
  }
  if (depth >= kPlainJsonDepth) return false;
  if (const auto items = plain_items(obj)) {
    json::Array array(static_cast<std::size_t>(items->size));
    for (Py_ssize_t i = 0; i < items->size; ++i) {
      if (!plain_json((*items)[i], array[static_cast<std::size_t>(i)], depth + 1)) return false;
    }
    out = json::Value(std::move(array));
    return true;
  }
  if (!PyDict_CheckExact(obj)) return false;
  json::Object members;
  members.reserve(static_cast<std::size_t>(PyDict_Size(obj)));
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    // json.dumps writes keys of other types as texts of its own choosing.
    if (!PyUnicode_Check(key)) return false;
    const auto name = plain_view(key);
    if (!name) return false;
    json::Member& member = members.emplace_back(std::string(*name), json::Value());
    if (!plain_json(value, member.second, depth + 1)) return false;
  }
  out = json::Value(std::move(members));
  return true;
}

constexpr std::string_view kVectorEntryFields[] = {"key", "vector", "metadata"};

bool read_vector_entry(PyObject* obj, executor::BatchVectorEntry& entry, KnownKeys& known) {
  return read_members(
      obj, kVectorEntryFields, 0b011,
      [&](std::size_t field, PyObject* value) {
        switch (field) {
          case 0: return plain_text(value, entry.key);
          case 1: return plain_vector(value, entry.vector);
          default: {
            // null, as in the text, leaves the metadata absent; objects are
            // ordered by key as the reader orders them.
            if (value == Py_None) return true;
            if (!plain_json(value, entry.metadata.emplace(), 0)) return false;
            json::normalize_dynamic(*entry.metadata);
            return true;
          }
        }
      },
      &known);
}

constexpr std::string_view kVectorBatchFields[] = {"type", "branch", "space", "collection", "entries"};

}  // namespace

std::optional<executor::Command> read_vector_batch_objects(PyObject* command) {
  auto body = std::make_unique<executor::cmd::VectorBatchUpsert>();
  const std::string_view tag = executor::command_tag(executor::CommandKind::VectorBatchUpsert);
  const bool plain = read_members(command, kVectorBatchFields, 0b11001, [&](std::size_t field, PyObject* value) {
    switch (field) {
      case 0: return plain_view(value) == tag;
      case 1: return plain_optional_text(value, body->branch);
      case 2: return plain_optional_text(value, body->space);
      case 3: return plain_text(value, body->collection);
      default: {
        const auto items = plain_items(value);
        if (!items) return false;
        body->entries.reserve(static_cast<std::size_t>(items->size));
        KnownKeys known;
        for (Py_ssize_t i = 0; i < items->size; ++i) {
          if (!read_vector_entry((*items)[i], body->entries.emplace_back(), known)) return false;
        }
        return true;
      }
    }
  });
  if (!plain) return std::nullopt;
  return executor::Command{executor::CommandKind::VectorBatchUpsert, std::move(body)};
}

}  // namespace velmor::python
