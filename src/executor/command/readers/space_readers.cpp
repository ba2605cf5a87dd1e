/*
 * Lists the fields the space commands accept and pairs each table with its command's reader. Table
 * order is also the element order of the array form, so moving an entry changes which arrays are
 * accepted.
 */
#include "executor/command/readers/space_readers.h"

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/records/space_commands.h"

namespace velmor::executor::readers {

namespace {

constexpr FieldDef kSpaceListFields[] = {branch_field<cmd::SpaceList>()};

// Here `space` names the space acted on: a required text without default.
template <class R>
constexpr FieldDef kBranchSpaceFields[] = {
    branch_field<R>(),
    field<&R::space, &read_text>("space", Presence::Required),
};

// An object giving only space leaves force at the record's default, but an explicit null for force
// reaches read_bool and is refused.
constexpr FieldDef kSpaceDeleteFields[] = {
    branch_field<cmd::SpaceDelete>(),
    field<&cmd::SpaceDelete::space, &read_text>("space", Presence::Required),
    field<&cmd::SpaceDelete::force, &read_bool>("force", Presence::Defaulted),
};

}  // namespace

VELMOR_COMMAND_READER(space_list, SpaceList, kSpaceListFields)
VELMOR_COMMAND_READER(space_create, SpaceCreate, kBranchSpaceFields<cmd::SpaceCreate>)
VELMOR_COMMAND_READER(space_exists, SpaceExists, kBranchSpaceFields<cmd::SpaceExists>)
VELMOR_COMMAND_READER(space_delete, SpaceDelete, kSpaceDeleteFields)

}  // namespace velmor::executor::readers
