// Chain verification: walks the visible event rows of a log at the branch
// head and reports the first place where the chain breaks.

#include <algorithm>
#include <utility>

#include "engine/codec/event_records.h"
#include "engine/control/database.h"
#include "engine/data/branch_resolution.h"
#include "engine/data/event/event_rows.h"
#include "engine/data/event/event_service.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {

// Loads the log head, then every row under the space's event prefix, and walks the rows in scan
// order while carrying the sequence expected next and the hash of the event before. A row that
// does not decode, is out of sequence or names another previous hash ends the walk with a failed
// verdict; trouble resolving the branch or reading the head or rows is returned as an error
// instead. Only after the walk are the row count and the last hash compared with the head.
std::expected<EventChainVerification, EngineError> event_verify_chain(const DataScope& scope) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto head = load_event_metadata(scope, *branch, AsOfPoint::latest());
  if (!head) return std::unexpected(std::move(head.error()));
  auto rows = scan_prefix_rows(scope.database.storage(), branch->storage_branch_id, EngineStorageSpace::EventRows,
                               event_family_prefix(scope.space), AsOfPoint::latest(), std::nullopt, std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));

  const std::uint64_t length = head->next_sequence;
  std::uint64_t expected = 0;
  EventHash previous{};
  std::uint64_t visible = 0;
  for (const EngineRow& row : *rows) {
    if (row.is_tombstone) continue;
    ++visible;
    auto sequence = decode_event_row_key(scope.space, row.key);
    if (!sequence) return chain_verification_failure(length, expected, sequence.error().display());
    // For rows 0, 1 and 3 the third one fails here with 2 expected, so the verdict names the
    // missing sequence.
    if (*sequence != expected) return chain_verification_failure(length, expected, "event sequence is not dense");
    if (!row.value) return chain_verification_failure(length, expected, "stored event row is missing a value");
    auto record = decode_stored_event_record(expected, *row.value);
    if (!record) return chain_verification_failure(length, expected, record.error().display());
    if (record->previous_hash != previous) {
      return chain_verification_failure(length, record->sequence, "event previous hash does not match prior event");
    }
    previous = record->hash;
    ++expected;
  }

  if (visible != length) {
    // Three rows under a head that counts 5 give min(3, 5) = 3, the first missing sequence.
    return chain_verification_failure(length, std::min(visible, length), "event log length does not match metadata");
  }
  if (previous != head->head_hash) {
    // The last event is named; the test for 0 keeps length - 1 from wrapping on an empty log.
    return chain_verification_failure(length, length == 0 ? 0 : length - 1,
                                      "event metadata head hash does not match visible chain");
  }
  return EventChainVerification{true, length, std::nullopt, std::nullopt};
}

}  // namespace velmor::engine
