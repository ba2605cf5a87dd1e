/*
 * Writes the outcome of one write as a JSON object with a fixed member order, through a text
 * cursor whose room is a compile-time bound. The two static asserts tie the name table to that
 * bound and to copying names unescaped.
 */
#include "executor/output/write_effect.h"

#include <algorithm>
#include <array>

namespace velmor::executor {

namespace {

// Indexed by the enumerator's value, so the order must follow WriteEffectKind: NotFound is 4 and
// gives "not_found".
constexpr std::array<std::string_view, 5> kNames = {"created", "updated", "deleted", "unchanged", "not_found"};

constexpr std::size_t longest_name() {
  std::size_t longest = 0;
  for (std::string_view name : kNames) longest = std::max(longest, name.size());
  return longest;
}

// The names are identifiers: they are copied into the text without escaping.
constexpr bool names_are_plain() {
  for (std::string_view name : kNames) {
    for (const char c : name) {
      if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    }
  }
  return true;
}
static_assert(names_are_plain());
// A longer name would break the bound kLongestText, which is the room write asks for.
static_assert(longest_name() <= WriteEffect::kLongestName);

}  // namespace

std::string_view wire_name(WriteEffectKind value) { return kNames[static_cast<std::size_t>(value)]; }

void WriteEffect::write_to(json::TextCursor& text) const {
  text.literal(R"({"applied":)");
  text.boolean(applied);
  text.literal(R"(,"kind":")");
  text.raw(wire_name(kind));
  text.literal(R"(","matched":)");
  text.boolean(matched);
  text.literal(R"(,"affected_count":)");
  text.u64(affected_count);
  text.literal("}");
}

void WriteEffect::write(std::string& out) const {
  json::append_bounded(out, kLongestText, [&](json::TextCursor& text) { write_to(text); });
}

}  // namespace velmor::executor
