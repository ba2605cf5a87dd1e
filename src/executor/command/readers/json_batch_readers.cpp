// Readers of the JSON-document batch commands and of their entry records.

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/readers/json_readers.h"
#include "executor/command/readers/nested_records.h"
#include "executor/command/records/json_commands.h"

namespace velmor::executor::readers {

namespace {

// The three entry types are unrelated structs, so the shared key and path descriptors are
// templates over the entry type; a type used here must have a member of that name that read_text
// can fill.
template <class E>
constexpr FieldDef entry_key() {
  return field<&E::key, &read_text>("key", Presence::Required);
}
template <class E>
constexpr FieldDef entry_path() {
  return field<&E::path, &read_text>("path", Presence::Required);
}

// The order is part of the input format, since an entry may also come as an array: ["k", "p", 5]
// gives key "k", path "p" and value 5. Moving a line changes how such arrays are read.
constexpr FieldDef kBatchJsonEntryFields[] = {
    entry_key<BatchJsonEntry>(),
    entry_path<BatchJsonEntry>(),
    field<&BatchJsonEntry::value, &read_json_value>("value", Presence::Required),
};
constexpr FieldDef kBatchJsonGetEntryFields[] = {entry_key<BatchJsonGetEntry>(), entry_path<BatchJsonGetEntry>()};
constexpr FieldDef kBatchJsonDeleteEntryFields[] = {entry_key<BatchJsonDeleteEntry>(),
                                                    entry_path<BatchJsonDeleteEntry>()};

// The record name is a plain string that nothing ties to the struct, so renaming the type means
// changing it here by hand.
constexpr RecordSpec kBatchJsonEntrySpec = nested_spec("BatchJsonEntry", kBatchJsonEntryFields, UnknownKeys::Skip);
constexpr RecordSpec kBatchJsonGetEntrySpec =
    nested_spec("BatchJsonGetEntry", kBatchJsonGetEntryFields, UnknownKeys::Skip);
constexpr RecordSpec kBatchJsonDeleteEntrySpec =
    nested_spec("BatchJsonDeleteEntry", kBatchJsonDeleteEntryFields, UnknownKeys::Skip);

// This command takes bare document keys, so its list holds texts and not entry records.
constexpr FieldDef kJsonBatchExistsFields[] = {
    branch_field<cmd::JsonBatchExists>(),
    space_field<cmd::JsonBatchExists>(),
    field<&cmd::JsonBatchExists::keys, text_list>("keys", Presence::Required),
};

// Taking the address of read_batch_json_entry needs just its declaration from the header; the
// definition stands further down, after the specs it uses.
constexpr FieldDef kJsonBatchSetFields[] = {
    branch_field<cmd::JsonBatchSet>(),
    space_field<cmd::JsonBatchSet>(),
    field<&cmd::JsonBatchSet::entries, &read_list<&read_batch_json_entry>>("entries", Presence::Required),
};

// The as-of fields belong to the command and apply to the whole batch: an entry carries a key and
// a path but no point in time of its own. They stand last, behind the required entries, so an
// array can reach them only by giving the entries first.
constexpr FieldDef kJsonBatchGetFields[] = {
    branch_field<cmd::JsonBatchGet>(),
    space_field<cmd::JsonBatchGet>(),
    field<&cmd::JsonBatchGet::entries, &read_list<&read_batch_json_get_entry>>("entries", Presence::Required),
    as_of_field<cmd::JsonBatchGet>(),
    as_of_time_field<cmd::JsonBatchGet>(),
};

constexpr FieldDef kJsonBatchDeleteFields[] = {
    branch_field<cmd::JsonBatchDelete>(),
    space_field<cmd::JsonBatchDelete>(),
    field<&cmd::JsonBatchDelete::entries, &read_list<&read_batch_json_delete_entry>>("entries",
                                                                                      Presence::Required),
};

}  // namespace

// Serves as the element reader of the entries list above, so it is called once for each element.
ReadResult<BatchJsonEntry> read_batch_json_entry(json::Value& v) {
  return read_record<BatchJsonEntry>(kBatchJsonEntrySpec, v);
}

ReadResult<BatchJsonGetEntry> read_batch_json_get_entry(json::Value& v) {
  return read_record<BatchJsonGetEntry>(kBatchJsonGetEntrySpec, v);
}

ReadResult<BatchJsonDeleteEntry> read_batch_json_delete_entry(json::Value& v) {
  return read_record<BatchJsonDeleteEntry>(kBatchJsonDeleteEntrySpec, v);
}

VELMOR_COMMAND_READER(json_batch_exists, JsonBatchExists, kJsonBatchExistsFields)
VELMOR_COMMAND_READER(json_batch_set, JsonBatchSet, kJsonBatchSetFields)
VELMOR_COMMAND_READER(json_batch_get, JsonBatchGet, kJsonBatchGetFields)
VELMOR_COMMAND_READER(json_batch_delete, JsonBatchDelete, kJsonBatchDeleteFields)

NestedRecords json_batch_nested_records() {
  // NestedRecords is a span and owns nothing, so the array is static to outlive the call. A new
  // entry spec in this file has to be added here as well to be part of the returned list.
  static constexpr const RecordSpec* kRecords[] = {&kBatchJsonEntrySpec, &kBatchJsonGetEntrySpec, &kBatchJsonDeleteEntrySpec};
  return kRecords;
}

}  // namespace velmor::executor::readers
