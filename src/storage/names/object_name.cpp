/*
 * Checks and holds the text of object names and listing prefixes. Both classes have private text
 * constructors, so new text enters through factories that run validate_object_name_text first:
 * names with both switches on, prefixes with both off. from_text hands the violation back to the
 * caller, while from_trusted panics on it.
 */
#include "storage/names/object_name.h"

#include <array>

#include "core/panic.h"
#include "storage/base/debug_writer.h"

namespace velmor::storage {
namespace {

// Names are checked every time one is built or parsed (each table of a
// manifest, on every staging), so the byte test is one table load.
constexpr std::array<bool, 256> kNameBytes = [] {
  // Filled at compile time, with an entry for each value of an unsigned char, so no index is out
  // of range. "/" counts as a name byte because its position is judged separately, component by
  // component.
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '/' || c == '_';
  }
  return t;
}();

bool is_name_byte(unsigned char c) { return kNameBytes[c]; }

}  // namespace

std::optional<ObjectNameViolation> validate_object_name_text(std::string_view text, bool refuse_empty,
                                                             bool refuse_trailing_slash) {
  if (text.empty()) {
    if (refuse_empty) return ObjectNameViolation::empty();
    return std::nullopt;
  }
  if (text.size() > kMaxObjectNameBytes) return ObjectNameViolation::too_long(text.size(), kMaxObjectNameBytes);
  if (text.front() == '/') return ObjectNameViolation::absolute();
  if (refuse_trailing_slash && text.back() == '/') return ObjectNameViolation::trailing_slash();
  for (char ch : text) {
    // Where char is signed, a byte such as 0xE9 would be negative and index before the table; the
    // cast makes it 233.
    const auto c = static_cast<unsigned char>(ch);
    if (!is_name_byte(c)) return ObjectNameViolation::invalid_byte(c);
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view component = text.substr(start, last ? std::string_view::npos : slash - start);
    // Only whole components count, so "a..b" and "..." are accepted.
    if (component == "." || component == "..") return ObjectNameViolation::traversal_component();
    if (component.empty()) {
      // A prefix may end with "/": its empty last component is accepted.
      const bool prefix_tail = last && !refuse_trailing_slash;
      if (!prefix_tail) return ObjectNameViolation::empty_component();
    }
    if (last) break;
    // After a trailing "/" in a prefix, `start` equals text.size(). substr allows that position
    // and gives an empty view, which ends the loop as the accepted tail.
    start = slash + 1;
  }
  return std::nullopt;
}

std::expected<ObjectName, ObjectNameViolation> ObjectName::from_text(std::string text) {
  // The text is moved only after the check, so the validator sees it intact.
  if (auto violation = validate_object_name_text(text, true, true)) return std::unexpected(*violation);
  return ObjectName(std::move(text));
}

ObjectName ObjectName::from_trusted(std::string text) {
  if (auto violation = validate_object_name_text(text, true, true)) {
    velmor::panic("object name built by storage breaks the naming rules: " + violation->message());
  }
  return ObjectName(std::move(text));
}

std::string ObjectName::debug_string() const {
  std::string out = "ObjectName(";
  append_quoted_debug(out, text_);
  out += ')';
  return out;
}

std::expected<ObjectPrefix, ObjectNameViolation> ObjectPrefix::from_text(std::string text) {
  if (auto violation = validate_object_name_text(text, false, false)) return std::unexpected(*violation);
  return ObjectPrefix(std::move(text));
}

ObjectPrefix ObjectPrefix::from_trusted(std::string text) {
  // An empty prefix passes, unlike an empty name, and so does one without a final "/".
  if (auto violation = validate_object_name_text(text, false, false)) {
    velmor::panic("object prefix built by storage breaks the naming rules: " + violation->message());
  }
  return ObjectPrefix(std::move(text));
}

std::string ObjectPrefix::debug_string() const {
  std::string out = "ObjectPrefix(";
  append_quoted_debug(out, text_);
  out += ')';
  return out;
}

void append_debug(std::string& out, const ObjectName& name) { out += name.debug_string(); }
void append_debug(std::string& out, const ObjectPrefix& prefix) { out += prefix.debug_string(); }

}  // namespace velmor::storage
