#pragma once
// Members that are left out of a record entirely when they have no value (as
// opposed to the members written as null).

#include <optional>
#include <string_view>
#include <vector>

#include "executor/output/payload_writer.h"

namespace velmor::executor {

// Writes `key` with the value only when one is present.
template <class T>
RecordFields& field_if_present(RecordFields& fields, std::string_view key, const std::optional<T>& value) {
  if (value) fields.field(key, *value);
  return fields;
}

// Writes `key` with the list only when it holds at least one element.
template <class T>
RecordFields& field_if_not_empty(RecordFields& fields, std::string_view key, const std::vector<T>& values) {
  if (!values.empty()) fields.field(key, values);
  return fields;
}

}  // namespace velmor::executor
