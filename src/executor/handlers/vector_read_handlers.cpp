// The vector commands that read: point and batch reads, existence, history,
// counts, scans, samples, key pages and the two searches. None writes.

#include <limits>
#include <utility>

#include "engine/data/vector/vector_service.h"
#include "executor/batch/batch_slots.h"
#include "executor/command/records/vector_commands.h"
#include "executor/executor.h"
#include "executor/handlers/listing_limits.h"
#include "executor/handlers/vector_support.h"
#include "executor/output/scalar_payloads.h"
#include "executor/scope/command_scope.h"

namespace velmor::executor {

namespace {

// Stands in only when the request leaves the limit out. An explicit limit, zero included, is
// passed to the engine as given.
constexpr std::uint64_t kDefaultKeyLimit = 100;

// The view borrows the string inside the optional, so the argument must outlive the engine call
// that receives the view. Callers pass locals of the handler for this reason; a temporary kept
// past its statement would leave the view dangling.
std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Checks every key in order; a refused key fills its slot with an error item.
template <class Result>
std::pair<std::vector<std::size_t>, std::vector<std::string>> check_batch_keys(std::vector<std::string>& keys,
                                                                               BatchSlots<Result>& slots,
                                                                               std::optional<Result> error_result) {
  // The two vectors grow in step: checked[n] is the key that stood at position indexes[n] of the
  // request. For keys a, a refused one, and c, slot 1 gets the error while indexes becomes {0, 2}
  // and checked {a, c}. Duplicates are kept, so each request position still gets its own answer.
  std::vector<std::size_t> indexes;
  std::vector<std::string> checked;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto key = checked_vector_key(std::move(keys[i]));
    if (!key) {
      // The index i is used both for the slot and inside the item, so the error stays tied to the
      // caller's position. error_result is passed without a move because a later key may be
      // refused too and need it again.
      slots.fill(i, batch_error_item<Result>(i, error_result, std::move(key.error())));
      continue;
    }
    indexes.push_back(i);
    checked.push_back(std::move(*key));
  }
  return {std::move(indexes), std::move(checked)};
}

// Converts in place order, so whatever ranking the engine gave the matches is what the caller
// sees.
std::vector<VectorQueryMatch> matches_output(std::vector<engine::VectorMatch> matches) {
  std::vector<VectorQueryMatch> out;
  out.reserve(matches.size());
  for (auto& match : matches) out.push_back(query_match_from_engine(std::move(match)));
  return out;
}

}  // namespace

// A key without a vector is a successful miss, not an error; errors are left for refused
// arguments, an unresolved read point or scope, and a failed engine read.
CommandResult Executor::vector_get(Command& command) {
  auto& request = command.as<cmd::VectorGet>();
  auto target = checked_vector_collection_and_key(std::move(request.collection), std::move(request.key));
  if (!target) return std::unexpected(std::move(target.error()));
  auto& [collection, key] = *target;
  // The two ways to name a past moment are reduced to one optional timestamp here. read_point_of
  // later turns an empty one into the latest state.
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto entry = engine::get_vector(*scope, collection, key, read_point_of(*as_of));
  if (!entry) return std::unexpected(convert_engine_error(std::move(entry.error())));
  if (!*entry) return Output::make(OutputKind::VectorData, VectorLookup::miss());
  return Output::make(OutputKind::VectorData, VectorLookup::hit(versioned_vector_from_entry(std::move(**entry))));
}

// Unlike vector_get, this passes no read point to the engine, and it answers a plain Bool instead
// of a lookup.
CommandResult Executor::vector_exists(Command& command) {
  auto& request = command.as<cmd::VectorExists>();
  auto target = checked_vector_collection_and_key(std::move(request.collection), std::move(request.key));
  if (!target) return std::unexpected(std::move(target.error()));
  auto& [collection, key] = *target;
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto exists = engine::vector_key_exists(*scope, collection, key);
  if (!exists) return std::unexpected(convert_engine_error(std::move(exists.error())));
  return Output::make(OutputKind::Bool, BoolPayload{*exists});
}

CommandResult Executor::vector_history(Command& command) {
  auto& request = command.as<cmd::VectorHistory>();
  auto target = checked_vector_collection_and_key(std::move(request.collection), std::move(request.key));
  if (!target) return std::unexpected(std::move(target.error()));
  auto& [collection, key] = *target;
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto history = engine::read_vector_history(*scope, collection, key);
  if (!history) return std::unexpected(convert_engine_error(std::move(history.error())));
  // An empty optional says the engine has no history for the key, which stays distinct from a
  // history whose item list is empty.
  if (!*history) return Output::make(OutputKind::VectorVersionHistory, std::optional<VectorVersionHistory>{});
  VectorVersionHistory versions;
  versions.items.reserve((*history)->size());
  for (auto& entry : **history) {
    VectorVersionItem item;
    // Copied rather than moved, because every version in the loop needs the same key.
    item.key = key;
    // A version may carry no data. Its value and revision then stay at their defaults, while
    // version, timestamps and tombstone flag are still filled in below, so the version is listed
    // and not dropped.
    if (entry.data) {
      item.vector_revision = entry.data->vector_revision;
      item.data = vector_value_from_entry(std::move(*entry.data));
    }
    item.version = entry.version;
    item.timestamp = entry.timestamp;
    item.tombstone = entry.tombstone;
    item.committed_at = entry.committed_at;
    versions.items.push_back(std::move(item));
  }
  return Output::make(OutputKind::VectorVersionHistory, std::optional<VectorVersionHistory>(std::move(versions)));
}

CommandResult Executor::vector_count(Command& command) {
  auto& request = command.as<cmd::VectorCount>();
  auto collection = checked_vector_collection(std::move(request.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  // The count is taken at the resolved read point, so it can differ from the present number of
  // vectors when the request names a past moment.
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto count = engine::count_vectors(*scope, *collection, read_point_of(*as_of));
  if (!count) return std::unexpected(convert_engine_error(std::move(count.error())));
  return Output::make(OutputKind::Uint, UintPayload{*count});
}

CommandResult Executor::vector_scan(Command& command) {
  auto& request = command.as<cmd::VectorScan>();
  auto collection = checked_vector_collection(std::move(request.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto start = checked_optional_vector_key(std::move(request.start));
  if (!start) return std::unexpected(std::move(start.error()));
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // One entry beyond the limit tells whether another page follows.
  std::optional<std::uint64_t> asked;
  // A limit of 10 asks the engine for 11. kNoLimit goes through unchanged instead of having one
  // added, and a missing limit leaves asked empty, which also skips the page cut below.
  if (request.limit) asked = *request.limit == kNoLimit ? kNoLimit : *request.limit + 1;
  auto entries = engine::scan_vectors(*scope, *collection, optional_view(*start), asked);
  if (!entries) return std::unexpected(convert_engine_error(std::move(entries.error())));
  std::optional<std::string> cursor;
  bool has_more = false;
  // With limit 2 and entries a, b and c, cut is 2, the page keeps a and b, and the cursor is c:
  // the first entry left out, not the last one returned. With limit 0 and a non-empty scan, the
  // page is empty, has_more is true and the cursor is the first key.
  if (request.limit && entries->size() > *request.limit) {
    const auto cut = static_cast<std::size_t>(*request.limit);
    // The key has to be copied out before the resize, which destroys this entry.
    cursor = (*entries)[cut].key;
    entries->resize(cut);
    has_more = true;
  }
  std::vector<VersionedVector> items;
  items.reserve(entries->size());
  for (auto& entry : *entries) items.push_back(versioned_vector_from_entry(std::move(entry)));
  return Output::make(OutputKind::VectorScanResult, VectorScanPage::make(std::move(items), has_more, std::move(cursor)));
}

CommandResult Executor::vector_sample(Command& command) {
  auto& request = command.as<cmd::VectorSample>();
  auto collection = checked_vector_collection(std::move(request.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Only a missing count gets the default; an explicit zero goes to the engine as it is.
  auto sample = engine::sample_vectors(*scope, *collection, request.count.value_or(kDefaultSampleCount));
  if (!sample) return std::unexpected(convert_engine_error(std::move(sample.error())));
  std::vector<VersionedVector> items;
  items.reserve(sample->entries.size());
  for (auto& entry : sample->entries) items.push_back(versioned_vector_from_entry(std::move(entry)));
  // total_count comes from the engine and is reported beside the items, so it need not equal the
  // number of entries sampled.
  return Output::make(OutputKind::VectorSampleResult, VectorSamplePage::last(sample->total_count, std::move(items)));
}

CommandResult Executor::vector_list_keys(Command& command) {
  auto& request = command.as<cmd::VectorListKeys>();
  auto collection = checked_vector_collection(std::move(request.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  // The prefix and the cursor pass the same check as a full key, so a text refused as a key is
  // refused here as well.
  auto prefix = checked_optional_vector_key(std::move(request.prefix));
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto cursor = checked_optional_vector_key(std::move(request.cursor));
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Paging is left to the engine, in contrast with vector_scan: no extra entry is requested, and
  // keys, has_more and cursor are handed on as returned. The views point into prefix and cursor,
  // which live until the handler ends.
  auto page = engine::list_vector_keys(*scope, *collection, optional_view(*prefix), optional_view(*cursor),
                                       request.limit.value_or(kDefaultKeyLimit), read_point_of(*as_of));
  if (!page) return std::unexpected(convert_engine_error(std::move(page.error())));
  return Output::make(OutputKind::VectorKeyPage,
                      TextPage::make(std::move(page->keys), page->has_more, std::move(page->cursor)));
}

CommandResult Executor::vector_batch_get(Command& command) {
  auto& request = command.as<cmd::VectorBatchGet>();
  auto collection = checked_vector_collection(std::move(request.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  // Resolved before any key is looked at, so a missing collection fails the whole command even
  // when the key list is empty or every key would be refused.
  auto target = resolve_vector_batch_target(*this, request.branch, request.space, *collection);
  if (!target) return std::unexpected(std::move(target.error()));
  // One slot per requested key. check_batch_keys fills those of refused keys and the loop below
  // fills the rest through indexes, so together they cover every position once, in the caller's
  // order.
  BatchSlots<VectorLookup> slots(request.keys.size());
  auto [indexes, keys] = check_batch_keys<VectorLookup>(request.keys, slots, VectorLookup::miss());
  // With no accepted key there is nothing to ask the engine, and the answer consists of the
  // refused slots alone.
  if (!keys.empty()) {
    auto entries = engine::get_vectors(target->scope, *collection, keys);
    // A failed engine call ends the command with one error, dropping the items already placed in
    // slots. Only refused keys are reported item by item.
    if (!entries) return std::unexpected(convert_engine_error(std::move(entries.error())));
    // The loop pairs entries[i] with indexes[i], so the two sizes must agree before anything is
    // indexed.
    check_one_result_per_entry(entries->size(), indexes.size());
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      auto& entry = (*entries)[i];
      BatchItemResult<VectorLookup> item;
      if (entry) {
        item = batch_read_item(indexes[i], VectorLookup::hit(versioned_vector_from_entry(std::move(*entry))));
      } else {
        item = batch_read_item(indexes[i], VectorLookup::miss());
        // The item is built like a successful read, so its status has to be replaced here;
        // otherwise an absent key would carry the same status as a found one.
        item.status = BatchItemStatus::Miss;
      }
      slots.fill(indexes[i], std::move(item));
    }
  }
  auto items = collect_batch_slots(std::move(slots), "vector batch get result");
  return Output::make(OutputKind::VectorBatchGetResults, build_batch_result(BatchMode::Itemwise, std::move(items)));
}

CommandResult Executor::vector_batch_exists(Command& command) {
  auto& request = command.as<cmd::VectorBatchExists>();
  auto collection = checked_vector_collection(std::move(request.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto target = resolve_vector_batch_target(*this, request.branch, request.space, *collection);
  if (!target) return std::unexpected(std::move(target.error()));
  BatchSlots<ExistsResult> slots(request.keys.size());
  // Refused keys carry no result here, only their error, whereas vector_batch_get attaches a miss
  // to them.
  auto [indexes, keys] = check_batch_keys<ExistsResult>(request.keys, slots, std::nullopt);
  if (!keys.empty()) {
    auto flags = engine::vectors_exist(target->scope, *collection, keys);
    if (!flags) return std::unexpected(convert_engine_error(std::move(flags.error())));
    check_one_result_per_entry(flags->size(), indexes.size());
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      // An absent key is an ordinary read item holding false, without the Miss status that
      // vector_batch_get sets. The cast gives the braces a plain bool even if flags is a
      // std::vector<bool>, whose elements are proxies.
      slots.fill(indexes[i], batch_read_item(indexes[i], ExistsResult{static_cast<bool>((*flags)[i])}));
    }
  }
  auto items = collect_batch_slots(std::move(slots), "batch exists result");
  return Output::make(OutputKind::VectorBatchExistsResults, build_batch_result(BatchMode::Itemwise, std::move(items)));
}

CommandResult Executor::vector_query(Command& command) {
  auto& request = command.as<cmd::VectorQuery>();
  auto collection = checked_vector_collection(std::move(request.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  // Must come before the vector is resolved: a text is embedded with the model recorded at this
  // read point, and the search below uses the same one. Resolving it twice could let the two
  // disagree.
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto vector = resolve_query_vector(*this, std::move(request.query), std::move(request.text),
                                     VectorTextTarget{request.branch, request.space, *collection}, *as_of);
  if (!vector) return std::unexpected(std::move(vector.error()));
  // A vector given by the caller and one produced from text go through the same check, so the
  // engine call below sees only accepted embeddings.
  auto embedding = checked_embedding(std::move(*vector));
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  // Stays empty when the request has no filter, which is not the same as a filter with an empty
  // condition list: that one is still converted and passed on.
  std::optional<engine::VectorMetadataFilter> filter;
  if (request.filter) {
    auto converted = convert_vector_filter(std::move(request.filter->conditions));
    if (!converted) return std::unexpected(std::move(converted.error()));
    filter = std::move(*converted);
  }
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto matches = engine::query_vectors(*scope, *collection, *embedding, request.k, filter, read_point_of(*as_of));
  if (!matches) return std::unexpected(convert_engine_error(std::move(matches.error())));
  return Output::make(OutputKind::VectorMatches, matches_output(std::move(*matches)));
}

// Takes only a ready vector, never a text, so no model lookup depends on the read point and it can
// be resolved after the arguments are checked. The search answers with diagnostics beside the
// matches.
CommandResult Executor::vector_index_query(Command& command) {
  auto& request = command.as<cmd::VectorIndexQuery>();
  auto collection = checked_vector_collection(std::move(request.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto embedding = checked_embedding(std::move(request.query));
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  std::optional<engine::VectorMetadataFilter> filter;
  if (request.filter) {
    auto converted = convert_vector_filter(std::move(request.filter->conditions));
    if (!converted) return std::unexpected(std::move(converted.error()));
    filter = std::move(*converted);
  }
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto result = engine::search_vectors(*scope, *collection, *embedding, request.k, filter, read_point_of(*as_of));
  if (!result) return std::unexpected(convert_engine_error(std::move(result.error())));
  return Output::make(OutputKind::VectorIndexQuery,
                      VectorIndexQueryResult{matches_output(std::move(result->matches)),
                                             convert_search_diagnostics(std::move(result->diagnostics))});
}

}  // namespace velmor::executor
