// Readers of the JSON-document commands that address one document. The
// document key and the path are texts.

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/readers/json_readers.h"
#include "executor/command/records/json_commands.h"

namespace velmor::executor::readers {

namespace {

// A template because a descriptor holds a pointer to a member of one particular record, so
// commands cannot share a single descriptor object.
template <class R>
constexpr FieldDef document_key_field() {
  return field<&R::key, &read_text>("key", Presence::Required);
}
template <class R>
constexpr FieldDef path_field() {
  return field<&R::path, &read_text>("path", Presence::Required);
}

// All of key, path and value are required; the path has no default, so a write to a whole document
// must still name one.
constexpr FieldDef kJsonSetFields[] = {
    branch_field<cmd::JsonSet>(), space_field<cmd::JsonSet>(), document_key_field<cmd::JsonSet>(),
    path_field<cmd::JsonSet>(),
    field<&cmd::JsonSet::value, &read_json_value>("value", Presence::Required),
};

constexpr FieldDef kJsonGetFields[] = {
    branch_field<cmd::JsonGet>(), space_field<cmd::JsonGet>(), document_key_field<cmd::JsonGet>(),
    path_field<cmd::JsonGet>(),   as_of_field<cmd::JsonGet>(), as_of_time_field<cmd::JsonGet>(),
};

constexpr FieldDef kJsonDeleteFields[] = {
    branch_field<cmd::JsonDelete>(),
    space_field<cmd::JsonDelete>(),
    document_key_field<cmd::JsonDelete>(),
    path_field<cmd::JsonDelete>(),
};

// History and existence act on the document as a whole and take no path. Each command gets its own
// instance of this array, with member pointers into its own record; R must have branch, space and
// key.
template <class R>
constexpr FieldDef kDocumentBranchSpaceKey[] = {branch_field<R>(), space_field<R>(), document_key_field<R>()};

}  // namespace

// The table passed in must be built for the same record as the second argument, as in
// kDocumentBranchSpaceKey<cmd::JsonHistory>.
VELMOR_COMMAND_READER(json_set, JsonSet, kJsonSetFields)
VELMOR_COMMAND_READER(json_get, JsonGet, kJsonGetFields)
VELMOR_COMMAND_READER(json_delete, JsonDelete, kJsonDeleteFields)
VELMOR_COMMAND_READER(json_history, JsonHistory, kDocumentBranchSpaceKey<cmd::JsonHistory>)
VELMOR_COMMAND_READER(json_exists, JsonExists, kDocumentBranchSpaceKey<cmd::JsonExists>)

}  // namespace velmor::executor::readers
