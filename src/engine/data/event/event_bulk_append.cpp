// Bulk appends: runs of stored-form items, each run the commit one
// event_batch_append_texts call makes, built on one head carried from run to
// run and handed to storage together (commit_batches_in_bulk). Each run's
// rows are its event records, their type index rows and the log head, in
// three storage spaces: the group gives every row its own.

#include <utility>

#include "engine/codec/event_records.h"
#include "engine/data/branch_resolution.h"
#include "engine/data/bulk_commit.h"
#include "engine/data/event/event_service.h"
#include "engine/persistence/row_key.h"
#include "engine/validation/name_rules.h"

namespace velmor::engine {
namespace {

// The rows of the runs built so far: keys one after another in `key_bytes`,
// values each in its own buffer (the index rows' one byte shared), and where
// each committing run ends.
struct BulkEventRows {
  storage::Bytes key_bytes;
  std::vector<std::size_t> key_ends;
  std::vector<EngineStorageSpace> spaces;
  std::vector<storage::Bytes> owned_values;
  std::vector<std::size_t> value_of;  // index into owned_values, or kIndexMarker
  std::vector<std::size_t> run_ends;  // rows

  static constexpr std::size_t kIndexMarker = static_cast<std::size_t>(-1);

  void add(RowKey key, EngineStorageSpace space, std::optional<storage::Bytes> value) {
    key_bytes.insert(key_bytes.end(), key.begin(), key.end());
    key_ends.push_back(key_bytes.size());
    spaces.push_back(space);
    if (value) {
      value_of.push_back(owned_values.size());
      owned_values.push_back(std::move(*value));
    } else {
      value_of.push_back(kIndexMarker);
    }
  }
  storage::BytesView key(std::size_t row) const {
    const std::size_t start = row == 0 ? 0 : key_ends[row - 1];
    return storage::BytesView(key_bytes.data() + start, key_ends[row] - start);
  }
  storage::BytesView value(std::size_t row) const {
    static constexpr std::uint8_t kMarker[] = {kEventTypeIndexMarker};
    if (value_of[row] == kIndexMarker) return storage::BytesView(kMarker, 1);
    return storage::BytesView(owned_values[value_of[row]]);
  }
};

// Adds one run's rows on top of the head, moving it past them, as
// commit_checked_batch builds them: the head is read at the first run with a
// valid item, and a run without one adds nothing. A run that fails leaves
// the rows and the head as they were.
std::expected<void, EngineError> add_run(const DataScope& scope, const BranchRecord& branch,
                                         std::span<const EventAppendText> items, std::optional<EventLogHead>& head,
                                         BulkEventRows& rows, EventRunCounts& counts) {
  std::vector<std::string> types;
  types.reserve(items.size());
  for (const EventAppendText& item : items) {
    auto event_type = validate_event_type(std::string(item.event_type));
    // A refused item's type is left empty; no valid type is.
    types.push_back(event_type ? std::move(*event_type) : std::string());
    ++(event_type ? counts.appended : counts.refused);
  }
  if (counts.appended == 0) return {};
  if (!head) {
    auto loaded = load_event_metadata(scope, branch, AsOfPoint::latest());
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    head = std::move(*loaded);
  }
  if (auto room = check_sequence_room(*head, counts.appended); !room) return room;
  EventLogHead moved = *head;
  const std::size_t before = rows.key_ends.size();
  const std::size_t values_before = rows.owned_values.size();
  auto undo = [&] {
    rows.key_ends.resize(before);
    rows.spaces.resize(before);
    rows.value_of.resize(before);
    rows.owned_values.resize(values_before);
    rows.key_bytes.resize(before == 0 ? 0 : rows.key_ends.back());
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (types[i].empty()) continue;
    const std::uint64_t sequence = moved.next_sequence;
    const std::uint64_t timestamp = next_event_timestamp(moved);
    auto encoded = encode_new_event_record_text(sequence, types[i], items[i].payload, timestamp, moved.head_hash);
    if (!encoded) {
      undo();
      return std::unexpected(std::move(encoded.error()));
    }
    rows.add(event_sequence_row_key(scope.space, sequence), EngineStorageSpace::EventRows, std::move(encoded->value));
    rows.add(event_type_index_key(scope.space, types[i], sequence), EngineStorageSpace::EventTypeIndexRows,
             std::nullopt);
    advance_event_log_head(moved, sequence, timestamp, encoded->hash);
  }
  rows.add(build_row_key(RowFamily::EventLogMetadata, scope.space, kEventMetadataSuffix),
           EngineStorageSpace::EventMetadataRows, encode_event_log_head(moved));
  rows.run_ends.push_back(rows.key_ends.size());
  head = std::move(moved);
  return {};
}

}  // namespace

std::expected<std::vector<EventRunCounts>, EngineError> event_bulk_append_texts(
    const DataScope& scope, std::span<const std::span<const EventAppendText>> runs) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  std::vector<EventRunCounts> counts(runs.size());
  BulkEventRows rows;
  std::optional<EventLogHead> head;
  // A run that cannot be built ends the group there: the runs before it are
  // committed first, as each was committed before the next was built.
  std::optional<EngineError> stopped;
  for (std::size_t r = 0; r < runs.size() && !stopped; ++r) {
    if (auto added = add_run(scope, *branch, runs[r], head, rows, counts[r]); !added) {
      stopped = std::move(added.error());
    }
  }

  if (!rows.run_ends.empty()) {
    const std::size_t count = rows.key_ends.size();
    std::vector<storage::BytesView> keys(count), values(count);
    std::vector<std::uint8_t> spaces(count);
    for (std::size_t i = 0; i < count; ++i) {
      keys[i] = rows.key(i);
      values[i] = rows.value(i);
      spaces[i] = storage_space_id(rows.spaces[i]);
    }
    const BulkBatchRows bulk{spaces, {}, keys, values, rows.run_ends};
    auto committed = commit_batches_in_bulk(scope, *branch, bulk, [&](std::size_t b) -> std::expected<void, EngineError> {
      // Storage declined the group, or this run goes alone: the run's rows
      // the ordinary way.
      std::vector<RowMutation> mutations;
      const std::size_t start = b == 0 ? 0 : rows.run_ends[b - 1];
      mutations.reserve(rows.run_ends[b] - start);
      for (std::size_t i = start; i < rows.run_ends[b]; ++i) {
        mutations.push_back(RowMutation::put(
            StorageRowKey{storage::Bytes(keys[i].begin(), keys[i].end()), branch->storage_branch_id, rows.spaces[i]},
            storage::Bytes(values[i].begin(), values[i].end())));
      }
      auto receipt = commit_event_mutations(scope, *branch, std::move(mutations));
      if (!receipt) return std::unexpected(std::move(receipt.error()));
      return {};
    });
    if (!committed) return std::unexpected(std::move(committed.error()));
  }
  if (stopped) return std::unexpected(std::move(*stopped));
  return counts;
}

}  // namespace velmor::engine
