/*
 * Pairs each system and administration command with the table of fields it accepts. Commands that
 * differ only in record type share a table template, and those without fields share kNoFields.
 */
#include "executor/command/readers/system_readers.h"

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/records/system_commands.h"

namespace velmor::executor::readers {

namespace {

// A template because branch_field binds to a member of one concrete record type; each R gets its
// own table.
template <class R>
constexpr FieldDef kBranchOnly[] = {branch_field<R>()};

constexpr FieldDef kStorageFields[] = {
    branch_field<cmd::Storage>(),
    field<&cmd::Storage::audit, &read_bool>("audit", Presence::Defaulted),
};

constexpr FieldDef kDescribeFields[] = {branch_field<cmd::Describe>(), space_field<cmd::Describe>()};

// With key required, an empty object is reported as a missing field and an empty array as an
// invalid length at position 0.
constexpr FieldDef kConfigureGetKeyFields[] = {
    field<&cmd::ConfigureGetKey::key, &read_text>("key", Presence::Required),
};

}  // namespace

VELMOR_COMMAND_READER(ping, Ping, kNoFields)
VELMOR_COMMAND_READER(info, Info, kBranchOnly<cmd::Info>)
VELMOR_COMMAND_READER(health, Health, kBranchOnly<cmd::Health>)
VELMOR_COMMAND_READER(metrics, Metrics, kBranchOnly<cmd::Metrics>)
VELMOR_COMMAND_READER(storage, Storage, kStorageFields)
VELMOR_COMMAND_READER(describe, Describe, kDescribeFields)
VELMOR_COMMAND_READER(config_get, ConfigGet, kNoFields)
VELMOR_COMMAND_READER(ipc_status, IpcStatus, kNoFields)
VELMOR_COMMAND_READER(ipc_stop, IpcStop, kNoFields)
VELMOR_COMMAND_READER(remote_get, RemoteGet, kNoFields)
VELMOR_COMMAND_READER(configure_get_key, ConfigureGetKey, kConfigureGetKeyFields)

}  // namespace velmor::executor::readers
