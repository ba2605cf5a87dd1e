// Bulk appends: runs of stored-form items, each run the commit one
// event_batch_append_texts call makes, built on one head carried from run to
// run and handed to storage together (commit_batches_in_bulk). Each run's
// rows are its event records, their type index rows and the log head, in
// three storage spaces: the group gives every row its own.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "engine/codec/event_records.h"
#include "engine/data/branch_resolution.h"
#include "engine/data/bulk_commit.h"
#include "engine/data/event/event_service.h"
#include "engine/data/event/event_rows.h"
#include "engine/persistence/key_components.h"
#include "engine/persistence/row_key.h"
#include "engine/validation/name_rules.h"

namespace velmor::engine {
namespace {

// The rows of the runs built so far: keys one after another in `key_bytes`,
// the values that are not index markers one after another in `value_bytes`
// (rather than each in a buffer of its own), and where each committing run
// ends.
struct BulkEventRows {
  // Its first key_size bytes are the keys; the rest, up to key_room, is
  // room for more, never written before a key is (no page of it is touched
  // ahead).
  std::unique_ptr<std::uint8_t[]> key_bytes;
  std::size_t key_size = 0;
  std::size_t key_room = 0;
  std::vector<std::size_t> key_ends;
  std::vector<EngineStorageSpace> spaces;
  std::string value_bytes;
  std::vector<std::size_t> value_ends;  // per row: the end of its value, or kIndexMarker
  std::vector<std::size_t> run_ends;    // rows

  static constexpr std::size_t kIndexMarker = static_cast<std::size_t>(-1);

  // A row whose key is `prefix` then `suffix`; its value is what was
  // appended to value_bytes since the last row with a value, or the index
  // marker.
  void add(storage::BytesView prefix, storage::BytesView suffix, EngineStorageSpace space, bool index_marker) {
    // Copied into room made ahead rather than inserted: the general
    // insert, or a resize for each key, cost more than the key's few bytes.
    const std::size_t at = key_size;
    const std::size_t end = at + prefix.size() + suffix.size();
    if (end > key_room) make_key_room(std::max(end, 2 * key_room));
    key_size = end;
    if (!prefix.empty()) std::memcpy(key_bytes.get() + at, prefix.data(), prefix.size());
    if (!suffix.empty()) std::memcpy(key_bytes.get() + at + prefix.size(), suffix.data(), suffix.size());
    key_ends.push_back(key_size);
    spaces.push_back(space);
    value_ends.push_back(index_marker ? kIndexMarker : value_bytes.size());
  }
  storage::BytesView key(std::size_t row) const {
    const std::size_t start = row == 0 ? 0 : key_ends[row - 1];
    return storage::BytesView(key_bytes.get() + start, key_ends[row] - start);
  }
  // Room for `room` bytes of keys in all, the keys so far kept.
  void make_key_room(std::size_t room) {
    if (room <= key_room) return;
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(room);
    if (key_size != 0) std::memcpy(grown.get(), key_bytes.get(), key_size);
    key_bytes = std::move(grown);
    key_room = room;
  }
  // Called in row order, with `value_start` the end of the last value seen
  // (0 at first) and `all` the bytes of value_bytes, wherever they now lie.
  storage::BytesView value(std::size_t row, storage::BytesView all, std::size_t& value_start) const {
    static constexpr std::uint8_t kMarker[] = {kEventTypeIndexMarker};
    if (value_ends[row] == kIndexMarker) return storage::BytesView(kMarker, 1);
    const storage::BytesView value = all.subspan(value_start, value_ends[row] - value_start);
    value_start = value_ends[row];
    return value;
  }
};

// The key of a type's index rows without the sequence at its end, for the
// last type asked (a run's events mostly share a few types).
class TypeIndexPrefix {
 public:
  explicit TypeIndexPrefix(std::string_view space) : space_(space) {}
  storage::BytesView of(std::string_view event_type) {
    if (!cached_ || event_type != type_) {
      prefix_ = event_type_index_key(space_, event_type, 0);
      prefix_.resize(prefix_.size() - sizeof(std::uint64_t));
      type_ = event_type;
      cached_ = true;
    }
    return prefix_;
  }

 private:
  std::string_view space_;
  std::string type_;
  storage::Bytes prefix_;
  bool cached_ = false;
};

// Adds one run's rows on top of the head, moving it past them, as
// commit_checked_batch builds them: the head is read at the first run with a
// valid item, and a run without one adds nothing. A run that fails leaves
// the rows and the head as they were.
std::expected<void, EngineError> add_run(const DataScope& scope, const BranchRecord& branch,
                                         std::span<const EventAppendText> items, std::optional<EventLogHead>& head,
                                         BulkEventRows& rows, EventRunCounts& counts) {
  // Whether each item's type passes the type rule (a refused item is
  // counted and skipped); the items' own texts are used from here on.
  std::vector<std::uint8_t> valid(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    valid[i] = event_type_rule(items[i].event_type).has_value();
    ++(valid[i] ? counts.appended : counts.refused);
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
  const std::size_t values_before = rows.value_bytes.size();
  auto undo = [&] {
    rows.key_ends.resize(before);
    rows.spaces.resize(before);
    rows.value_ends.resize(before);
    rows.value_bytes.resize(values_before);
    rows.key_size = before == 0 ? 0 : rows.key_ends.back();
  };
  const RowKey event_prefix = event_family_prefix(scope.space);
  TypeIndexPrefix index_prefix(scope.space);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!valid[i]) continue;
    const std::string_view event_type = items[i].event_type;
    const std::uint64_t sequence = moved.next_sequence;
    const std::uint64_t timestamp = next_event_timestamp(moved);
    auto hash = append_new_event_record_text(rows.value_bytes, sequence, event_type, items[i].payload, timestamp,
                                             moved.head_hash);
    if (!hash) {
      undo();
      return std::unexpected(std::move(hash.error()));
    }
    const auto sequence_key = sequence_bytes(sequence);
    rows.add(event_prefix, sequence_key, EngineStorageSpace::EventRows, false);
    rows.add(index_prefix.of(event_type), sequence_key, EngineStorageSpace::EventTypeIndexRows, true);
    advance_event_log_head(moved, sequence, timestamp, *hash);
  }
  {
    const storage::Bytes head_value = encode_event_log_head(moved);
    rows.value_bytes.append(reinterpret_cast<const char*>(head_value.data()), head_value.size());
  }
  rows.add(build_row_key(RowFamily::EventLogMetadata, scope.space, kEventMetadataSuffix), {},
           EngineStorageSpace::EventMetadataRows, false);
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
  {
    // Room for every run's rows at once, so that the buffers are not copied
    // as they grow: a record is its type (escapes aside), its payload and
    // at most 158 bytes more (the hashes and the body's names and numbers);
    // a key is under 64 bytes past its type. A guess short of the truth
    // only costs a copy as the buffer grows.
    std::size_t items = 0;
    std::size_t value_bytes = 0;
    std::size_t key_bytes = 0;
    for (const auto run : runs) {
      items += run.size();
      for (const EventAppendText& item : run) {
        value_bytes += item.event_type.size() + item.payload.size() + 160;
        key_bytes += item.event_type.size() + 2 * 64;
      }
    }
    rows.value_bytes.reserve(value_bytes + runs.size() * 256);
    rows.make_key_room(key_bytes + runs.size() * 64);
    rows.key_ends.reserve(2 * items + runs.size());
    rows.spaces.reserve(2 * items + runs.size());
    rows.value_ends.reserve(2 * items + runs.size());
  }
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
    // The records are handed to storage with their buffer, which an
    // in-memory table may keep and point into rather than copy them (the
    // room past them, never written, is never resident).
    auto records = std::make_shared<const std::string>(std::move(rows.value_bytes));
    const storage::BytesView all_values = storage::view_of(*records);
    std::size_t value_start = 0;
    for (std::size_t i = 0; i < count; ++i) {
      keys[i] = rows.key(i);
      values[i] = rows.value(i, all_values, value_start);
      spaces[i] = storage_space_id(rows.spaces[i]);
    }
    BulkBatchRows bulk{spaces, {}, keys, values, rows.run_ends};
    bulk.values_kept_bytes = records->size();
    bulk.values_keeper = std::move(records);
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
