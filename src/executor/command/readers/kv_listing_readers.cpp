// Readers of the kv commands that work on a range of keys. None of them has a
// required field; prefixes, cursors and start keys are byte strings.

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/readers/kv_readers.h"
#include "executor/command/records/kv_commands.h"

namespace velmor::executor::readers {

namespace {

// The cursor stands between prefix and limit, so an array that sets a limit without a cursor must
// give null in the fourth place.
constexpr FieldDef kKvListFields[] = {
    branch_field<cmd::KvList>(),
    space_field<cmd::KvList>(),
    field<&cmd::KvList::prefix, opt_bytes>("prefix", Presence::Optional),
    field<&cmd::KvList::cursor, opt_bytes>("cursor", Presence::Optional),
    field<&cmd::KvList::limit, opt_u64>("limit", Presence::Optional),
    as_of_field<cmd::KvList>(),
    as_of_time_field<cmd::KvList>(),
};

// There is no prefix, cursor or as-of field here: a scan is described by where it starts and how
// many keys it may take.
constexpr FieldDef kKvScanFields[] = {
    branch_field<cmd::KvScan>(),
    space_field<cmd::KvScan>(),
    field<&cmd::KvScan::start, opt_bytes>("start", Presence::Optional),
    field<&cmd::KvScan::limit, opt_u64>("limit", Presence::Optional),
};

// Leaving out the prefix is accepted; with the as-of fields a count can be asked for a past state,
// which a scan or a sample cannot.
constexpr FieldDef kKvCountFields[] = {
    branch_field<cmd::KvCount>(),
    space_field<cmd::KvCount>(),
    field<&cmd::KvCount::prefix, opt_bytes>("prefix", Presence::Optional),
    as_of_field<cmd::KvCount>(),
    as_of_time_field<cmd::KvCount>(),
};

// Both sampling fields are optional, so the reader sets no sample size itself when "count" is
// absent.
constexpr FieldDef kKvSampleFields[] = {
    branch_field<cmd::KvSample>(),
    space_field<cmd::KvSample>(),
    field<&cmd::KvSample::prefix, opt_bytes>("prefix", Presence::Optional),
    field<&cmd::KvSample::count, opt_u64>("count", Presence::Optional),
};

}  // namespace

VELMOR_COMMAND_READER(kv_list, KvList, kKvListFields)
VELMOR_COMMAND_READER(kv_scan, KvScan, kKvScanFields)
VELMOR_COMMAND_READER(kv_count, KvCount, kKvCountFields)
VELMOR_COMMAND_READER(kv_sample, KvSample, kKvSampleFields)

}  // namespace velmor::executor::readers
