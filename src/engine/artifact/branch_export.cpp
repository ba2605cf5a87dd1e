/*
 * Walks the spaces of one branch in sorted order and turns their key-value rows, JSON documents
 * and events into framed section payloads. export_branch_artifact opens a scope per space and
 * hands each exporter a fresh writer; the exporter pages through its rows, frames one record per
 * row and feeds the row's timestamp to a TimestampMax shared by the whole export.
 * push_artifact_section then collects the payload. The first error ends the export and the partly
 * built artifact is dropped.
 */
#include "engine/artifact/branch_export.h"

#include <algorithm>

#include "core/json/writer.h"
#include "engine/control/database.h"
#include "engine/data/event/event_service.h"
#include "engine/data/json/json_service.h"
#include "engine/data/kv/kv_service.h"
#include "engine/space/product_spaces.h"

namespace velmor::engine {

namespace {

// Rows asked for per page; export_kv also takes a page shorter than this as the end of its scan.
constexpr std::uint64_t kPage = 1024;

std::string json_text(const json::Value& value) {
  std::string out;
  json::write_value(out, value);
  return out;
}

// Tracks the largest record timestamp of the export.
struct TimestampMax {
  std::optional<std::uint64_t> value;
  // value_or(t) makes the first timestamp its own maximum: 5 gives 5, a following 3 leaves 5, then
  // 9 gives 9. The value stays empty when no record was seen.
  void see(std::uint64_t t) { value = std::max(value.value_or(t), t); }
};

std::expected<void, EngineError> export_kv(const DataScope& scope, ArtifactSectionWriter& w, TimestampMax& max) {
  std::optional<storage::Bytes> start;
  for (;;) {
    auto rows = kv_scan_rows(scope, start ? std::optional<storage::BytesView>(*start) : std::nullopt, std::nullopt,
                             kPage);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const KvRow& row : *rows) {
      w.append_field(row.key);
      w.append_field(row.value);
      w.append_u64(row.timestamp);
      if (auto r = w.finish_record(); !r) return r;
      max.see(row.timestamp);
    }
    // A full page may be the last one, so 2048 rows take three scans, the third empty. Returning
    // on a short page also keeps back() below from running on an empty one.
    if (rows->size() < kPage) return {};
    // The smallest key after the last one: the scan starts inclusively.
    start = rows->back().key;
    // After a last key of bytes 61 62 the next scan starts at 61 62 00, so a key such as 61 62 01
    // is still found.
    start->push_back(0);
  }
}

std::expected<void, EngineError> export_json(const DataScope& scope, ArtifactSectionWriter& w, TimestampMax& max) {
  std::optional<std::string> cursor;
  for (;;) {
    auto page = json_list_rows(scope, std::nullopt,
                               cursor ? std::optional<std::string_view>(*cursor) : std::nullopt, kPage,
                               AsOfPoint::latest());
    if (!page) return std::unexpected(std::move(page.error()));
    for (const std::string& id : page->ids) {
      // The page supplies only the ids; value and timestamp both come from this one read, so they
      // belong to the same version.
      auto document = read_json_document(scope, id, JsonPath());
      if (!document) return std::unexpected(std::move(document.error()));
      if (!*document) continue;  // deleted since it was listed
      w.append_text(id);
      w.append_text(json_text((*document)->value));
      w.append_u64((*document)->timestamp);
      if (auto r = w.finish_record(); !r) return r;
      max.see((*document)->timestamp);
    }
    if (!page->has_more) return {};
    cursor = page->next_cursor;
  }
}

std::expected<void, EngineError> export_events(const DataScope& scope, ArtifactSectionWriter& w, TimestampMax& max) {
  std::uint64_t start = 0;
  for (;;) {
    auto page = event_range(scope, start, std::nullopt, kPage, false, std::nullopt);
    if (!page) return std::unexpected(std::move(page.error()));
    for (const VersionedEvent& e : page->events) {
      w.append_u64(e.event.sequence);
      w.append_text(e.event.event_type);
      w.append_text(json_text(e.event.payload));
      w.append_u64(e.event.timestamp);
      if (auto r = w.finish_record(); !r) return r;
      max.see(e.event.timestamp);
    }
    if (!page->has_more || !page->last_sequence) return {};
    // The next page begins one past the last sequence, so 1023 leads to 1024. At the largest value
    // the addition would wrap to 0 and export the events from the start again.
    start = *page->last_sequence == UINT64_MAX ? UINT64_MAX : *page->last_sequence + 1;
  }
}

}  // namespace

std::expected<BranchArtifact, EngineError> export_branch_artifact(Database& database, const std::string& branch) {
  auto branch_scope = database.branch_scope(branch);
  if (!branch_scope) return std::unexpected(std::move(branch_scope.error()));
  auto spaces = list_spaces(*branch_scope);
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  // Sections are appended in this order, so it must not depend on how the listing happens to
  // return the spaces.
  std::sort(spaces->begin(), spaces->end());

  BranchArtifact artifact;
  artifact.name = branch;
  TimestampMax max;
  for (const std::string& space : *spaces) {
    auto scope = database.data_scope(branch, space);
    if (!scope) return std::unexpected(std::move(scope.error()));
    ArtifactSectionWriter kv;
    if (auto r = export_kv(*scope, kv, max); !r) return std::unexpected(std::move(r.error()));
    push_artifact_section(space, ArtifactModel::Kv, std::nullopt, kv, artifact.sections);
    ArtifactSectionWriter json;
    if (auto r = export_json(*scope, json, max); !r) return std::unexpected(std::move(r.error()));
    push_artifact_section(space, ArtifactModel::Json, std::nullopt, json, artifact.sections);
    ArtifactSectionWriter events;
    if (auto r = export_events(*scope, events, max); !r) return std::unexpected(std::move(r.error()));
    push_artifact_section(space, ArtifactModel::Event, std::nullopt, events, artifact.sections);
  }
  // Moved only after the loop, which holds references into this vector. A space without records is
  // still named here although it has no section.
  artifact.spaces = std::move(*spaces);
  artifact.max_row_timestamp_micros = max.value;
  return artifact;
}

}  // namespace velmor::engine
