// Readers of the kv batch commands and of their entry record.

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/readers/kv_readers.h"
#include "executor/command/readers/nested_records.h"
#include "executor/command/records/kv_commands.h"

namespace velmor::executor::readers {

namespace {

// Key and value both go through the byte-string reader, unlike the JSON batch entries, whose keys
// are texts.
constexpr FieldDef kBatchKvEntryFields[] = {
    field<&BatchKvEntry::key, &read_bytes_field>("key", Presence::Required),
    field<&BatchKvEntry::value, &read_bytes_field>("value", Presence::Required),
};

constexpr RecordSpec kBatchKvEntrySpec = nested_spec("BatchKvEntry", kBatchKvEntryFields, UnknownKeys::Skip);

// The list reader calls read_batch_kv_entry for each element; its definition follows below, once
// the spec it needs exists.
constexpr FieldDef kKvBatchPutFields[] = {
    branch_field<cmd::KvBatchPut>(),
    space_field<cmd::KvBatchPut>(),
    field<&cmd::KvBatchPut::entries, &read_list<&read_batch_kv_entry>>("entries", Presence::Required),
};

// One table shape for the get, delete and exists batches, which need just a list of byte-string
// keys. It is instantiated per command because the member pointers differ by record type.
template <class R>
constexpr FieldDef kBranchSpaceKeys[] = {
    branch_field<R>(),
    space_field<R>(),
    field<&R::keys, &read_list<&read_bytes_field>>("keys", Presence::Required),
};

}  // namespace

ReadResult<BatchKvEntry> read_batch_kv_entry(json::Value& v) {
  return read_record<BatchKvEntry>(kBatchKvEntrySpec, v);
}

VELMOR_COMMAND_READER(kv_batch_put, KvBatchPut, kKvBatchPutFields)
VELMOR_COMMAND_READER(kv_batch_get, KvBatchGet, kBranchSpaceKeys<cmd::KvBatchGet>)
VELMOR_COMMAND_READER(kv_batch_delete, KvBatchDelete, kBranchSpaceKeys<cmd::KvBatchDelete>)
VELMOR_COMMAND_READER(kv_batch_exists, KvBatchExists, kBranchSpaceKeys<cmd::KvBatchExists>)

NestedRecords kv_batch_nested_records() {
  // Static storage keeps the array alive after the return, as the returned span merely points at
  // it.
  static constexpr const RecordSpec* kRecords[] = {&kBatchKvEntrySpec};
  return kRecords;
}

}  // namespace velmor::executor::readers
