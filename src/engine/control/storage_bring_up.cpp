/*
 * Opens the storage engine for a durable or cache target and repacks the result into one
 * OpenedStorage: the owned engine, its budget facts and whether it was created. The storage and
 * durable flag of that result are what confirm_creation_durability takes next, so opening comes
 * first. Errors from opening and from the checkpoint go back to the caller, while the README step
 * returns nothing at all.
 */
#include "engine/control/storage_bring_up.h"

#include <fstream>
#include <system_error>
#include <utility>

#include "engine/control/database.h"

namespace velmor::engine {

namespace {

// Translates storage's budget facts into the engine's own report type. The usable host bytes are
// copied only when the budget was derived from the host; for the other two sources that field
// keeps its initial value. The switch has no default, so a new source needs its own case here or
// the report keeps its initial source.
MemoryBudgetReport budget_report(const StorageBudgetFacts& facts) {
  MemoryBudgetReport report;
  report.total_bytes = facts.total_bytes;
  switch (facts.source) {
    case StorageBudgetSource::Explicit:
      report.source = MemoryBudgetSource::Explicit;
      break;
    case StorageBudgetSource::DerivedFromHost:
      report.source = MemoryBudgetSource::DerivedFromHost;
      report.usable_host_bytes = facts.usable_host_bytes;
      break;
    case StorageBudgetSource::FixedDefault:
      report.source = MemoryBudgetSource::FixedDefault;
      break;
  }
  return report;
}

}  // namespace

std::expected<OpenedStorage, EngineError> open_storage_runtime(const OpenTarget& target,
                                                               std::optional<std::uint64_t> memory_budget) {
  // The path and durability setting reach storage only for a durable target; a cache open gets
  // just the budget and the history window.
  const bool durable = target.kind == OpenTarget::Kind::Durable;
  auto opened = durable ? open_durable_storage(target.path, target.durability, memory_budget,
                                              target.retained_history_window)
                        : open_cache_storage(memory_budget, target.retained_history_window);
  if (!opened) return std::unexpected(std::move(opened.error()));
  OpenedStorage result;
  result.memory_budget = budget_report(opened->budget);
  result.storage = std::move(opened->storage);
  result.created = opened->created;
  result.durable = durable;
  return result;
}

std::expected<void, EngineError> confirm_creation_durability(EngineStorage& storage, bool durable) {
  if (!durable) return {};
  auto checkpointed = checkpoint_storage(storage);
  if (!checkpointed) return std::unexpected(std::move(checkpointed.error()));
  // The result has two levels: an outer error, returned unchanged above, and an inner false, which
  // means the call succeeded but no checkpoint was completed. Testing only the outer level would
  // report an unconfirmed database as durable.
  if (!*checkpointed) {
    return std::unexpected(EngineError::new_error(
        "data_loss.engine.control_plane_missing",
        "creation durability checkpoint did not complete; the new database's control plane is not yet durable"));
  }
  return {};
}

const std::string& database_readme_text() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. A hex escape swallows any hex digits that follow it, so keep a space or other non-hex
  // character after each escaped sequence.
  static const std::string text =
      "# VelmorDB database\n"
      "\n"
      "This directory is a VelmorDB database \xE2\x80\x94 an embedded, branchable store\n"
      "(git-like semantics: branches, time travel) holding KV, JSON, events,\n"
      "vectors, and graphs in one place.\n"
      "\n"
      "**Do not read or modify the files in this directory directly.** Rows are\n"
      "spread across the write-ahead log, snapshots, and tables under MVCC with\n"
      "branches and tombstones \xE2\x80\x94 reading the files yields incomplete or wrong\n"
      "data, and writing to them can corrupt the database. A `velmor.sock` here\n"
      "means a live process is serving this database right now.\n"
      "\n"
      "Use the `velmor` CLI instead (https://velmor.dev/install):\n"
      "\n"
      "    velmor . describe     # what's inside: branches, spaces, counts\n"
      "    velmor . kv list      # keys \xE2\x80\x94 also: json list, event types,\n"
      "                          #   vector collection list, graph list\n"
      "    velmor .              # interactive session\n"
      "\n"
      "For AI agents:\n"
      "\n"
      "    velmor . mcp serve    # MCP server over this database\n"
      "    velmor agents guide   # the full surface, written for agents\n"
      "\n"
      "Docs: https://velmor.dev/docs \xC2\xB7 Python: pip install velmordb\n";
  return text;
}

// The check looks at a link itself and not at its target, so a dangling README.md link counts as
// present and is not written through.
void write_database_readme(const std::filesystem::path& directory) {
  const std::filesystem::path file = directory / "README.md";
  std::error_code ec;
  // Anything under that name (a file or not) is left alone; a failed check
  // writes nothing.
  const auto status = std::filesystem::symlink_status(file, ec);
  // A missing file reads as not_found (the error code may still be set);
  // anything else, a failed check included, writes nothing.
  if (status.type() != std::filesystem::file_type::not_found) return;
  // Binary mode keeps the newlines as they are in the text on every platform.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return;
  out << database_readme_text();
}

}  // namespace velmor::engine
