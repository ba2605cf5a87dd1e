#include "engine/artifact/artifact_import.h"

#include <algorithm>

#include "core/json/normalize.h"
#include "core/json/reader.h"
#include "core/text/utf8.h"
#include "engine/artifact/branch_export.h"
#include "engine/branch/branch_operations.h"
#include "engine/control/database.h"
#include "engine/data/event/event_service.h"
#include "engine/data/json/document_limits.h"
#include "engine/data/json/json_service.h"
#include "engine/data/kv/kv_service.h"
#include "engine/space/product_spaces.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/payload_limits.h"
#include "engine/validation/text_rules.h"

namespace velmor::engine {

namespace {

constexpr std::string_view kArtifactPayloadCode = "corruption.engine.artifact_payload";

// A JSON text carried by a record: one value, whitespace after it, at most
// 128 levels; objects as ordered maps, like every stored dynamic value.
std::expected<json::Value, EngineError> read_record_json(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(payload_json_error("invalid unicode code point"));
  auto value = json::parse(text);
  if (!value) return std::unexpected(payload_json_error(value.error().message));
  json::normalize_dynamic(*value);
  return std::move(*value);
}

std::expected<void, EngineError> replay_kv(Database& db, const std::string& branch, const std::string& space,
                                           ImportKvBatch batch) {
  std::vector<KvEntry> entries;
  entries.reserve(batch.pairs.size());
  for (auto& [key, value] : batch.pairs) {
    auto checked = validate_kv_key_copy(std::move(key));
    if (!checked) return std::unexpected(std::move(checked.error()));
    entries.push_back(KvEntry{std::move(*checked), std::move(value)});
  }
  auto scope = db.data_scope(branch, space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // One commit for the whole run; duplicate keys refuse the batch before
  // anything is written.
  auto put = kv_batch_put(*scope, std::move(entries));
  if (!put) return std::unexpected(std::move(put.error()));
  return {};
}

std::expected<void, EngineError> replay_json(Database& db, const std::string& branch, const std::string& space,
                                             ImportJsonDocument doc) {
  auto value = read_record_json(doc.document);
  if (!value) return std::unexpected(std::move(value.error()));
  auto scope = db.data_scope(branch, space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (auto id = validate_json_identifier(doc.document_id, 65535, "invalid_argument.engine.json_document_id",
                                         "JSON document id");
      !id) {
    return std::unexpected(std::move(id.error()));
  }
  auto limited = check_json_document_limits(std::move(*value));
  if (!limited) return std::unexpected(std::move(limited.error()));
  auto set = json_set_document(*scope, doc.document_id, JsonPath(), std::move(*limited));
  if (!set) return std::unexpected(std::move(set.error()));
  return {};
}

std::expected<void, EngineError> replay_event(Database& db, const std::string& branch, const std::string& space,
                                              ImportEvent event, std::uint64_t timestamp) {
  auto payload = read_record_json(event.payload);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto scope = db.data_scope(branch, space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto count = event_count(*scope);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count != event.sequence) {
    return std::unexpected(EngineError::new_error(kArtifactPayloadCode, "event sequence gap: expected " +
                                                                            std::to_string(*count) +
                                                                            ", artifact carries " +
                                                                            std::to_string(event.sequence)));
  }
  auto type = validate_event_type(std::move(event.event_type));
  if (!type) return std::unexpected(std::move(type.error()));
  auto checked = validate_event_payload(std::move(*payload));
  if (!checked) return std::unexpected(std::move(checked.error()));
  std::vector<ReplayedEvent> events;
  events.push_back(ReplayedEvent{std::move(*type), std::move(*checked), timestamp});
  return import_event_record(*scope, std::move(events));
}

// Vector and graph records need their primitives' services.
std::expected<void, EngineError> replay_unbuilt(std::string_view what) {
  return std::unexpected(EngineError::new_error("unsupported.engine.persistence_capability",
                                                std::string(what) + " records cannot be imported by this build"));
}

}  // namespace

EngineError payload_json_error(std::string_view reader_message) {
  return EngineError::new_error(kArtifactPayloadCode,
                                "artifact payload section is malformed: payload JSON decode failed: " +
                                    std::string(reader_message));
}

std::expected<void, EngineError> import_artifact_records(Database& database, const std::string& branch,
                                                         ArtifactImportRecord record) {
  database.set_next_commit_timestamp(record.timestamp);
  const std::string& space = record.space;
  return std::visit(
      [&](auto&& step) -> std::expected<void, EngineError> {
        using T = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<T, ImportKvBatch>) {
          return replay_kv(database, branch, space, std::move(step));
        } else if constexpr (std::is_same_v<T, ImportJsonDocument>) {
          return replay_json(database, branch, space, std::move(step));
        } else if constexpr (std::is_same_v<T, ImportEvent>) {
          return replay_event(database, branch, space, std::move(step), record.timestamp);
        } else if constexpr (std::is_same_v<T, ImportVectorCollection> || std::is_same_v<T, ImportVector>) {
          return replay_unbuilt("vector");
        } else {
          return replay_unbuilt("graph");
        }
      },
      std::move(record.step));
}

std::expected<std::vector<BranchImportSummary>, EngineError> import_artifact_bundle(
    Database& database, const std::vector<BranchArtifact>& branches) {
  // 1. Decode everything before anything is written.
  auto decoded = read_artifact_payload(branches);
  if (!decoded) return std::unexpected(std::move(decoded.error()));

  // 2. The import clock: the earliest record timestamp of the bundle, raised
  // to the database's timestamp floor (its own creation commits come first).
  // A graph section holding only its header has no timestamp of its own; it
  // takes the clock, and alone it does not set it.
  std::optional<std::uint64_t> earliest;
  bool any_step = false;
  for (const auto& steps : *decoded) {
    for (const auto& step : steps) {
      any_step = true;
      const auto* graph = std::get_if<ImportGraph>(&step.step);
      if (graph != nullptr && graph->header_only) continue;
      earliest = std::min(earliest.value_or(step.timestamp), step.timestamp);
      break;  // steps are sorted: the first dated step is the branch's earliest
    }
  }
  std::optional<std::uint64_t> clock;
  if (any_step) {
    const std::uint64_t floor = commit_timestamp_floor(database.storage());
    clock = std::max(earliest.value_or(floor), floor);
  }
  for (auto& steps : *decoded) {
    for (auto& step : steps) {
      const auto* graph = std::get_if<ImportGraph>(&step.step);
      if (graph != nullptr && graph->header_only) step.timestamp = *clock;
    }
  }

  auto& slots = database.storage().timestamp_slots();
  slots.set_import_timestamp_window(clock);
  auto prepare = [&]() -> std::expected<void, EngineError> {
    // 3. Target branches: new, or existing without any content.
    for (const BranchArtifact& branch : branches) {
      auto ops = database.branch_ops();
      if (!ops) return std::unexpected(std::move(ops.error()));
      auto listed = list_branches(*ops);
      if (!listed) return std::unexpected(std::move(listed.error()));
      const bool exists = std::any_of(listed->begin(), listed->end(),
                                      [&](const BranchInfo& info) { return info.name == branch.name; });
      if (exists) {
        auto probe = export_branch_artifact(database, branch.name);
        if (!probe) return std::unexpected(std::move(probe.error()));
        if (!probe->sections.empty()) {
          return std::unexpected(
              EngineError::new_error("conflict.engine.artifact_import", "import target branch already holds content"));
        }
        continue;
      }
      auto created = create_branch(*ops, branch.name);
      if (!created) return std::unexpected(std::move(created.error()));
    }
    // 4. Spaces, each created at the clock (an existing one commits nothing).
    for (const BranchArtifact& branch : branches) {
      for (const std::string& space : branch.spaces) {
        if (clock) database.set_next_commit_timestamp(*clock);
        auto scope = database.branch_scope(branch.name);
        if (!scope) return std::unexpected(std::move(scope.error()));
        auto made = create_space(*scope, space);
        if (!made) return std::unexpected(std::move(made.error()));
      }
    }
    return {};
  };
  auto prepared = prepare();
  // 5. The window never stays set, whatever happened.
  slots.set_import_timestamp_window(std::nullopt);
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  // 6. One global order: timestamp, bundle branch, section, record.
  struct Tagged {
    std::size_t branch;
    ArtifactImportRecord record;
  };
  std::vector<Tagged> all;
  for (std::size_t b = 0; b < decoded->size(); ++b) {
    for (auto& step : (*decoded)[b]) all.push_back(Tagged{b, std::move(step)});
  }
  std::stable_sort(all.begin(), all.end(), [](const Tagged& a, const Tagged& b) {
    if (a.record.timestamp != b.record.timestamp) return a.record.timestamp < b.record.timestamp;
    if (a.branch != b.branch) return a.branch < b.branch;
    if (a.record.section_ordinal != b.record.section_ordinal) return a.record.section_ordinal < b.record.section_ordinal;
    return a.record.record_ordinal < b.record.record_ordinal;
  });

  // 7. Replay.
  for (Tagged& tagged : all) {
    if (auto r = import_artifact_records(database, branches[tagged.branch].name, std::move(tagged.record)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  // 8. Summary.
  std::vector<BranchImportSummary> summary;
  for (const BranchArtifact& branch : branches) {
    BranchImportSummary s;
    s.section_count = branch.sections.size();
    for (const auto& section : branch.sections) s.record_count += section.record_count;
    summary.push_back(s);
  }
  return summary;
}

}  // namespace velmor::engine
