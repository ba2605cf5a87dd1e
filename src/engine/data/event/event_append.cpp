// Appends: single events, batches with one outcome per item, and replays of
// artifact events. Each call reads the head once, builds every row in memory
// while moving a local copy of the head, and commits all rows in one commit.

#include <limits>
#include <utility>

#include "core/json/normalize.h"
#include "core/panic.h"
#include "engine/codec/event_records.h"
#include "engine/control/database.h"
#include "engine/data/data_commit.h"
#include "engine/data/branch_resolution.h"
#include "engine/data/event/event_rows.h"
#include "engine/data/event/event_service.h"
#include "engine/space/space_mutations.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/payload_limits.h"

namespace velmor::engine {
namespace {

constexpr std::uint64_t kMaxSequence = std::numeric_limits<std::uint64_t>::max();

// One accepted item with its input position.
struct AcceptedItem {
  std::size_t position = 0;
  EventAppendItem item;
};

// The event row and the type index row of the event at `sequence`.
void put_event_rows(const DataScope& scope, const BranchRecord& branch, std::uint64_t sequence,
                    const std::string& event_type, storage::Bytes value, std::vector<RowMutation>& mutations) {
  mutations.push_back(RowMutation::put(event_row_key(scope, branch, sequence), std::move(value)));
  mutations.push_back(RowMutation::put(event_index_key_for(scope, branch, event_type, sequence),
                                       storage::Bytes{kEventTypeIndexMarker}));
}

// Builds the event of `type`/`payload` on top of the head, adds its event row
// and type index row, and moves the head past it.
std::expected<EventRecord, EngineError> append_event_rows(const DataScope& scope, const BranchRecord& branch,
                                                          EventLogHead& head, std::string event_type,
                                                          json::Value payload, std::uint64_t timestamp,
                                                          std::vector<RowMutation>& mutations) {
  const std::uint64_t sequence = head.next_sequence;
  // The stored payload reads back with sorted members and the last of a
  // repeated key; the record is built in that form so its hash is the one a
  // reader recomputes.
  json::normalize_dynamic(payload);
  // The payload's canonical text is written once, for the hash and the value.
  auto encoded = encode_new_event_record(sequence, event_type, payload, timestamp, head.head_hash);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  EventRecord record{std::move(event_type), std::move(payload), sequence, timestamp, head.head_hash, encoded->hash};
  put_event_rows(scope, branch, sequence, record.event_type, std::move(encoded->value), mutations);
  advance_event_log_head(head, record);
  return record;
}

}  // namespace

std::expected<void, EngineError> check_sequence_room(const EventLogHead& head, std::uint64_t count) {
  // After the call the head names next_sequence + count, which must fit.
  if (count > kMaxSequence - head.next_sequence) {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.event_batch",
                                                  "event log has no sequence numbers left for this append"));
  }
  return {};
}

std::expected<EventAppendItem, EngineError> validate_event_append_item(EventAppendItem item) {
  auto event_type = validate_event_type(std::move(item.event_type));
  if (!event_type) return std::unexpected(std::move(event_type.error()));
  auto payload = validate_event_payload(std::move(item.payload));
  if (!payload) return std::unexpected(std::move(payload.error()));
  return EventAppendItem{std::move(*event_type), std::move(*payload)};
}

std::expected<CommitReceipt, EngineError> commit_event_mutations(const DataScope& scope, const BranchRecord& branch,
                                                                 std::vector<RowMutation> mutations) {
  if (mutations.empty()) {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.event_batch",
                                                  "event batch must contain at least one mutation"));
  }
  return commit_data_mutations(scope, branch, std::move(mutations));
}

namespace {

// The commit of a checked batch: `slots` holds the outcome of each refused
// item in its position, `accepted` the items that passed in input order,
// and `append_one(item, head, timestamp, mutations, types)` adds an item's
// rows on top of the head, moves the head past it, adds the item's type to
// `types` and gives the item's sequence.
template <class Accepted, class AppendOne>
std::expected<EventBatchResult, EngineError> commit_checked_batch(const DataScope& scope, const BranchRecord& branch,
                                                                  std::vector<std::optional<EventAppendOutcome>> slots,
                                                                  std::vector<Accepted>& accepted,
                                                                  AppendOne&& append_one) {
  EventBatchResult result;
  const auto take_slots = [&] {
    result.items.reserve(slots.size());
    for (auto& slot : slots) {
      if (!slot) panic("batch item outcome recorded");
      result.items.push_back(std::move(*slot));
    }
  };
  if (accepted.empty()) {
    take_slots();
    return result;
  }

  auto head = load_event_metadata(scope, branch, AsOfPoint::latest());
  if (!head) return std::unexpected(std::move(head.error()));
  if (auto room = check_sequence_room(*head, accepted.size()); !room) return std::unexpected(std::move(room.error()));

  std::vector<RowMutation> mutations;
  mutations.reserve(2 * accepted.size() + 1);
  std::vector<std::pair<std::size_t, std::uint64_t>> appended;  // position, sequence
  appended.reserve(accepted.size());
  std::vector<std::string> appended_types;
  appended_types.reserve(accepted.size());
  for (Accepted& entry : accepted) {
    const std::uint64_t timestamp = next_event_timestamp(*head);
    auto sequence = append_one(entry, *head, timestamp, mutations, appended_types);
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    appended.emplace_back(entry.position, *sequence);
  }
  mutations.push_back(RowMutation::put(event_meta_key(scope, branch), encode_event_log_head(*head)));

  auto receipt = commit_event_mutations(scope, branch, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));

  for (std::size_t i = 0; i < appended.size(); ++i) {
    EventAppendOutcome applied;
    applied.sequence = appended[i].second;
    applied.version = receipt->version;
    applied.timestamp = receipt->timestamp;
    applied.event_type = std::move(appended_types[i]);
    slots[appended[i].first] = std::move(applied);
  }
  result.commit = *receipt;
  take_slots();
  return result;
}

// An accepted item given as text: its checked type and its payload's text.
struct AcceptedText {
  std::size_t position = 0;
  std::string event_type;
  std::string_view payload;
};

}  // namespace

std::expected<EventBatchResult, EngineError> event_batch_append(const DataScope& scope,
                                                                std::vector<EventAppendItem> items) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));

  std::vector<std::optional<EventAppendOutcome>> slots(items.size());
  std::vector<AcceptedItem> accepted;
  accepted.reserve(items.size());
  for (std::size_t position = 0; position < items.size(); ++position) {
    auto checked = validate_event_append_item(std::move(items[position]));
    if (!checked) {
      EventAppendOutcome refused;
      refused.error = checked.error().copy_into_item_outcome();
      slots[position] = std::move(refused);
    } else {
      accepted.push_back(AcceptedItem{position, std::move(*checked)});
    }
  }
  return commit_checked_batch(
      scope, *branch, std::move(slots), accepted,
      [&](AcceptedItem& entry, EventLogHead& head, std::uint64_t timestamp, std::vector<RowMutation>& mutations,
          std::vector<std::string>& types) -> std::expected<std::uint64_t, EngineError> {
        auto record = append_event_rows(scope, *branch, head, std::move(entry.item.event_type),
                                        std::move(entry.item.payload), timestamp, mutations);
        if (!record) return std::unexpected(std::move(record.error()));
        types.push_back(std::move(record->event_type));
        return record->sequence;
      });
}

std::expected<EventBatchResult, EngineError> event_batch_append_texts(const DataScope& scope,
                                                                      std::span<const EventAppendText> items) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));

  // A stored-form object always passes the payload rule: only the type can
  // refuse an item.
  std::vector<std::optional<EventAppendOutcome>> slots(items.size());
  std::vector<AcceptedText> accepted;
  accepted.reserve(items.size());
  for (std::size_t position = 0; position < items.size(); ++position) {
    auto event_type = validate_event_type(std::string(items[position].event_type));
    if (!event_type) {
      EventAppendOutcome refused;
      refused.error = event_type.error().copy_into_item_outcome();
      slots[position] = std::move(refused);
    } else {
      accepted.push_back(AcceptedText{position, std::move(*event_type), items[position].payload});
    }
  }
  return commit_checked_batch(
      scope, *branch, std::move(slots), accepted,
      [&](AcceptedText& entry, EventLogHead& head, std::uint64_t timestamp, std::vector<RowMutation>& mutations,
          std::vector<std::string>& types) -> std::expected<std::uint64_t, EngineError> {
        const std::uint64_t sequence = head.next_sequence;
        auto encoded =
            encode_new_event_record_text(sequence, entry.event_type, entry.payload, timestamp, head.head_hash);
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        put_event_rows(scope, *branch, sequence, entry.event_type, std::move(encoded->value), mutations);
        advance_event_log_head(head, sequence, timestamp, encoded->hash);
        types.push_back(std::move(entry.event_type));
        return sequence;
      });
}

std::expected<EventAppendReceipt, EngineError> event_append(const DataScope& scope, std::string event_type,
                                                            json::Value payload) {
  std::vector<EventAppendItem> items;
  items.push_back(EventAppendItem{std::move(event_type), std::move(payload)});
  auto batch = event_batch_append(scope, std::move(items));
  if (!batch) return std::unexpected(std::move(batch.error()));
  EventAppendOutcome& outcome = batch->items.front();
  if (outcome.error) {
    // The single item was refused: hand its validator error back whole.
    const EngineItemError& refused = *outcome.error;
    return std::unexpected(
        EngineError::with_details(refused.code, refused.message, refused.details, refused.hints, nullptr));
  }
  if (!outcome.sequence || !batch->commit) panic("applied event outcome carries its sequence and commit");
  return EventAppendReceipt{*batch->commit, std::move(*outcome.event_type), *outcome.sequence};
}

std::expected<void, EngineError> import_event_record(const DataScope& scope, std::vector<ReplayedEvent> events) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (events.empty()) return {};

  auto head = load_event_metadata(scope, *branch, AsOfPoint::latest());
  if (!head) return std::unexpected(std::move(head.error()));
  if (auto room = check_sequence_room(*head, events.size()); !room) return std::unexpected(std::move(room.error()));

  std::vector<RowMutation> mutations;
  mutations.reserve(2 * events.size() + 1);
  for (ReplayedEvent& event : events) {
    // The artifact import checks its events before replaying them; checking
    // again here keeps a record that could never be read back (and would
    // break the chain for every later reader) out of the log whatever the
    // caller did.
    auto checked = validate_event_append_item(EventAppendItem{std::move(event.event_type), std::move(event.payload)});
    if (!checked) return std::unexpected(std::move(checked.error()));
    event.event_type = std::move(checked->event_type);
    event.payload = std::move(checked->payload);
    // The floor is the last timestamp plus one; at the largest timestamp the
    // floor stays there and nothing can follow it.
    if (head->last_timestamp &&
        (*head->last_timestamp == std::numeric_limits<std::uint64_t>::max() ||
         event.timestamp < *head->last_timestamp + 1)) {
      return std::unexpected(EngineError::new_error(
          "corruption.engine.artifact_payload", "replayed event timestamp regresses below the log's monotonic floor"));
    }
    auto record = append_event_rows(scope, *branch, *head, std::move(event.event_type), std::move(event.payload),
                                    event.timestamp, mutations);
    if (!record) return std::unexpected(std::move(record.error()));
  }
  mutations.push_back(RowMutation::put(event_meta_key(scope, *branch), encode_event_log_head(*head)));

  auto receipt = commit_event_mutations(scope, *branch, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return {};
}

}  // namespace velmor::engine
