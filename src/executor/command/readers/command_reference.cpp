/*
 * Prints every command and the nested records as one JSON text, taken from the same field tables
 * the readers use. The command list is generated from command_kinds.def, while nested records come
 * from a hand-kept list of families. Commands and nested records share write_fields, so their
 * fields have the same form.
 */
#include "executor/command/readers/command_reference.h"

#include <array>
#include <cstddef>
#include <span>

#include "core/json/writer.h"
#include "executor/command/readers/command_variant_names.h"
#include "executor/command/readers/nested_records.h"
#include "executor/command/readers/record_reader.h"

namespace velmor::executor {

namespace readers {
// Declares one spec function per command kind; a kind in the list without a VELMOR_COMMAND_READER
// of the same tag fails at link time.
#define VELMOR_COMMAND(index, tag, camel) const RecordSpec& tag##_command_spec();
#include "executor/command/command_kinds.def"
#undef VELMOR_COMMAND
}  // namespace readers

namespace {

using readers::FieldDef;
using readers::Presence;
using readers::RecordSpec;

struct KindSpec {
  std::string_view tag;
  const RecordSpec& (*spec)();
};

// The list must give exactly kCommandKindCount rows: more do not compile, and fewer would leave
// null spec pointers that command_reference_json calls.
constexpr std::array<KindSpec, kCommandKindCount> kKindSpecs = {{
#define VELMOR_COMMAND(index, tag, camel) {#tag, &readers::tag##_command_spec},
#include "executor/command/command_kinds.def"
#undef VELMOR_COMMAND
}};

std::string_view presence_word(Presence presence) {
  switch (presence) {
    case Presence::Required:
      return "required";
    case Presence::Defaulted:
      return "defaulted";
    case Presence::Optional:
    case Presence::OptionalPositional:
      return "optional";
  }
  return "optional";
}

// Writes the members of one field object without its braces, which write_fields adds. All five
// members are written for every field, with null for a missing default or alias, so a consumer can
// rely on one shape.
void write_field(std::string& out, const FieldDef& field) {
  json::write_plain_member_key(out, "name", true);
  json::write_string(out, field.name);
  json::write_plain_member_key(out, "type", false);
  json::write_string(out, field.type_text != nullptr ? field.type_text() : std::string());
  json::write_plain_member_key(out, "presence", false);
  json::write_string(out, presence_word(field.presence));
  json::write_plain_member_key(out, "default", false);
  // A default text is asked for only when the field is Defaulted; an empty text is then written as
  // null, just like no default.
  const std::string default_text =
      field.presence == Presence::Defaulted && field.default_text != nullptr ? field.default_text() : std::string();
  if (!default_text.empty()) {
    json::write_string(out, default_text);
  } else {
    json::write_null(out);
  }
  json::write_plain_member_key(out, "alias", false);
  if (field.alias.empty()) {
    json::write_null(out);
  } else {
    json::write_string(out, field.alias);
  }
}

// "fields": [...] of one record.
void write_fields(std::string& out, std::span<const FieldDef> fields) {
  // Passed as not the first member, so the caller must already have written another member into
  // the open object.
  json::write_plain_member_key(out, "fields", false);
  out += '[';
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (f != 0) out += ',';
    out += '{';
    write_field(out, fields[f]);
    out += '}';
  }
  out += ']';
}

// A new family of nested records has to be added here by hand, or its records stay out of the
// reference.
constexpr readers::NestedRecords (*kNestedRecordFamilies[])() = {
    &readers::kv_batch_nested_records,    &readers::json_batch_nested_records,
    &readers::vector_nested_records,      &readers::event_nested_records,
    &readers::graph_binding_nested_records, &readers::graph_batch_nested_records,
    &readers::graph_bulk_nested_records,  &readers::graph_analytics_nested_records,
    &readers::inference_nested_records,
};

}  // namespace

std::string command_reference_json() {
  std::string out = "{";
  json::write_plain_member_key(out, "commands", true);
  out += '[';
  for (std::size_t i = 0; i < kKindSpecs.size(); ++i) {
    const RecordSpec& spec = kKindSpecs[i].spec();
    if (i != 0) out += ',';
    out += '{';
    json::write_plain_member_key(out, "type", true);
    json::write_string(out, kKindSpecs[i].tag);
    json::write_plain_member_key(out, "record", false);
    json::write_string(out, spec.name);
    write_fields(out, spec.fields);
    out += '}';
  }
  out += ']';
  json::write_plain_member_key(out, "records", false);
  out += '[';
  // Kept outside both loops because all families go into one flat array: families of 2, 0 and 1
  // records give three objects and two commas.
  bool first = true;
  for (const auto family : kNestedRecordFamilies) {
    for (const RecordSpec* spec : family()) {
      if (!first) out += ',';
      first = false;
      out += '{';
      json::write_plain_member_key(out, "record", true);
      json::write_string(out, spec->name);
      json::write_plain_member_key(out, "unknown_keys", false);
      // Anything other than Skip is reported as refused, and only nested records carry this
      // member; command objects do not state it.
      json::write_string(out, spec->unknown_keys == readers::UnknownKeys::Skip ? "skipped" : "refused");
      write_fields(out, spec->fields);
      out += '}';
    }
  }
  out += "]}";
  return out;
}

}  // namespace velmor::executor
