// The single-key and range kv commands.
//
// Every data handler checks in the same order: its own arguments, then the
// time-travel selector (reads only), then the scope, then exactly one engine
// call. Nothing is written before the engine call, so a refused argument
// never touches storage and is reported even for a branch that does not
// exist.

#include <limits>
#include <type_traits>
#include <optional>
#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "engine/data/kv/kv_service.h"
#include "engine/validation/argument_checks.h"
#include "executor/batch/write_outcomes.h"
#include "executor/handlers/listing_limits.h"
#include "executor/output/result_builders.h"
#include "executor/command/records/kv_commands.h"
#include "executor/executor.h"
#include "executor/output/kv_outputs.h"
#include "executor/output/point_output.h"
#include "executor/output/scalar_payloads.h"
#include "executor/scope/command_scope.h"

namespace velmor::executor {

namespace {

// A key, prefix, cursor or start must not be empty.
std::expected<Bytes, ExecutorError> checked_key(Bytes key) {
  // Takes the key by value and hands the accepted one back, so callers go on with the returned key
  // and leave the request's field alone. The engine's error is converted here, which lets callers
  // pass it on unchanged.
  auto checked = engine::validate_kv_key_arg(std::move(key));
  if (!checked) return std::unexpected(convert_engine_error(std::move(checked.error())));
  return std::move(*checked);
}

// Absent and empty are different cases: an absent value passes through as absent, while one that
// is present but empty goes to checked_key like a required key.
std::expected<std::optional<Bytes>, ExecutorError> checked_optional_key(std::optional<Bytes> key) {
  if (!key) return std::optional<Bytes>{};
  auto checked = checked_key(std::move(*key));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<Bytes>(std::move(*checked));
}

// The view borrows the bytes, so the optional passed in must outlive the engine call that uses the
// view. The handlers pass locals that live until they return; a temporary would leave the view
// dangling.
std::optional<storage::BytesView> view_of(const std::optional<Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return storage::BytesView(*bytes);
}

// Takes the row by value so that callers can move it in; key and value then reach the record
// without a copy of their bytes.
KvEntryRecord entry_record(engine::KvRow row) {
  return KvEntryRecord{std::move(row.key), std::move(row.value), row.version, row.timestamp};
}

// The single-key commands' work, shared by their handlers and by
// execute_point, which runs them from a record held in place.
std::expected<Lookup<VersionedBytes>, ExecutorError> run_kv_get(Executor& executor, cmd::KvGet& request) {
  auto key = checked_key(std::move(request.key));
  if (!key) return std::unexpected(std::move(key.error()));
  // The result has two layers: the outer one holds an error, the inner one is empty when the
  // command reads the present. That is why the code below tests *as_of and reads the point in time
  // as **as_of.
  auto as_of = resolve_as_of(executor, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(executor, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto read = *as_of ? engine::kv_get_as_of(*scope, *key, **as_of) : engine::kv_get(*scope, *key);
  if (!read) return std::unexpected(convert_engine_error(std::move(read.error())));
  // A key that is not there is a successful miss. Only a failed read takes the error path above.
  if (!*read) return Lookup<VersionedBytes>::miss();
  auto& value = **read;
  return Lookup<VersionedBytes>::hit(VersionedBytes{std::move(value.value), value.version, value.timestamp});
}

// Consumes the request: key and value are moved out, so the same record cannot be run a second
// time.
std::expected<KvWriteResult, ExecutorError> run_kv_put(Executor& executor, cmd::KvPut& request) {
  auto key = checked_key(std::move(request.key));
  if (!key) return std::unexpected(std::move(key.error()));
  auto scope = resolve_command_scope(executor, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The engine reads the key; the output keeps it to echo it.
  auto put = engine::kv_put(*scope, *key, std::move(request.value));
  if (!put) return std::unexpected(convert_engine_error(std::move(put.error())));
  return KvWriteResult{std::move(*key), stored_effect(put->created), commit_info_from_receipt(put->receipt)};
}

std::expected<KvDeleteResult, ExecutorError> run_kv_delete(Executor& executor, cmd::KvDelete& request) {
  auto key = checked_key(std::move(request.key));
  if (!key) return std::unexpected(std::move(key.error()));
  auto scope = resolve_command_scope(executor, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto deleted = engine::kv_delete(*scope, *key);
  if (!deleted) return std::unexpected(convert_engine_error(std::move(deleted.error())));
  // A delete that comes back without a receipt reports no commit. The effect is derived separately
  // from the deleted flag.
  std::optional<CommitInfo> commit;
  if (deleted->receipt) commit = commit_info_from_receipt(*deleted->receipt);
  return KvDeleteResult{std::move(*key), delete_effect(deleted->deleted), std::move(commit)};
}

// Always reads the present state: no time-travel selector is resolved here, unlike in run_kv_get.
std::expected<BoolPayload, ExecutorError> run_kv_exists(Executor& executor, cmd::KvExists& request) {
  auto key = checked_key(std::move(request.key));
  if (!key) return std::unexpected(std::move(key.error()));
  auto scope = resolve_command_scope(executor, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto exists = engine::kv_exists(*scope, *key);
  if (!exists) return std::unexpected(convert_engine_error(std::move(exists.error())));
  return BoolPayload{*exists};
}

// The kind each single-key command answers with.
OutputKind point_output_kind(const cmd::KvGet&) { return OutputKind::KvVersionedValue; }
OutputKind point_output_kind(const cmd::KvPut&) { return OutputKind::WriteResult; }
OutputKind point_output_kind(const cmd::KvDelete&) { return OutputKind::DeleteResult; }
OutputKind point_output_kind(const cmd::KvExists&) { return OutputKind::Bool; }

// The return type depends on R, since the branches that do not match are discarded at compile time
// and leave a single return. A new single-key command needs a branch here and a point_output_kind
// overload; without the branch this returns void and the callers do not compile.
template <class R>
auto run_point(Executor& executor, R& request) {
  if constexpr (std::is_same_v<R, cmd::KvGet>) return run_kv_get(executor, request);
  if constexpr (std::is_same_v<R, cmd::KvPut>) return run_kv_put(executor, request);
  if constexpr (std::is_same_v<R, cmd::KvDelete>) return run_kv_delete(executor, request);
  if constexpr (std::is_same_v<R, cmd::KvExists>) return run_kv_exists(executor, request);
}

// Route for a command held in the general Command type. execute_point runs the same work from a
// PointCommand, so behaviour added here alone would not reach that route.
template <class R>
CommandResult run_boxed(Executor& executor, Command& command) {
  auto& request = command.as<R>();
  auto payload = run_point(executor, request);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // The request has been partly moved from by now. That does no harm because point_output_kind
  // picks its answer from the type and reads no field.
  return Output::make(point_output_kind(request), std::move(*payload));
}

}  // namespace

CommandResult Executor::kv_get(Command& command) { return run_boxed<cmd::KvGet>(*this, command); }
CommandResult Executor::kv_put(Command& command) { return run_boxed<cmd::KvPut>(*this, command); }
CommandResult Executor::kv_delete(Command& command) { return run_boxed<cmd::KvDelete>(*this, command); }
CommandResult Executor::kv_exists(Command& command) { return run_boxed<cmd::KvExists>(*this, command); }

PointResult Executor::execute_point(PointCommand& command) {
  // Declared first so that it lives until the visit has returned and covers the whole command.
  const InterruptMark interrupts;
  return std::visit(
      [&](auto& request) -> PointResult {
        // The visitor is instantiated for each alternative of the record, and each payload type is
        // converted into the one PointOutput type that all alternatives must return.
        auto payload = run_point(*this, request);
        if (!payload) return std::unexpected(std::move(payload.error()));
        return PointOutput{point_output_kind(request), std::move(*payload)};
      },
      command.record);
}

CommandResult Executor::kv_list(Command& command) {
  auto& request = command.as<cmd::KvList>();
  // Prefix before cursor: when both are bad, the prefix error is the one reported.
  auto prefix = checked_optional_key(std::move(request.prefix));
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto cursor = checked_optional_key(std::move(request.cursor));
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));

  // With neither cursor nor limit, the whole listing is fetched by one unpaged call and returned
  // as the last page. Either of the two alone is enough to take the paged path below.
  if (!*cursor && !request.limit) {
    auto keys = *as_of ? engine::kv_list_as_of(*scope, view_of(*prefix), **as_of)
                       : engine::kv_list(*scope, view_of(*prefix));
    if (!keys) return std::unexpected(convert_engine_error(std::move(keys.error())));
    return Output::make(OutputKind::KeysPage, KeysPage::last(std::move(*keys)));
  }
  // Reached without a limit only when a cursor was given; the listing then runs from the cursor
  // with no bound on the page.
  const std::uint64_t limit = request.limit.value_or(kNoLimit);
  auto page = *as_of ? engine::kv_list_page_as_of(*scope, view_of(*prefix), view_of(*cursor), limit, **as_of)
                     : engine::kv_list_page(*scope, view_of(*prefix), view_of(*cursor), limit);
  if (!page) return std::unexpected(convert_engine_error(std::move(page.error())));
  // Here the engine decides whether more keys follow and where the next page begins. kv_scan has
  // to work both out for itself.
  return Output::make(OutputKind::KeysPage,
                      KeysPage::make(std::move(page->keys), page->has_more, std::move(page->next_cursor)));
}

CommandResult Executor::kv_scan(Command& command) {
  auto& request = command.as<cmd::KvScan>();
  auto start = checked_optional_key(std::move(request.start));
  if (!start) return std::unexpected(std::move(start.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));

  // One row beyond the limit tells whether another page follows.
  std::optional<std::uint64_t> asked;
  // A limit of 2 asks for 3 rows. The largest value is passed on as it is, because adding one
  // would wrap to 0. Without a limit, asked stays empty.
  if (request.limit) asked = *request.limit == kNoLimit ? kNoLimit : *request.limit + 1;
  auto rows = engine::kv_scan(*scope, view_of(*start), asked);
  if (!rows) return std::unexpected(convert_engine_error(std::move(rows.error())));

  std::optional<Bytes> cursor;
  bool has_more = false;
  // True only when the extra row really came back. With a limit of 2, two rows mean the scan is
  // finished and three mean another page exists. A limit of 0 asks for one row and, if it arrives,
  // returns no items but still a cursor.
  if (request.limit && rows->size() > *request.limit) {
    const auto cut = static_cast<std::size_t>(*request.limit);
    // The cursor is the key of the first row left out: for rows a, b, c and a limit of 2 it is c.
    // It has to be copied before the resize below destroys that row.
    cursor = (*rows)[cut].key;
    rows->resize(cut);
    has_more = true;
  }
  std::vector<KvEntryRecord> items;
  items.reserve(rows->size());
  for (auto& row : *rows) items.push_back(entry_record(std::move(row)));
  return Output::make(OutputKind::KvScanResult, KvScanPage::make(std::move(items), has_more, std::move(cursor)));
}

// Returns plain records without a cursor or a flag for further rows, so a caller that pages must
// work out the next start itself. The limit goes to the engine unchanged, with no extra row as in
// kv_scan.
std::expected<std::vector<KvEntryRecord>, ExecutorError> Executor::kv_scan_range(
    const std::optional<std::string>& branch, const std::optional<std::string>& space, std::optional<Bytes> start,
    std::optional<Bytes> end, std::uint64_t limit) {
  const InterruptMark interrupts;
  auto first = checked_optional_key(std::move(start));
  if (!first) return std::unexpected(std::move(first.error()));
  auto last = checked_optional_key(std::move(end));
  if (!last) return std::unexpected(std::move(last.error()));
  auto scope = resolve_command_scope(*this, branch, space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Placed after the checks, so a bad bound or scope is still an error with a limit of 0. Only the
  // engine call is skipped.
  if (limit == 0) return std::vector<KvEntryRecord>{};
  auto rows = engine::kv_scan_rows(*scope, view_of(*first), view_of(*last), limit);
  if (!rows) return std::unexpected(convert_engine_error(std::move(rows.error())));
  std::vector<KvEntryRecord> items;
  items.reserve(rows->size());
  for (auto& row : *rows) items.push_back(entry_record(std::move(row)));
  return items;
}

// Without a prefix the engine is handed no prefix at all, which is distinct from an empty one;
// that is refused before any counting.
CommandResult Executor::kv_count(Command& command) {
  auto& request = command.as<cmd::KvCount>();
  auto prefix = checked_optional_key(std::move(request.prefix));
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Both calls return the same type, so the error check and the output below serve the present and
  // the past alike.
  auto count = *as_of ? engine::kv_count_as_of(*scope, view_of(*prefix), **as_of)
                      : engine::kv_count(*scope, view_of(*prefix));
  if (!count) return std::unexpected(convert_engine_error(std::move(count.error())));
  return Output::make(OutputKind::Uint, UintPayload{*count});
}


CommandResult Executor::kv_sample(Command& command) {
  auto& request = command.as<cmd::KvSample>();
  auto prefix = checked_optional_key(std::move(request.prefix));
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The default of 10 applies only when no count was given. An explicit 0 is a count and goes to
  // the engine as 0.
  auto sample = engine::kv_sample(*scope, view_of(*prefix), request.count.value_or(kDefaultSampleCount));
  if (!sample) return std::unexpected(convert_engine_error(std::move(sample.error())));
  std::vector<KvEntryRecord> items;
  items.reserve(sample->rows.size());
  for (auto& row : sample->rows) items.push_back(entry_record(std::move(row)));
  // The total comes from the engine and is not the number of items returned, so the two may
  // differ. A sample is always a single last page, with nothing to continue from.
  return Output::make(OutputKind::SampleResult, KvSamplePage::last(sample->total_count, std::move(items)));
}

CommandResult Executor::kv_history(Command& command) {
  auto& request = command.as<cmd::KvHistory>();
  auto key = checked_key(std::move(request.key));
  if (!key) return std::unexpected(std::move(key.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto history = engine::kv_history(*scope, *key);
  if (!history) return std::unexpected(convert_engine_error(std::move(history.error())));
  // Three outcomes are kept apart: a failed read is an error, a key without a history is a success
  // with an empty optional, and anything else is a list. Both successes use the same output kind,
  // so the payload has to be the optional type in each.
  if (!*history) return Output::make(OutputKind::VersionHistory, std::optional<KvVersionHistory>{});
  KvVersionHistory versions;
  versions.items.reserve((*history)->size());
  // Entries keep the engine's order, and tombstones are passed on with their flag instead of being
  // filtered out.
  for (auto& entry : **history) {
    versions.items.push_back(
        KvHistoryItem{std::move(entry.value), entry.tombstone, entry.version, entry.timestamp, entry.committed_at});
  }
  return Output::make(OutputKind::VersionHistory, std::optional<KvVersionHistory>(std::move(versions)));
}

}  // namespace velmor::executor
