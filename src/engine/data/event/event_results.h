#pragma once
// What the event log service takes and hands back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "engine/codec/event_records.h"
#include "engine/error/engine_error.h"
#include "engine/data/commit_receipt.h"
#include "engine/validation/chain_verification.h"

namespace velmor::engine {

// One event as its row holds it: type, payload, sequence, the event's own
// timestamp, and the two hashes that chain it.
using EventRecord = StoredEventRecord;

// One event to append.
struct EventAppendItem {
  std::string event_type;
  json::Value payload;

  friend bool operator==(const EventAppendItem&, const EventAppendItem&) = default;
};

// The outcome of one item of an append, in the item's input position: an
// applied item carries its sequence, the version and timestamp of the commit
// that wrote it and its type; a refused item carries only its error.
struct EventAppendOutcome {
  std::optional<std::uint64_t> sequence;
  std::optional<std::uint64_t> version;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> event_type;
  std::optional<EngineItemError> error;

  friend bool operator==(const EventAppendOutcome&, const EventAppendOutcome&) = default;
};

// The result of a batch append: the receipt of its one commit (absent when no
// item was accepted) and one outcome per input item, in input order.
struct EventBatchResult {
  std::optional<CommitReceipt> commit;
  std::vector<EventAppendOutcome> items;

  friend bool operator==(const EventBatchResult&, const EventBatchResult&) = default;
};

// The result of a single append. The event's hash and own timestamp are not
// part of it: a caller who needs them reads the event.
struct EventAppendReceipt {
  CommitReceipt commit;
  std::string event_type;
  std::uint64_t sequence = 0;

  friend bool operator==(const EventAppendReceipt&, const EventAppendReceipt&) = default;
};

// One event replayed from an artifact bundle with the timestamp it carries.
struct ReplayedEvent {
  std::string event_type;
  json::Value payload;
  std::uint64_t timestamp = 0;

  friend bool operator==(const ReplayedEvent&, const ReplayedEvent&) = default;
};

// One event as read, with the commit version and commit timestamp of the
// commit that wrote its row (not the event's own timestamp, which is
// event.timestamp).
struct VersionedEvent {
  EventRecord event;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;

  friend bool operator==(const VersionedEvent&, const VersionedEvent&) = default;
};

// One page of events. last_sequence is present exactly when has_more is: the
// sequence of the page's last event, after which the next page starts.
struct EventPage {
  std::vector<VersionedEvent> events;
  bool has_more = false;
  std::optional<std::uint64_t> last_sequence;

  friend bool operator==(const EventPage&, const EventPage&) = default;
};

// The verdict of a chain verification: {valid, length, first_invalid, error}.
using EventChainVerification = ChainVerification;

}  // namespace velmor::engine
