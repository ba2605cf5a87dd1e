#pragma once
// Reader of a VectorScalar, the metadata value of a vector filter condition.
// Object form {"type": T, "value": V} (other keys skipped, the value may come
// before the tag); array form [T, V]. Null alone may leave out its value in
// the object form.

#include "core/json/value.h"
#include "executor/command/readers/value_readers.h"
#include "executor/command/records/vector_scalar.h"

namespace velmor::executor::readers {

ReadResult<VectorScalar> read_vector_scalar(json::Value& v);

// The content of one variant: null for Null, a boolean, any number, a text.
ReadResult<VectorScalar> read_vector_scalar_value(VectorScalarKind kind, json::Value& content);

}  // namespace velmor::executor::readers
