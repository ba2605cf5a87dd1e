// Readers of the event range, list and chain commands.

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/readers/event_readers.h"
#include "executor/command/records/event_commands.h"

namespace velmor::executor::readers {

namespace {

// The direction has no default: it must be named in both forms.
template <class R>
constexpr FieldDef event_direction_field() {
  // read_enum is used without an optional wrapper, so the member holds a direction itself and has
  // no state for "not given".
  return field<&R::direction, &read_enum<EventDirection>>("direction", Presence::Required);
}
// Absent and null both leave the member empty, which is different from an empty text: "" is a
// given value.
template <class R>
constexpr FieldDef event_type_field() {
  return field<&R::event_type, opt_text>("event_type", Presence::Optional);
}
// Left out, the limit stays empty and the command decides. No number is filled in at this point,
// so a given 0 remains distinguishable from no limit.
template <class R>
constexpr FieldDef event_limit_field() {
  return field<&R::limit, opt_u64>("limit", Presence::Optional);
}

// Only the lower end must be given; a missing end_seq stays empty. The entries are independent of
// each other: nothing in the table relates start_seq to end_seq, or either of them to limit.
constexpr FieldDef kEventRangeFields[] = {
    branch_field<cmd::EventRange>(),
    space_field<cmd::EventRange>(),
    field<&cmd::EventRange::start_seq, &read_u64>("start_seq", Presence::Required),
    field<&cmd::EventRange::end_seq, opt_u64>("end_seq", Presence::Optional),
    event_limit_field<cmd::EventRange>(),
    event_direction_field<cmd::EventRange>(),
    event_type_field<cmd::EventRange>(),
};

// Mirrors kEventRangeFields with start_ts and end_ts in place of the sequence bounds. The shared
// helpers keep limit, direction and event_type alike in both, so a change to one of those helpers
// reaches both commands.
constexpr FieldDef kEventRangeByTimeFields[] = {
    branch_field<cmd::EventRangeByTime>(),
    space_field<cmd::EventRangeByTime>(),
    field<&cmd::EventRangeByTime::start_ts, &read_u64>("start_ts", Presence::Required),
    field<&cmd::EventRangeByTime::end_ts, opt_u64>("end_ts", Presence::Optional),
    event_limit_field<cmd::EventRangeByTime>(),
    event_direction_field<cmd::EventRangeByTime>(),
    event_type_field<cmd::EventRangeByTime>(),
};

// Takes no event_type or limit, in contrast to event_list below; apart from the branch and space
// it can only be given a point in time to read at.
constexpr FieldDef kEventListTypesFields[] = {
    branch_field<cmd::EventListTypes>(),
    space_field<cmd::EventListTypes>(),
    as_of_field<cmd::EventListTypes>(),
    as_of_time_field<cmd::EventListTypes>(),
};

// "cursor" is a second key of after_sequence: giving both counts as giving
// the field twice.
constexpr FieldDef kEventListFields[] = {
    branch_field<cmd::EventList>(),
    space_field<cmd::EventList>(),
    event_type_field<cmd::EventList>(),
    event_limit_field<cmd::EventList>(),
    field<&cmd::EventList::after_sequence, opt_u64>("after_sequence", Presence::Optional, "cursor"),
    as_of_field<cmd::EventList>(),
    as_of_time_field<cmd::EventList>(),
};

// Neither a range nor an as-of point can be named here, only the branch and space.
constexpr FieldDef kEventVerifyChainFields[] = {
    branch_field<cmd::EventVerifyChain>(),
    space_field<cmd::EventVerifyChain>(),
};

}  // namespace

// Each line ties one reader declared in event_readers.h to its record and table. The three must
// belong together, as the table's entries point at members of that record.
VELMOR_COMMAND_READER(event_range, EventRange, kEventRangeFields)
VELMOR_COMMAND_READER(event_range_by_time, EventRangeByTime, kEventRangeByTimeFields)
VELMOR_COMMAND_READER(event_list_types, EventListTypes, kEventListTypesFields)
VELMOR_COMMAND_READER(event_list, EventList, kEventListFields)
VELMOR_COMMAND_READER(event_verify_chain, EventVerifyChain, kEventVerifyChainFields)

}  // namespace velmor::executor::readers
