#pragma once
// Helpers for the command reader tests: parse a JSON text into the buffered
// content a kind reader receives and run the reader of one kind on it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/reader.h"
#include "executor/command/readers/reader_table.h"

namespace velmor::executor::testing {

inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) {
    ADD_FAILURE() << "test JSON does not parse: " << text << ": " << v.error().message;
    return json::Value();
  }
  return std::move(*v);
}

// Reads `content` (the command without its tag: an object or an array text)
// as a command of `kind`.
inline std::expected<Command, std::string> read_content(CommandKind kind, std::string_view content) {
  return read_command_fields(kind, parse_json(content));
}

// The message of a refused read, or "<read>" when the reader accepted it.
inline std::string read_error(CommandKind kind, std::string_view content) {
  auto r = read_content(kind, content);
  if (r) return "<read>";
  return r.error();
}

// The record of an accepted read; fails the test when refused.
template <class R>
R read_ok(CommandKind kind, std::string_view content) {
  auto r = read_content(kind, content);
  if (!r) {
    ADD_FAILURE() << "refused: " << content << ": " << r.error();
    return R{};
  }
  EXPECT_EQ(r->kind, kind);
  return std::move(r->as<R>());
}

// A table row: a command's content and the message its reader must give.
struct RefusalCase {
  CommandKind kind;
  std::string_view content;
  std::string_view message;
};

inline void expect_refusals(std::initializer_list<RefusalCase> cases) {
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(read_error(c.kind, c.content), c.message)
        << "kind " << command_tag(c.kind) << ", content " << c.content;
  }
}

// Commands that must be accepted by their reader.
inline void expect_accepted(CommandKind kind, std::initializer_list<std::string_view> contents) {
  for (std::string_view content : contents) {
    EXPECT_EQ(read_error(kind, content), "<read>") << "kind " << command_tag(kind) << ", content " << content;
  }
}

}  // namespace velmor::executor::testing
