#pragma once
// Builds the debug forms of error variants and the values they hold:
// `Name { field: value, ... }`, `Name(value)` for tuple variants and `Name`
// for unit variants. Texts are quoted and escaped, numbers decimal, optional
// values `Some(...)`/`None`, sequences in brackets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/branch_id.h"
#include "storage/base/static_text.h"
#include "storage/base/storage_error.h"
#include "storage/ids/commit_version.h"
#include "storage/ids/database_id.h"
#include "storage/ids/storage_space_id.h"
#include "storage/ids/timestamp.h"

namespace velmor::storage {

// Appends `text` quoted, with quotes, backslashes and control bytes escaped.
void append_quoted_debug(std::string& out, std::string_view text);

// Debug forms of the leaf values. Enumerations provide their own
// `debug_name(E)` found by argument-dependent lookup.
void append_debug(std::string& out, std::string_view text);
void append_debug(std::string& out, const std::string& text);
void append_debug(std::string& out, StaticText text);
void append_debug(std::string& out, std::uint64_t value);
void append_debug(std::string& out, std::uint32_t value);
void append_debug(std::string& out, std::uint8_t value);
void append_debug(std::string& out, bool value);
void append_debug(std::string& out, const BranchId& id);
void append_debug(std::string& out, CommitVersion v);
void append_debug(std::string& out, Timestamp t);
void append_debug(std::string& out, StorageSpaceId s);
void append_debug(std::string& out, const DatabaseId& id);  // [b0, ..., b15]
void append_debug(std::string& out, const StorageError& error);
void append_debug(std::string& out, const SharedError& error);  // Some(...) / None

template <class E>
  requires std::is_enum_v<E>
void append_debug(std::string& out, E value) {
  out += debug_name(value);
}

template <class T>
void append_debug(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug(out, *value);
  out += ')';
}

template <class T>
void append_debug(std::string& out, const std::vector<T>& values) {
  out += '[';
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ", ";
    first = false;
    append_debug(out, v);
  }
  out += ']';
}

class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  ~DebugStruct() { finish(); }
  DebugStruct(const DebugStruct&) = delete;
  DebugStruct& operator=(const DebugStruct&) = delete;

  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    out_ += fields_ == 0 ? " { " : ", ";
    ++fields_;
    out_ += name;
    out_ += ": ";
    append_debug(out_, value);
    return *this;
  }

  void finish() {
    if (fields_ > 0 && !finished_) out_ += " }";
    finished_ = true;
  }

 private:
  std::string& out_;
  int fields_ = 0;
  bool finished_ = false;
};

// Name(value)
template <class T>
void append_debug_tuple(std::string& out, std::string_view name, const T& value) {
  out += name;
  out += '(';
  append_debug(out, value);
  out += ')';
}

}  // namespace velmor::storage
