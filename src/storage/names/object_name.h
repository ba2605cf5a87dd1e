#pragma once
// ObjectName: a validated, database-relative, slash-separated storage object
// name (1 to 1024 bytes of [0-9A-Za-z._/-], no empty, "." or ".." component,
// no leading or trailing "/"). ObjectPrefix: a validated listing prefix
// (0 to 1024 bytes, the same rules, may end with "/"). Both are immutable
// once built and order as plain byte strings.

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/names/object_name_error.h"

namespace velmor::storage {

inline constexpr std::size_t kMaxObjectNameBytes = 1024;

// Checks `text` against the object-name rules and gives the first violation:
// empty (when refused), too long, leading "/", trailing "/" (names only), an
// invalid byte, then per component an empty or traversal component. In
// prefix mode (both switches off) an empty text and an empty last component
// are accepted.
std::optional<ObjectNameViolation> validate_object_name_text(std::string_view text, bool refuse_empty,
                                                             bool refuse_trailing_slash);

class ObjectName {
 public:
  // Validates `text` as a full name.
  static std::expected<ObjectName, ObjectNameViolation> from_text(std::string text);
  // For names built by code from components already checked; a text that
  // fails the rules is an internal defect (panic).
  static ObjectName from_trusted(std::string text);

  const std::string& text() const { return text_; }
  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }

  // ObjectName("...")
  std::string debug_string() const;

  auto operator<=>(const ObjectName&) const = default;
  bool operator==(const ObjectName&) const = default;

 private:
  explicit ObjectName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class ObjectPrefix {
 public:
  static std::expected<ObjectPrefix, ObjectNameViolation> from_text(std::string text);
  static ObjectPrefix from_trusted(std::string text);

  const std::string& text() const { return text_; }
  std::string_view view() const { return text_; }

  // ObjectPrefix("...")
  std::string debug_string() const;

  auto operator<=>(const ObjectPrefix&) const = default;
  bool operator==(const ObjectPrefix&) const = default;

 private:
  explicit ObjectPrefix(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

void append_debug(std::string& out, const ObjectName& name);
void append_debug(std::string& out, const ObjectPrefix& prefix);

}  // namespace velmor::storage

template <>
struct std::hash<velmor::storage::ObjectName> {
  std::size_t operator()(const velmor::storage::ObjectName& n) const noexcept {
    return std::hash<std::string>{}(n.text());
  }
};
