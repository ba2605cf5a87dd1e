// Range reads of the JSON document service: id pages with cursors, document
// scans, counts and samples. All walk the document rows of one space in key
// order, which is the byte order of the ids; deleted documents never show.

#include <algorithm>
#include <utility>

#include "core/same_bytes.h"
#include "engine/control/database.h"
#include "engine/data/branch_resolution.h"
#include "engine/data/json/json_document_rows.h"
#include "engine/data/json/json_service.h"
#include "engine/persistence/row_key_decoding.h"
#include "engine/persistence/scan_bounds.h"
#include "storage/keys/byte_order.h"

namespace velmor::engine {
namespace {

// Storage pages hold 64 to 1024 rows, sized from what is still wanted, so a
// small request reads one small page and a large one never reads more than
// 1024 rows per call.
std::uint64_t list_page_rows(std::uint64_t wanted) { return std::clamp<std::uint64_t>(wanted, 63, 1023) + 1; }
std::uint64_t scan_page_rows(std::uint64_t wanted) { return std::clamp<std::uint64_t>(wanted, 64, 1024); }

std::string_view prefix_or_empty(std::optional<std::string_view> prefix) { return prefix ? *prefix : std::string_view{}; }

}  // namespace

std::expected<JsonListPage, EngineError> json_list_rows(const DataScope& scope, std::optional<std::string_view> prefix,
                                                        std::optional<std::string_view> cursor, std::uint64_t limit,
                                                        AsOfPoint at) {
  if (limit == 0) return JsonListPage{};
  // One id beyond the limit tells whether more follow. The list grows as ids
  // arrive: a huge limit must not reserve its size up front.
  const std::uint64_t target = limit == UINT64_MAX ? limit : limit + 1;

  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  const std::string_view id_prefix = prefix_or_empty(prefix);
  const storage::Bytes lower = json_document_key(scope.space, id_prefix);
  const storage::Bytes upper = key_prefix_successor(lower);
  storage::Bytes start = cursor ? json_document_key(scope.space, *cursor) : lower;
  if (start < lower) start = lower;

  std::vector<std::string> ids;
  while (ids.size() < target && start < upper) {
    const std::uint64_t page_rows = list_page_rows(target - ids.size());
    auto rows = scan_range_rows(scope.database.storage(), record->storage_branch_id,
                                EngineStorageSpace::JsonDocumentRows, start, upper, at, page_rows);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) break;
    for (const EngineRow& row : *rows) {
      if (row.is_tombstone) continue;
      auto id = decode_json_row_key(scope.space, row.key);
      if (!id) return std::unexpected(std::move(id.error()));
      if (cursor && !(std::string_view(*id) > *cursor)) continue;
      if (!id->starts_with(id_prefix)) continue;
      ids.push_back(std::move(*id));
      if (ids.size() >= target) break;
    }
    // A short page means the range is exhausted.
    if (rows->size() < page_rows) break;
    start = key_successor(rows->back().key);
  }

  JsonListPage page;
  if (ids.size() > limit) {
    ids.resize(static_cast<std::size_t>(limit));
    page.next_cursor = ids.back();
    page.has_more = true;
  }
  page.ids = std::move(ids);
  return page;
}

std::expected<JsonListPage, EngineError> json_list(const DataScope& scope, std::optional<std::string_view> prefix,
                                                   std::optional<std::string_view> cursor, std::uint64_t limit) {
  return json_list_rows(scope, prefix, cursor, limit, AsOfPoint::latest());
}

std::expected<JsonListPage, EngineError> json_list_as_of(const DataScope& scope,
                                                         std::optional<std::string_view> prefix,
                                                         std::optional<std::string_view> cursor, std::uint64_t limit,
                                                         std::uint64_t as_of) {
  return json_list_rows(scope, prefix, cursor, limit, AsOfPoint::at_timestamp(as_of));
}

std::expected<std::vector<JsonDocumentEntry>, EngineError> json_scan(const DataScope& scope,
                                                                     std::optional<std::string_view> start,
                                                                     std::optional<std::uint64_t> limit) {
  if (limit && *limit == 0) return std::vector<JsonDocumentEntry>{};
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  EngineStorage& storage = scope.database.storage();
  const storage::Bytes lower = json_document_key(scope.space, {});
  const storage::Bytes upper = key_prefix_successor(lower);
  storage::Bytes from = start ? json_document_key(scope.space, *start) : lower;

  if (!limit) {
    auto rows = scan_range_rows(storage, record->storage_branch_id, EngineStorageSpace::JsonDocumentRows, from, upper,
                                AsOfPoint::latest(), std::nullopt);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return collect_json_documents(std::move(*rows), scope);
  }

  std::vector<JsonDocumentEntry> entries;
  while (entries.size() < *limit && from < upper) {
    const std::uint64_t page_rows = scan_page_rows(*limit - entries.size());
    auto rows = scan_range_rows(storage, record->storage_branch_id, EngineStorageSpace::JsonDocumentRows, from, upper,
                                AsOfPoint::latest(), page_rows);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) break;
    for (const EngineRow& row : *rows) {
      if (row.is_tombstone) continue;
      auto entry = decode_json_document_row(scope, row);
      if (!entry) return std::unexpected(std::move(entry.error()));
      entries.push_back(std::move(*entry));
      if (entries.size() >= *limit) break;
    }
    if (rows->size() < page_rows) break;
    from = key_successor(rows->back().key);
  }
  return entries;
}

std::expected<std::uint64_t, EngineError> json_scan_texts(const DataScope& scope, std::string_view prefix,
                                                          std::uint64_t limit,
                                                          FunctionRef<bool(const JsonDocumentText&)> visit) {
  if (limit == 0) return 0;
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  // Ids sort by their bytes and an id prefix is a key prefix. One scan from
  // one read point; each row is handed over where the scan holds it.
  storage::Bytes from = json_document_key(scope.space, prefix);
  storage::Bytes upper = key_prefix_successor(from);
  std::uint64_t visited = 0;
  DocumentTextSpace space;
  std::optional<EngineError> failure;
  // The id of a row key that holds this space's document prefix and a plain
  // id; false for any other key. The prefix, a few words, is compared inline
  // rather than by a call for each row.
  const storage::Bytes row_prefix = json_document_key(scope.space, {});
  const auto plain_row_id = [&](storage::BytesView key, std::string_view& id) {
    if (key.size() <= row_prefix.size() || !same_bytes(key.data(), row_prefix.data(), row_prefix.size())) return false;
    id = storage::text_of(key.subspan(row_prefix.size()));
    return plain_json_document_id(id);
  };
  auto scanned = visit_range_rows(
      scope.database.storage(), record->storage_branch_id, EngineStorageSpace::JsonDocumentRows, std::move(from),
      std::move(upper), AsOfPoint::latest(), std::nullopt, [&](const EngineRowView& row) {
        if (row.is_tombstone) return true;
        // Nearly every id is plain printable ASCII, which passes every check
        // of the full key reader at once; any other goes through it.
        std::string_view id;
        const bool plain = plain_row_id(row.key, id);
        if (!plain) {
          auto checked = view_json_row_key(scope.space, row.key);
          if (!checked) {
            failure = std::move(checked.error());
            return false;
          }
          id = *checked;
        }
        if (!row.value) {
          failure = EngineError::new_error("data_loss.engine.json_document", "stored JSON document row is missing a value");
          return false;
        }
        auto text = plain ? decode_plain_id_json_document_text(id, *row.value, space)
                          : decode_checked_id_json_document_text(id, *row.value, space);
        if (!text) {
          failure = std::move(text.error());
          return false;
        }
        const bool go_on =
            visit(JsonDocumentText{id, text->value, row.commit_version, row.timestamp, text->document_version});
        return ++visited < limit && go_on;
      });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (failure) return std::unexpected(std::move(*failure));
  return visited;
}

std::expected<std::uint64_t, EngineError> json_count_rows(const DataScope& scope,
                                                          std::optional<std::string_view> prefix, AsOfPoint at) {
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  return count_live_prefix_rows(scope.database.storage(), record->storage_branch_id,
                                EngineStorageSpace::JsonDocumentRows,
                                json_document_key(scope.space, prefix_or_empty(prefix)), at);
}

std::expected<std::uint64_t, EngineError> json_count(const DataScope& scope, std::optional<std::string_view> prefix) {
  return json_count_rows(scope, prefix, AsOfPoint::latest());
}

std::expected<std::uint64_t, EngineError> json_count_as_of(const DataScope& scope,
                                                           std::optional<std::string_view> prefix,
                                                           std::uint64_t as_of) {
  return json_count_rows(scope, prefix, AsOfPoint::at_timestamp(as_of));
}

std::expected<JsonDocumentSample, EngineError> json_sample(const DataScope& scope,
                                                           std::optional<std::string_view> prefix,
                                                           std::uint64_t count) {
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  auto rows = scan_prefix_rows(scope.database.storage(), record->storage_branch_id,
                               EngineStorageSpace::JsonDocumentRows, json_document_key(scope.space, prefix_or_empty(prefix)),
                               AsOfPoint::latest(), std::nullopt, std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto entries = collect_json_documents(std::move(*rows), scope);
  if (!entries) return std::unexpected(std::move(entries.error()));

  JsonDocumentSample sample;
  sample.total = entries->size();
  if (count == 0 || sample.total == 0) return sample;
  if (count >= sample.total) {
    sample.items = std::move(*entries);
    return sample;
  }
  sample.items.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    // count < total, so i * total fits comfortably in 128 bits.
    const auto position = static_cast<std::size_t>(static_cast<unsigned __int128>(i) * sample.total / count);
    sample.items.push_back(std::move((*entries)[position]));
  }
  return sample;
}

}  // namespace velmor::engine
