/*
 * Fills a record from buffered JSON by following its RecordSpec, so that one routine serves every
 * command and nested record. read_fields checks the table size, then hands an object to
 * read_object_form and an array to read_array_form. Both call the field's own reader through a
 * type-erased record pointer and return its message unchanged. Only the object form needs a set of
 * given fields, since array positions cannot repeat.
 */
#include "executor/command/readers/record_reader.h"

#include <string>
#include <vector>

#include "core/panic.h"

namespace velmor::executor::readers {

namespace {

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

// The empty-alias test matters: without it, an empty key would match the first field that has no
// alias.
std::size_t match_field(std::span<const FieldDef> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key || (!fields[i].alias.empty() && fields[i].alias == key)) return i;
  }
  return kNoField;
}

std::string unknown_field_of(std::span<const FieldDef> fields, std::string_view key) {
  std::vector<std::string_view> names;
  names.reserve(fields.size() + 1);
  for (const FieldDef& f : fields) {
    names.push_back(f.name);
    if (!f.alias.empty()) names.push_back(f.alias);
  }
  return unknown_field(key, names);
}

ReadStatus read_object_form(const RecordSpec& spec, json::Object& members, void* record) {
  // Bit i stands for fields[i], whichever of its two keys was used, so a name and its alias
  // together count as a duplicate. The third field, for example, has i = 2 and bit 4.
  std::uint64_t given = 0;
  for (auto& [key, value] : members) {
    const std::size_t i = match_field(spec.fields, key);
    if (i == kNoField) {
      if (spec.unknown_keys == UnknownKeys::Skip) continue;
      return std::unexpected(unknown_field_of(spec.fields, key));
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    // A field given as null counts as given.
    if (given & bit) return std::unexpected(duplicate_field(spec.fields[i].name));
    given |= bit;
    if (auto status = spec.fields[i].read(record, value); !status) return status;
  }
  // Runs in table order, so the message names the earliest missing field regardless of the text
  // order of the keys.
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].presence == Presence::Required && !(given & (std::uint64_t{1} << i))) {
      return std::unexpected(missing_field(spec.fields[i].name));
    }
  }
  return {};
}

ReadStatus read_array_form(const RecordSpec& spec, json::Array& elements, void* record) {
  const std::size_t count = spec.fields.size();
  // Goes on past the last element because a later field may still be required. With fields branch
  // (Optional), space (Required) and force (Defaulted), one element is refused at position 1,
  // while two pass and leave force at the record's default.
  for (std::size_t i = 0; i < count; ++i) {
    const FieldDef& f = spec.fields[i];
    if (i < elements.size()) {
      if (auto status = f.read(record, elements[i]); !status) return status;
      continue;
    }
    // The position of the first field the array cannot leave out, however
    // many elements were given.
    if (f.presence == Presence::Required || f.presence == Presence::OptionalPositional) {
      return std::unexpected(invalid_length(i, with_elements(spec.kind_prefix, spec.name, count)));
    }
  }
  if (elements.size() > count) {
    return std::unexpected(invalid_length(elements.size(), elements_in_sequence(count)));
  }
  return {};
}

}  // namespace

ReadStatus read_fields(const RecordSpec& spec, json::Value& content, void* record) {
  // Must come before the object form: shifting a 64-bit word by 64 or more is undefined.
  if (spec.fields.size() > kMaxRecordFields) {
    panic("record " + std::string(spec.name) + " declares more fields than a reader can track");
  }
  if (content.is_object()) return read_object_form(spec, content.as_object(), record);
  if (content.is_array()) return read_array_form(spec, content.as_array(), record);
  std::string expected(spec.kind_prefix);
  expected += spec.name;
  return std::unexpected(invalid_type(content, expected));
}

}  // namespace velmor::executor::readers
