#pragma once
// A short road for the commonest command texts, read straight into their
// records without the buffered tree:
//  - one flat object whose first member is "type", naming a kind listed in
//    plain_intake.cpp (the single-key kv commands), and whose other members
//    are all strings of plain bytes (no escape, no control byte), byte fields
//    decoded from the text itself;
//  - vector_batch_upsert with "type" first, "branch", "space" and
//    "collection" as plain strings and "entries" a list of objects holding
//    just "key" (a plain string) and "vector" (a list of numbers, each taken
//    as a double as the shared value reader takes it);
//  - graph_bulk_insert with "type" first, "branch", "space" and "graph" as
//    plain strings, "chunk_size" a plain unsigned integer, "nodes" a list of
//    objects holding just "node_id" and "edges" a list of objects holding
//    "src", "edge_type" and "dst" (plain strings) and optionally "weight" (a
//    number, taken as the vector numbers are).
//
// Anything else (another kind or member order, null, an escape, an unknown
// or repeated member, a missing required one, a value its field refuses, a
// number the value reader refuses or an integer beyond both 64-bit ranges,
// anything after the object) answers nullopt, and the caller reads the text
// the ordinary way, which then gives the same record or the exact message.
// The road never decides an outcome the ordinary reader would decide
// otherwise, and every integer in a text it takes fits a 64-bit form, so the
// text passes the integer range scan.

#include <optional>
#include <string_view>
#include <variant>

#include "executor/command/command.h"
#include "executor/command/records/kv_commands.h"

namespace velmor::executor {

std::optional<Command> read_plain_command(std::string_view text);

// A single-key kv command read by the short road, its record held in place
// rather than behind a Command's body.
struct PointCommand {
  std::variant<cmd::KvPut, cmd::KvGet, cmd::KvDelete, cmd::KvExists> record;
  CommandKind kind() const;
};

// The single-key kv commands of the short road (the first shape above);
// nullopt for every other text, which read_command_text then reads.
std::optional<PointCommand> read_point_command(std::string_view text);

}  // namespace velmor::executor
