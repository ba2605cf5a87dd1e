/*
 * Describes the branch commands as tables of fields and generates one reader and one spec function
 * from each. Where several records share members, the table or row is a template over the record
 * type, since a row holds a pointer to a member of one particular record. The generated readers
 * pass their spec to read_command, and the command reference prints the same specs.
 */
#include "executor/command/readers/branch_readers.h"

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/records/branch_commands.h"

namespace velmor::executor::readers {

namespace {

// `branch` names the branch acted on here, so it is a required text.
template <class R>
constexpr FieldDef required_branch() {
  return field<&R::branch, &read_text>("branch", Presence::Required);
}
// Shared by the fork and merge tables; the record given as R must have a text member called
// source.
template <class R>
constexpr FieldDef required_source() {
  return field<&R::source, &read_text>("source", Presence::Required);
}

// One array per record type, so get, create and delete accept the same single member while each
// fills its own record.
template <class R>
constexpr FieldDef kRequiredBranchOnly[] = {required_branch<R>()};

// Both sides of the diff must be named; only at_timestamp may be left out.
constexpr FieldDef kBranchDiffFields[] = {
    field<&cmd::BranchDiff::branch_a, &read_text>("branch_a", Presence::Required),
    field<&cmd::BranchDiff::branch_b, &read_text>("branch_b", Presence::Required),
    field<&cmd::BranchDiff::at_timestamp, opt_u64>("at_timestamp", Presence::Optional),
};

constexpr FieldDef kForkCurrentFields[] = {
    required_source<cmd::BranchForkCurrent>(),
    required_branch<cmd::BranchForkCurrent>(),
};

// The version is required here, so a fork from the current state has to come in as
// branch_fork_current rather than as this command without a version.
constexpr FieldDef kForkAtVersionFields[] = {
    required_source<cmd::BranchForkAtVersion>(),
    required_branch<cmd::BranchForkAtVersion>(),
    field<&cmd::BranchForkAtVersion::version, &read_u64>("version", Presence::Required),
};

constexpr FieldDef kForkAtTimestampFields[] = {
    required_source<cmd::BranchForkAtTimestamp>(),
    required_branch<cmd::BranchForkAtTimestamp>(),
    field<&cmd::BranchForkAtTimestamp::timestamp, &read_u64>("timestamp", Presence::Required),
};

// Left out, the strategy is strict; null is refused like any non-name.
template <class R>
constexpr FieldDef kMergeFields[] = {
    required_source<R>(),
    field<&R::target, &read_text>("target", Presence::Required),
    field<&R::strategy, &read_enum<MergeStrategy>>("strategy", Presence::Defaulted),
};

}  // namespace

// Merge and preview take the same table template, so a row added to kMergeFields is accepted by
// both and needs a matching member in both records.
VELMOR_COMMAND_READER(branch_list, BranchList, kNoFields)
VELMOR_COMMAND_READER(branch_get, BranchGet, kRequiredBranchOnly<cmd::BranchGet>)
VELMOR_COMMAND_READER(branch_diff, BranchDiff, kBranchDiffFields)
VELMOR_COMMAND_READER(branch_create, BranchCreate, kRequiredBranchOnly<cmd::BranchCreate>)
VELMOR_COMMAND_READER(branch_fork_current, BranchForkCurrent, kForkCurrentFields)
VELMOR_COMMAND_READER(branch_fork_at_version, BranchForkAtVersion, kForkAtVersionFields)
VELMOR_COMMAND_READER(branch_fork_at_timestamp, BranchForkAtTimestamp, kForkAtTimestampFields)
VELMOR_COMMAND_READER(branch_delete, BranchDelete, kRequiredBranchOnly<cmd::BranchDelete>)
VELMOR_COMMAND_READER(branch_merge, BranchMerge, kMergeFields<cmd::BranchMerge>)
VELMOR_COMMAND_READER(branch_preview, BranchPreview, kMergeFields<cmd::BranchPreview>)

}  // namespace velmor::executor::readers
