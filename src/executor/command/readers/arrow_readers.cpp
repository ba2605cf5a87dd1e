/*
 * Binds the JSON members of the import and export commands to their record fields through two
 * compile-time tables. Each row joins a member pointer, the function that reads its value, the
 * member's name and its presence. The macro at the end hands a table to the shared read_command
 * and also exposes it as a spec, so a row changed here changes both what is read and what the
 * command reference prints.
 */
#include "executor/command/readers/arrow_readers.h"

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/records/arrow_commands.h"

namespace velmor::executor::readers {

namespace {

using Import = cmd::ArrowImport;
// The format is optional on import (the handler falls back to the file
// name's extension) and required on export.
constexpr FieldDef kArrowImportFields[] = {
    branch_field<Import>(),
    space_field<Import>(),
    field<&Import::file_path, &read_text>("file_path", Presence::Required),
    field<&Import::format, &read_optional<&read_enum<ArrowFormat>>>("format", Presence::Optional),
    field<&Import::target, &read_enum<ArrowImportTarget>>("target", Presence::Required),
    field<&Import::key_column, opt_text>("key_column", Presence::Optional),
    field<&Import::value_column, opt_text>("value_column", Presence::Optional),
    field<&Import::collection, opt_text>("collection", Presence::Optional),
    field<&Import::graph, opt_text>("graph", Presence::Optional),
};

using Export = cmd::ArrowExport;
// The export's prefix is plain text, not a byte string.
constexpr FieldDef kArrowExportFields[] = {
    branch_field<Export>(),
    space_field<Export>(),
    field<&Export::primitive, &read_enum<ArrowExportPrimitive>>("primitive", Presence::Required),
    field<&Export::format, &read_enum<ArrowFormat>>("format", Presence::Required),
    field<&Export::path, &read_text>("path", Presence::Required),
    field<&Export::prefix, opt_text>("prefix", Presence::Optional),
    field<&Export::limit, opt_u64>("limit", Presence::Optional),
    field<&Export::collection, opt_text>("collection", Presence::Optional),
    field<&Export::graph, opt_text>("graph", Presence::Optional),
    field<&Export::event_type, opt_text>("event_type", Presence::Optional),
};

}  // namespace

// The tag must match the one in command_kinds.def, because the command reference builds the name
// arrow_import_command_spec from that list and would not link without it. The second argument has
// to name both a CommandKind value and a record in cmd.
VELMOR_COMMAND_READER(arrow_import, ArrowImport, kArrowImportFields)
VELMOR_COMMAND_READER(arrow_export, ArrowExport, kArrowExportFields)

}  // namespace velmor::executor::readers
