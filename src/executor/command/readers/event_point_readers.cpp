// Readers of the event append and point-read commands.

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/readers/event_readers.h"
#include "executor/command/readers/nested_records.h"
#include "executor/command/records/event_commands.h"

namespace velmor::executor::readers {

namespace {

// The payload must be given; null is the JSON null payload, not an absent one.
constexpr FieldDef kBatchEventEntryFields[] = {
    field<&BatchEventEntry::event_type, &read_text>("event_type", Presence::Required),
    field<&BatchEventEntry::payload, &read_json_value>("payload", Presence::Required),
};

// Unknown keys of an entry are dropped rather than refused, so {"event_type": "a", "payload": 1,
// "x": 2} reads the same as it would without "x". The table's order counts too, because the array
// form [event_type, payload] has no keys and is matched by position.
constexpr RecordSpec kBatchEventEntrySpec =
    nested_spec("BatchEventEntry", kBatchEventEntryFields, UnknownKeys::Skip);

// Each element of entries goes through read_batch_event_entry, so the object and array forms can
// be mixed within one list.
constexpr FieldDef kEventBatchAppendFields[] = {
    branch_field<cmd::EventBatchAppend>(),
    space_field<cmd::EventBatchAppend>(),
    field<&cmd::EventBatchAppend::entries, &read_list<&read_batch_event_entry>>("entries", Presence::Required),
};

constexpr FieldDef kEventAppendFields[] = {
    branch_field<cmd::EventAppend>(),
    space_field<cmd::EventAppend>(),
    field<&cmd::EventAppend::event_type, &read_text>("event_type", Presence::Required),
    field<&cmd::EventAppend::payload, &read_json_value>("payload", Presence::Required),
};

// Shared by the commands that address one event. R must have a sequence member that read_u64 can
// fill, since the entry is built from the pointer to that member.
template <class R>
constexpr FieldDef sequence_field() {
  return field<&R::sequence, &read_u64>("sequence", Presence::Required);
}

constexpr FieldDef kEventGetFields[] = {
    branch_field<cmd::EventGet>(), space_field<cmd::EventGet>(),   sequence_field<cmd::EventGet>(),
    as_of_field<cmd::EventGet>(),  as_of_time_field<cmd::EventGet>(),
};

// Unlike event_get and event_count, this table has no as_of or as_of_time entry.
constexpr FieldDef kEventExistsFields[] = {
    branch_field<cmd::EventExists>(),
    space_field<cmd::EventExists>(),
    sequence_field<cmd::EventExists>(),
};

constexpr FieldDef kEventCountFields[] = {
    branch_field<cmd::EventCount>(),
    space_field<cmd::EventCount>(),
    as_of_field<cmd::EventCount>(),
    as_of_time_field<cmd::EventCount>(),
};

}  // namespace

// Defined outside the unnamed namespace because event_readers.h declares it, and that declaration
// is what lets the entries field above name it before this definition.
ReadResult<BatchEventEntry> read_batch_event_entry(json::Value& v) {
  return read_record<BatchEventEntry>(kBatchEventEntrySpec, v);
}

VELMOR_COMMAND_READER(event_batch_append, EventBatchAppend, kEventBatchAppendFields)
VELMOR_COMMAND_READER(event_append, EventAppend, kEventAppendFields)
VELMOR_COMMAND_READER(event_get, EventGet, kEventGetFields)
VELMOR_COMMAND_READER(event_exists, EventExists, kEventExistsFields)
VELMOR_COMMAND_READER(event_count, EventCount, kEventCountFields)

NestedRecords event_nested_records() {
  // The pointer list is static so that it outlives the call. It points at the spec the reader
  // itself uses, so a change to the entry's fields shows up in both places.
  static constexpr const RecordSpec* kRecords[] = {&kBatchEventEntrySpec};
  return kRecords;
}

}  // namespace velmor::executor::readers
