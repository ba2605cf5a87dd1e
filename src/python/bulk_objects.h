#pragma once
// graph_bulk_insert handed over as the Python command object a caller would
// otherwise serialise with json.dumps, read straight into its record.
//
// Only plain shapes are taken: exact dicts, lists and tuples; str for texts;
// None, finite floats and ints within 64 signed bits for weights;
// node and edge records with no properties or binding (a node's object type
// as a str or None), as objects or in their array form. The record is then
// the one the command reader builds from that object's JSON text, so the
// command is checked and answered as `execute` would answer it. Anything
// else gives nullopt and the caller sends the text, whose reader gives the
// same record or the exact error.

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000  // the build defines it too
#endif
#include <Python.h>

#include <optional>

#include "executor/command/command.h"

namespace velmor::python {

// Needs the interpreter lock; leaves no Python error set.
std::optional<executor::Command> read_graph_bulk_objects(PyObject* command);

// vector_batch_upsert handed over the same way, each embedding as a list or
// tuple of numbers or as a one-dimensional float32 or float64 buffer (a numpy
// array or a row of one), metadata of plain values (None, bool, str, ints
// within 64 bits, finite floats, exact lists, tuples and dicts of str keys):
// no float is written as text and read back, and the record is the one the
// text of the same command, as json.dumps writes it, reads into. Same
// interpreter lock and nullopt rule as above.
std::optional<executor::Command> read_vector_batch_objects(PyObject* command);

}  // namespace velmor::python
