/*
 * Turns one tagged JSON value into a VectorScalar. read_vector_scalar chooses the object or array
 * form by the JSON type; both forms settle the kind first and then pass the content to
 * read_vector_scalar_value, which checks that it fits that kind. The first error found is returned
 * at once, so the order of the checks decides which message the client sees.
 */
#include "executor/command/readers/vector_scalar_reader.h"

namespace velmor::executor::readers {

namespace {

constexpr std::string_view kExpecting = "adjacently tagged enum VectorScalar";

enum class ScalarKey { Tag, Content, Other };

// The comparison is exact, so a key such as "Type" counts as Other and is skipped without an
// error.
ScalarKey classify(std::string_view key) {
  if (key == "type") return ScalarKey::Tag;
  if (key == "value") return ScalarKey::Content;
  return ScalarKey::Other;
}

ReadResult<VectorScalar> read_object_form(json::Object& members) {
  std::optional<VectorScalarKind> tag;
  // Points into members, which the loop must not add to or remove from. The pointer lets a value
  // that comes before its tag wait until the kind is known.
  json::Value* content = nullptr;
  std::optional<VectorScalar> result;
  for (auto& [key, value] : members) {
    const ScalarKey k = classify(key);
    if (k == ScalarKey::Other) continue;
    if (k == ScalarKey::Tag) {
      // Checked before the word is read, so a second tag is refused as a duplicate even if it
      // repeats the first or is not a known word.
      if (tag) return std::unexpected(duplicate_field("type"));
      auto t = read_enum<VectorScalarKind>(value);
      if (!t) return std::unexpected(std::move(t.error()));
      tag = *t;
    } else {
      // The test is on the pointer, not on the JSON value: {"value": null} already counts as
      // given.
      if (content) return std::unexpected(duplicate_field("value"));
      content = &value;
    }
    // Once both are known the content is read; any later tag or content is a repeat.
    if (tag && content && !result) {
      auto r = read_vector_scalar_value(*tag, *content);
      if (!r) return r;
      // Stored and not returned, so that the remaining members are still checked: {"type": "bool",
      // "value": true, "type": "bool"} is refused as a duplicate.
      result = std::move(*r);
    }
  }
  if (result) return std::move(*result);
  // Tested before the missing value, so an empty object is reported as lacking "type".
  if (!tag) return std::unexpected(missing_field("type"));
  if (*tag == VectorScalarKind::Null) return VectorScalar{};
  return std::unexpected(missing_field("value"));
}

// Needs exactly two elements. Even ["null"] is refused with length 1, although the object form
// accepts a null scalar without its value.
ReadResult<VectorScalar> read_array_form(json::Array& elements) {
  if (elements.empty()) return std::unexpected(invalid_length(0, kExpecting));
  auto tag = read_variant_tag<VectorScalarKind>(elements[0]);
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (elements.size() == 1) return std::unexpected(invalid_length(1, kExpecting));
  auto r = read_vector_scalar_value(*tag, elements[1]);
  if (!r) return r;
  // Comes after the content is read, so ["bool", "x", 1] is refused for its content and not for
  // its length of 3.
  if (elements.size() > 2) return std::unexpected(invalid_length(elements.size(), elements_in_sequence(2)));
  return r;
}

}  // namespace

ReadResult<VectorScalar> read_vector_scalar_value(VectorScalarKind kind, json::Value& content) {
  switch (kind) {
    case VectorScalarKind::Null:
      if (!content.is_null()) return std::unexpected(invalid_type(content, "unit variant VectorScalar::Null"));
      return VectorScalar{};
    case VectorScalarKind::Bool: {
      auto b = read_bool(content);
      if (!b) return std::unexpected(std::move(b.error()));
      VectorScalar out;
      // The alternative is chosen by index, so the order inside VectorScalar matters: 1 is the
      // boolean, 2 the double, 3 the text. A default-constructed scalar stands for null.
      out.value.emplace<1>(*b);
      return out;
    }
    case VectorScalarKind::Number: {
      auto n = read_f64(content);
      if (!n) return std::unexpected(std::move(n.error()));
      VectorScalar out;
      out.value.emplace<2>(*n);
      // A double cannot hold all large integers: 9007199254740993, which is 2^53 + 1, would become
      // 9007199254740992. In such a case the original JSON number is kept beside the rounded one.
      if (!json::number_is_exact_double(content)) out.exact_integer = content;
      return out;
    }
    case VectorScalarKind::String: {
      auto s = read_text(content);
      if (!s) return std::unexpected(std::move(s.error()));
      VectorScalar out;
      out.value.emplace<3>(std::move(*s));
      return out;
    }
  }
  // Reached when kind holds none of the four enumerators, since the switch has no default.
  return std::unexpected(invalid_type(content, kExpecting));
}

// A bare scalar such as 5, "x" or null is refused here; the tag is always needed.
ReadResult<VectorScalar> read_vector_scalar(json::Value& v) {
  if (v.is_object()) return read_object_form(v.as_object());
  if (v.is_array()) return read_array_form(v.as_array());
  return std::unexpected(invalid_type(v, kExpecting));
}

}  // namespace velmor::executor::readers
