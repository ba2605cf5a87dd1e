#pragma once
// The table-driven reader of one record (a command's fields or a nested
// record such as a batch entry) from its buffered JSON form.
//
// A record is described once by a RecordSpec: its name for messages and its
// fields in declaration order, each with its key, presence class and value
// reader. read_fields then reads either form:
//  - object form: entries in text order; each key matched exactly to a field
//    (or refused / skipped when unknown), a field given twice refused, the
//    value read at once; afterwards the first required field not given is
//    reported as missing;
//  - array form: element i is field i; running out of elements before a
//    required (or positional) field is refused with that field's position,
//    surplus elements are refused after all fields were read.
// The first fault ends the reading; the record may then be partly filled and
// must be discarded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json/value.h"
#include "executor/command/command.h"
#include "executor/command/readers/command_variant_names.h"
#include "executor/command/readers/field_description.h"
#include "executor/command/readers/value_readers.h"

namespace velmor::executor::readers {

enum class Presence : std::uint8_t {
  Required,            // must be given: a missing key or element is refused
  Optional,            // may be left out; its reader turns null into absent
  Defaulted,           // may be left out, keeping the record's default; null goes to its reader
  OptionalPositional,  // as Optional in an object, but an array must reach it
};

enum class UnknownKeys : std::uint8_t {
  Refuse,  // "unknown field `K`, expected ..."
  Skip,    // the key is passed over together with its value
};

// Reads one value into one member of the record behind `record`.
using FieldReadFn = ReadStatus (*)(void* record, json::Value& value);
// A text describing the field for the command reference.
using FieldTextFn = std::string (*)();

struct FieldDef {
  std::string_view name;
  Presence presence;
  FieldReadFn read;
  // A second key for the same field; listed right after `name` in the
  // unknown-field message. The array form knows only the position.
  std::string_view alias{};
  // The value's type and the record's default, as the command reference
  // shows them.
  FieldTextFn type_text = nullptr;
  FieldTextFn default_text = nullptr;
};

struct RecordSpec {
  std::string_view kind_prefix;  // "struct variant Command::" or "struct "
  std::string_view name;         // "KvPut", "BatchKvEntry"
  std::span<const FieldDef> fields;
  UnknownKeys unknown_keys = UnknownKeys::Refuse;
};

// At most this many fields per record (the given-fields set is one word).
inline constexpr std::size_t kMaxRecordFields = 64;

// Reads `content` (an object or an array) into the record behind `record`,
// whose type must be the one the RecordSpec's field readers were built for.
ReadStatus read_fields(const RecordSpec& spec, json::Value& content, void* record);

namespace detail {

template <class M>
struct member_pointer;
template <class C, class T>
struct member_pointer<T C::*> {
  using owner = C;
  using type = T;
};

template <auto Member, auto Read>
ReadStatus assign_field(void* record, json::Value& value) {
  using Owner = typename member_pointer<decltype(Member)>::owner;
  auto r = Read(value);
  if (!r) return std::unexpected(std::move(r.error()));
  static_cast<Owner*>(record)->*Member = std::move(*r);
  return {};
}

}  // namespace detail

// One field: the member it fills and the reader of its value.
template <auto Member, auto Read>
constexpr FieldDef field(std::string_view name, Presence presence, std::string_view alias = {}) {
  using Member_t = typename detail::member_pointer<decltype(Member)>::type;
  static_assert(std::is_assignable_v<Member_t&, read_value_t<Read>>,
                "the reader's value does not fit the member");
  using Owner = typename detail::member_pointer<decltype(Member)>::owner;
  return FieldDef{name,
                  presence,
                  &detail::assign_field<Member, Read>,
                  alias,
                  &describe_type<Member_t>,
                  &describe_default<Member, Owner>};
}

// Readers of the field types most records share.
inline constexpr auto opt_text = &read_optional<&read_text>;
inline constexpr auto opt_u64 = &read_optional<&read_u64>;
inline constexpr auto opt_u32 = &read_optional<&read_u32>;
inline constexpr auto opt_bytes = &read_optional<&read_bytes_field>;
inline constexpr auto opt_f64 = &read_optional<&read_f64>;
inline constexpr auto opt_json = &read_optional<&read_json_value>;
inline constexpr auto text_list = &read_list<&read_text>;

// The scope and time-travel fields, read the same way wherever they occur.
template <class R>
constexpr FieldDef branch_field() {
  return field<&R::branch, opt_text>("branch", Presence::Optional);
}
template <class R>
constexpr FieldDef space_field() {
  return field<&R::space, opt_text>("space", Presence::Optional);
}
template <class R>
constexpr FieldDef as_of_field() {
  return field<&R::as_of, opt_u64>("as_of", Presence::Optional);
}
template <class R>
constexpr FieldDef as_of_time_field() {
  return field<&R::as_of_time, opt_u64>("as_of_time", Presence::Optional);
}

constexpr RecordSpec command_spec(CommandKind kind, std::span<const FieldDef> fields) {
  return RecordSpec{"struct variant Command::", command_variant_name(kind), fields, UnknownKeys::Refuse};
}

constexpr RecordSpec nested_spec(std::string_view name, std::span<const FieldDef> fields,
                                 UnknownKeys unknown_keys) {
  return RecordSpec{"struct ", name, fields, unknown_keys};
}

// A nested record read into a fresh value of R.
template <class R>
ReadResult<R> read_record(const RecordSpec& spec, json::Value& content) {
  R record{};
  if (auto status = read_fields(spec, content, &record); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return record;
}

using CommandReadResult = std::expected<Command, std::string>;

// A command of kind `kind`, whose record is R.
template <class R>
CommandReadResult read_command(CommandKind kind, const RecordSpec& spec, json::Value& content) {
  auto body = std::make_unique<R>();
  if (auto status = read_fields(spec, content, body.get()); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return Command{kind, std::move(body)};
}

// The fields of a command that takes none: it refuses every key and every
// element.
inline constexpr std::span<const FieldDef> kNoFields{};

}  // namespace velmor::executor::readers
