#pragma once
// The shape of a point read that may find nothing: "found", then "value"
// (null when nothing was found).

#include <optional>
#include <string>
#include <utility>

#include "executor/output/payload_writer.h"

namespace velmor::executor {

template <class T>
struct Lookup {
  bool found = false;
  std::optional<T> value{};

  static Lookup hit(T value) { return Lookup{true, std::move(value)}; }
  static Lookup miss() { return Lookup{false, std::nullopt}; }

  WriterResult write(std::string& out) const {
    return RecordFields(out).field("found", found).field("value", value).finish();
  }
};

}  // namespace velmor::executor
