#pragma once
// The engine's event log service: one append-only, hash-chained log of typed
// events per product space of each branch.
//
// A log is three row families of the space on the branch's storage branch:
//   'e' <sequence u64 BE>            the stored event record   (events space)
//   'E' "meta"                       the log head              (event meta space)
//   't' <u16 BE len><type><seq BE>   one byte 0x01 per event   (type index space)
// Sequences are dense from 0, event timestamps rise strictly, and each event's
// hash covers the hash of the one before it, so anyone holding the rows can
// recompute the whole chain.
//
// Every operation takes a DataScope the executor has resolved, looks its
// branch up again (resolve_branch) and returns its whole result or one
// EngineError. An append reads the head at the branch head, builds every row
// in memory and commits them all in one commit (with the space's catalog rows
// first when the space is new), or commits nothing. Reads skip deletion
// markers. The "_as_of" forms read the branch as of a commit timestamp (the
// newest commit at or before it).
//
// The service keeps no state and takes no lock. Reading the head and
// committing are not atomic by themselves: the executor runs the commands of
// a database one at a time, and each commit expects the branch's generation.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "engine/codec/branch_record.h"
#include "engine/error/engine_error.h"
#include "engine/control/scopes.h"
#include "engine/data/event/event_results.h"
#include "engine/data/event/event_rows.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// Appends.

// One event. A refused type or payload is returned as the validator's error
// and nothing is written.
std::expected<EventAppendReceipt, EngineError> event_append(const DataScope& scope, std::string event_type,
                                                            json::Value payload);
// Every valid item, in input order, in one commit; refused items get an
// error outcome and take no sequence. With no valid item (an empty list
// included) nothing is read or committed and the commit is absent. A failure
// after the items were checked (head read, hash, encoding, commit) fails the
// whole call and writes nothing.
std::expected<EventBatchResult, EngineError> event_batch_append(const DataScope& scope,
                                                                std::vector<EventAppendItem> items);
// An item whose payload is held as text: an object in stored form (the
// text is_stored_form_json accepts and starts with '{').
struct EventAppendText {
  std::string_view event_type;
  std::string_view payload;
};
// event_batch_append for items whose payloads are such texts, without a
// payload tree: the same rows, outcomes and errors as for the payloads the
// texts read as. A text of any other form is the caller's defect.
std::expected<EventBatchResult, EngineError> event_batch_append_texts(const DataScope& scope,
                                                                      std::span<const EventAppendText> items);
// Runs of such items, each appended as one event_batch_append_texts call
// would append it (the same rows, hashes, outcomes and errors, one commit
// per run with at least one valid item), handed to storage together so that
// an in-memory database installs their rows at once. A run that fails ends
// the call with its error: the runs before it stay written, none of it.
// The counts of each run: items appended, items refused.
struct EventRunCounts {
  std::uint64_t appended = 0;
  std::uint64_t refused = 0;
};
std::expected<std::vector<EventRunCounts>, EngineError> event_bulk_append_texts(
    const DataScope& scope, std::span<const std::span<const EventAppendText>> runs);
// Replays artifact events into the log in one commit with the timestamps they
// carry. Each must be above the log's last timestamp and above the one before
// it ("corruption.engine.artifact_payload"). The caller checks types and
// payloads first; an event that still breaks a rule fails the whole call with
// the rule's error, so no unreadable record ever enters the log.
std::expected<void, EngineError> import_event_record(const DataScope& scope, std::vector<ReplayedEvent> events);

// The event type rule, then the payload rule; the first failure.
std::expected<EventAppendItem, EngineError> validate_event_append_item(EventAppendItem item);

// The log head.

// A sequence number past the last one would wrap to 0 and overwrite the first
// event, so a log that cannot take `count` more events refuses the append
// ("invalid_argument.engine.event_batch").
std::expected<void, EngineError> check_sequence_room(const EventLogHead& head, std::uint64_t count);

// The head at the read point; the fresh head when the space has no head row
// or a deletion marker there.
std::expected<EventLogHead, EngineError> load_event_metadata(const DataScope& scope, const BranchRecord& branch,
                                                             AsOfPoint at);
// The timestamp of the next event: now, but at least the head's last
// timestamp plus one (saturating).
std::uint64_t next_event_timestamp(const EventLogHead& head);
std::uint64_t next_event_timestamp(const EventLogHead& head, std::uint64_t now_micros);
// Moves the head past one appended event.
void advance_event_log_head(EventLogHead& head, const EventRecord& record);
void advance_event_log_head(EventLogHead& head, std::uint64_t sequence, std::uint64_t timestamp,
                            const EventHash& hash);
// Commits the rows of one append on the branch, behind the catalog rows of a
// new space, expecting the branch's generation. An empty list is
// "invalid_argument.engine.event_batch". The receipt counts the given rows
// only.
std::expected<CommitReceipt, EngineError> commit_event_mutations(const DataScope& scope, const BranchRecord& branch,
                                                                 std::vector<RowMutation> mutations);

// Row addresses on the branch's storage branch.
StorageRowKey event_row_key(const DataScope& scope, const BranchRecord& branch, std::uint64_t sequence);
StorageRowKey event_meta_key(const DataScope& scope, const BranchRecord& branch);
StorageRowKey event_index_key_for(const DataScope& scope, const BranchRecord& branch, std::string_view event_type,
                                  std::uint64_t sequence);

// Point reads and counts.

// Absent for a sequence never appended (or deleted); a stored row that does
// not decode is an error.
std::expected<std::optional<VersionedEvent>, EngineError> event_get(const DataScope& scope, std::uint64_t sequence);
std::expected<std::optional<VersionedEvent>, EngineError> event_get_as_of(const DataScope& scope,
                                                                          std::uint64_t sequence,
                                                                          std::uint64_t as_of);
// At the branch head; a row that does not decode fails rather than answers.
std::expected<bool, EngineError> event_exists(const DataScope& scope, std::uint64_t sequence);
// The head's next_sequence (one point read).
std::expected<std::uint64_t, EngineError> event_count(const DataScope& scope);
// The live event rows at the as-of point, each decoded.
std::expected<std::uint64_t, EngineError> event_count_as_of(const DataScope& scope, std::uint64_t as_of);

// Pages. A limit of 0 is the empty page, returned before anything is read; an
// absent limit means no limit.

// Sequences start_seq (inclusive) to min(end_seq, next_sequence) (exclusive)
// at the branch head, ascending, or descending when reversed (then the newest
// of the range come first). A type filter keeps exactly equal types.
std::expected<EventPage, EngineError> event_range(const DataScope& scope, std::uint64_t start_seq,
                                                  std::optional<std::uint64_t> end_seq,
                                                  std::optional<std::uint64_t> limit, bool reverse,
                                                  std::optional<std::string> event_type);
// The events event_range(scope, start_seq, none, limit, ascending,
// event_type) answers, with the same checks and errors, each handed to
// `visit` in order as text without building its payload's tree.
std::expected<void, EngineError> event_range_texts(const DataScope& scope, std::uint64_t start_seq,
                                                   std::optional<std::uint64_t> limit,
                                                   const std::optional<std::string>& event_type,
                                                   FunctionRef<void(const EventTextRow&)> visit);
// Events whose own timestamp t has start_ts <= t < end_ts, ordered by (t,
// sequence), reversed on request.
std::expected<EventPage, EngineError> event_range_by_time(const DataScope& scope, std::uint64_t start_ts,
                                                          std::optional<std::uint64_t> end_ts,
                                                          std::optional<std::uint64_t> limit, bool reverse,
                                                          std::optional<std::string> event_type);
// Events after `after_sequence` (exclusive) in ascending order, at the as-of
// point when one is given; a caller continues with the page's last_sequence.
std::expected<EventPage, EngineError> event_list(const DataScope& scope, std::optional<std::string> event_type,
                                                 std::optional<std::uint64_t> after_sequence,
                                                 std::optional<std::uint64_t> limit,
                                                 std::optional<std::uint64_t> as_of);

// The distinct event types of the log in byte order of the type text. At the
// head they come from the type index (one index row per type); as of a point
// from the events themselves.
std::expected<std::vector<std::string>, EngineError> event_list_types(const DataScope& scope);
std::expected<std::vector<std::string>, EngineError> event_list_types_as_of(const DataScope& scope,
                                                                            std::uint64_t as_of);

// Chain verification at the branch head. A broken chain is a result (the
// first invalid sequence and why), not an error; only a log that cannot be
// read fails.
std::expected<EventChainVerification, EngineError> event_verify_chain(const DataScope& scope);

}  // namespace velmor::engine
