// Readers of the kv commands that act on one key.

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/readers/kv_readers.h"
#include "executor/command/records/kv_commands.h"

namespace velmor::executor::readers {

namespace {

// Keys are byte strings here, while the JSON-document commands read a key of the same name as
// text, so the two helpers are not interchangeable.
template <class R>
constexpr FieldDef key_field() {
  return field<&R::key, &read_bytes_field>("key", Presence::Required);
}

constexpr FieldDef kKvPutFields[] = {
    branch_field<cmd::KvPut>(),
    space_field<cmd::KvPut>(),
    key_field<cmd::KvPut>(),
    field<&cmd::KvPut::value, &read_bytes_field>("value", Presence::Required),
};

// The as-of fields follow the key, so the array form [null, null, key] begins alike for get,
// delete, exists and history.
constexpr FieldDef kKvGetFields[] = {
    branch_field<cmd::KvGet>(), space_field<cmd::KvGet>(),   key_field<cmd::KvGet>(),
    as_of_field<cmd::KvGet>(),  as_of_time_field<cmd::KvGet>(),
};

// Delete, exists and history take the same three fields, but each needs an instance bound to its
// own record type.
template <class R>
constexpr FieldDef kBranchSpaceKey[] = {branch_field<R>(), space_field<R>(), key_field<R>()};

}  // namespace

VELMOR_COMMAND_READER(kv_put, KvPut, kKvPutFields)
VELMOR_COMMAND_READER(kv_get, KvGet, kKvGetFields)
VELMOR_COMMAND_READER(kv_delete, KvDelete, kBranchSpaceKey<cmd::KvDelete>)
VELMOR_COMMAND_READER(kv_exists, KvExists, kBranchSpaceKey<cmd::KvExists>)
VELMOR_COMMAND_READER(kv_history, KvHistory, kBranchSpaceKey<cmd::KvHistory>)

}  // namespace velmor::executor::readers
