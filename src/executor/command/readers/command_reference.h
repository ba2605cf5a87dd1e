#pragma once
// The command reference: every command kind with the fields its reader takes,
// built from the readers' own field tables.

#include <string>

namespace velmor::executor {

// A compact JSON object: "commands", one object per command kind in kind
// order, {"type": tag, "record": record name, "fields": [{"name", "type",
// "presence", "default", "alias"}]}; and "records", the nested records the
// field types name (batch entries, filters, requests, ...), {"record",
// "unknown_keys" ("skipped" or "refused"), "fields"}. "presence" is
// "required", "optional" (absent or null leaves the choice to the command)
// or "defaulted" (absent keeps "default").
std::string command_reference_json();

}  // namespace velmor::executor
