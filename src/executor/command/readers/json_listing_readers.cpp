// Readers of the JSON-document listing, sampling and index commands. Unlike
// the kv listings, prefixes, cursors and start keys here are texts.

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/readers/json_readers.h"
#include "executor/command/records/json_commands.h"

namespace velmor::executor::readers {

namespace {

// Position matters in the array form: in [null, null, "a", null, 10] the "a" is the prefix, the
// second-last null leaves the cursor absent, and 10 is the limit. A field put in the middle would
// shift those behind it.
constexpr FieldDef kJsonListFields[] = {
    branch_field<cmd::JsonList>(),
    space_field<cmd::JsonList>(),
    field<&cmd::JsonList::prefix, opt_text>("prefix", Presence::Optional),
    field<&cmd::JsonList::cursor, opt_text>("cursor", Presence::Optional),
    field<&cmd::JsonList::limit, opt_u64>("limit", Presence::Optional),
    as_of_field<cmd::JsonList>(),
    as_of_time_field<cmd::JsonList>(),
};

// A scan takes a start key where the list takes a prefix and a cursor, and it has no as-of fields.
// In the array form the limit is therefore the fourth element here but the fifth in
// kJsonListFields.
constexpr FieldDef kJsonScanFields[] = {
    branch_field<cmd::JsonScan>(),
    space_field<cmd::JsonScan>(),
    field<&cmd::JsonScan::start, opt_text>("start", Presence::Optional),
    field<&cmd::JsonScan::limit, opt_u64>("limit", Presence::Optional),
};

// The prefix is optional, so a count without one is accepted by the reader.
constexpr FieldDef kJsonCountFields[] = {
    branch_field<cmd::JsonCount>(),
    space_field<cmd::JsonCount>(),
    field<&cmd::JsonCount::prefix, opt_text>("prefix", Presence::Optional),
    as_of_field<cmd::JsonCount>(),
    as_of_time_field<cmd::JsonCount>(),
};

// The size of the sample is named "count", not "limit" as in the list and scan commands.
constexpr FieldDef kJsonSampleFields[] = {
    branch_field<cmd::JsonSample>(),
    space_field<cmd::JsonSample>(),
    field<&cmd::JsonSample::prefix, opt_text>("prefix", Presence::Optional),
    field<&cmd::JsonSample::count, opt_u64>("count", Presence::Optional),
};

// branch and space stand before the required fields, so an array must give
// them (null for absent) to reach the name.
constexpr FieldDef kJsonCreateIndexFields[] = {
    branch_field<cmd::JsonCreateIndex>(),
    space_field<cmd::JsonCreateIndex>(),
    field<&cmd::JsonCreateIndex::name, &read_text>("name", Presence::Required),
    field<&cmd::JsonCreateIndex::field_path, &read_text>("field_path", Presence::Required),
    field<&cmd::JsonCreateIndex::index_type, &read_enum<JsonIndexType>>("index_type", Presence::Required),
};

// The index is addressed by its name alone; the field path and the index type are needed just when
// it is created.
constexpr FieldDef kJsonDropIndexFields[] = {
    branch_field<cmd::JsonDropIndex>(),
    space_field<cmd::JsonDropIndex>(),
    field<&cmd::JsonDropIndex::name, &read_text>("name", Presence::Required),
};

// Both fields may be absent, so an empty object is enough for this command.
constexpr FieldDef kJsonListIndexesFields[] = {
    branch_field<cmd::JsonListIndexes>(),
    space_field<cmd::JsonListIndexes>(),
};

}  // namespace

// The first argument gives the middle part of the function name: json_list defines
// read_json_list_command, which must match the declaration in json_readers.h.
VELMOR_COMMAND_READER(json_list, JsonList, kJsonListFields)
VELMOR_COMMAND_READER(json_scan, JsonScan, kJsonScanFields)
VELMOR_COMMAND_READER(json_count, JsonCount, kJsonCountFields)
VELMOR_COMMAND_READER(json_sample, JsonSample, kJsonSampleFields)
VELMOR_COMMAND_READER(json_create_index, JsonCreateIndex, kJsonCreateIndexFields)
VELMOR_COMMAND_READER(json_drop_index, JsonDropIndex, kJsonDropIndexFields)
VELMOR_COMMAND_READER(json_list_indexes, JsonListIndexes, kJsonListIndexesFields)

}  // namespace velmor::executor::readers
