// The four kv batch commands. Each entry is checked on its own: a bad key
// becomes an error item at its index and the others go ahead. The entries
// that pass go to the engine in one call (one read pass, or one commit for
// the two writes). Two writes to the same key in one batch fail the whole
// command before anything is written; the read batches answer a repeated key
// at each of its positions.

#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/data/kv/kv_service.h"
#include "engine/validation/argument_checks.h"
#include "executor/batch/batch_slots.h"
#include "executor/batch/write_outcomes.h"
#include "executor/output/result_builders.h"
#include "executor/command/records/kv_commands.h"
#include "executor/executor.h"
#include "executor/output/kv_outputs.h"
#include "executor/scope/command_scope.h"

namespace velmor::executor {

namespace {

constexpr std::string_view kDuplicateKeyCode = "invalid_argument.executor.kv_batch_duplicate_key";
constexpr std::string_view kDuplicateKeyMessage = "KV batch contains duplicate keys";

// One entry that passed its checks: where it stands in the request, and the
// key (and value) handed to the engine.
struct CheckedKey {
  // Position in the request, not in the checked list. The two differ as soon as an earlier key was
  // refused.
  std::size_t index = 0;
  Bytes key;
};

// Checks every key in request order; a refused key fills its slot with the
// error item that `error_result` gives for it.
template <class Result, class ErrorResult>
std::vector<CheckedKey> check_keys(std::vector<Bytes>& keys, BatchSlots<Result>& slots, ErrorResult error_result) {
  // With the keys "a", "" and "b", slot 1 is filled here with its error item and the list returned
  // holds {0, "a"} and {2, "b"}. The engine's second answer therefore belongs to request index 2,
  // which is why callers write back through the stored index. The request's keys are moved out
  // along the way, so callers must not read them afterwards.
  std::vector<CheckedKey> checked;
  checked.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Copied before the validator takes the key by move, because an error item still has to show
    // the key that was refused.
    Bytes echoed = keys[i];
    auto key = engine::validate_kv_key_arg(std::move(keys[i]));
    if (!key) {
      slots.fill(i, batch_error_item<Result>(i, error_result(std::move(echoed)), convert_engine_error(std::move(key.error()))));
      continue;
    }
    checked.push_back(CheckedKey{i, std::move(*key)});
  }
  return checked;
}

// Copies rather than moves: the checked entries keep their own keys, which the handlers later move
// into the result items.
std::vector<storage::Bytes> keys_of(const std::vector<CheckedKey>& checked) {
  std::vector<storage::Bytes> keys;
  keys.reserve(checked.size());
  for (const auto& entry : checked) keys.push_back(entry.key);
  return keys;
}

// Shared by both uniqueness checks, so put and delete report a repeated key with the same code and
// message.
ExecutorError duplicate_key_error() { return ExecutorError::new_error(kDuplicateKeyCode, kDuplicateKeyMessage); }

}  // namespace

// Compares whole keys byte for byte and stops at the first repeat. An empty list passes. The
// caller passes only keys that were accepted, so two refused keys never count as duplicates of
// each other.
std::expected<void, ExecutorError> check_kv_batch_keys_unique(const std::vector<Bytes>& keys) {
  std::set<std::vector<std::uint8_t>> seen;
  for (const auto& key : keys) {
    if (!seen.insert(key).second) return std::unexpected(duplicate_key_error());
  }
  return {};
}

// Looks at the keys alone: two entries with the same key are refused even when their values are
// equal. It must run before the entries' keys are moved into the engine's list.
std::expected<void, ExecutorError> check_kv_batch_entries_unique(const std::vector<BatchKvEntry>& entries) {
  std::set<std::vector<std::uint8_t>> seen;
  for (const auto& entry : entries) {
    if (!seen.insert(entry.key).second) return std::unexpected(duplicate_key_error());
  }
  return {};
}

// The scope is resolved before any key is looked at, so a scope failure refuses the command even
// when the batch is empty or holds only bad keys.
CommandResult Executor::kv_batch_get(Command& command) {
  auto& request = command.as<cmd::KvBatchGet>();
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // One slot for each requested key. Each index is filled exactly once, either by check_keys with
  // an error item or by the loop over the engine's answers, so the items come out in request
  // order.
  BatchSlots<KvGetItemResult> slots(request.keys.size());
  auto checked = check_keys(request.keys, slots, [](Bytes key) {
    return KvGetItemResult{std::move(key), false, std::nullopt, std::nullopt, std::nullopt};
  });
  // With no accepted key the engine is not called, and the answer consists of the error items
  // alone, or of nothing for an empty request.
  if (!checked.empty()) {
    auto values = engine::kv_batch_get(*scope, keys_of(checked));
    // An engine error fails the whole command; error items already placed in slots are dropped
    // with it.
    if (!values) return std::unexpected(convert_engine_error(std::move(values.error())));
    // The loop below indexes the engine's answers by position in the checked list, so the two
    // sizes are compared before the first access.
    check_one_result_per_entry(values->size(), checked.size());
    for (std::size_t i = 0; i < checked.size(); ++i) {
      auto& value = (*values)[i];
      // A key without a value leaves this empty but still fills its slot, so a miss is an ordinary
      // item and not an error.
      std::optional<VersionedBytes> found;
      if (value) found = VersionedBytes{std::move(value->value), value->version, value->timestamp};
      slots.fill(checked[i].index, kv_batch_get_item(checked[i].index, std::move(checked[i].key), std::move(found)));
    }
  }
  auto items = collect_batch_slots(std::move(slots), "batch get result");
  return Output::make(OutputKind::BatchGetResults, build_batch_result(BatchMode::Itemwise, std::move(items)));
}

// Same path as kv_batch_get, with a flag in place of the value. A refused key's error item also
// carries false, so only its error tells it apart from a key that is absent.
CommandResult Executor::kv_batch_exists(Command& command) {
  auto& request = command.as<cmd::KvBatchExists>();
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  BatchSlots<KvExistsItemResult> slots(request.keys.size());
  auto checked = check_keys(request.keys, slots, [](Bytes key) { return KvExistsItemResult{std::move(key), false}; });
  if (!checked.empty()) {
    auto flags = engine::kv_batch_exists(*scope, keys_of(checked));
    if (!flags) return std::unexpected(convert_engine_error(std::move(flags.error())));
    check_one_result_per_entry(flags->size(), checked.size());
    for (std::size_t i = 0; i < checked.size(); ++i) {
      slots.fill(checked[i].index,
                 batch_read_item(checked[i].index,
                                 KvExistsItemResult{std::move(checked[i].key), static_cast<bool>((*flags)[i])}));
    }
  }
  auto items = collect_batch_slots(std::move(slots), "batch exists result");
  return Output::make(OutputKind::BatchExistsResults, build_batch_result(BatchMode::Itemwise, std::move(items)));
}

// Does its own key check instead of using check_keys, because each accepted entry moves on
// together with its value. The lists of indexes and accepted entries grow in step: position n in
// one describes position n in the other.
CommandResult Executor::kv_batch_put(Command& command) {
  auto& request = command.as<cmd::KvBatchPut>();
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const std::size_t count = request.entries.size();
  BatchSlots<KvKeyResult> slots(count);
  std::vector<std::size_t> indexes;
  std::vector<BatchKvEntry> valid;
  indexes.reserve(count);
  valid.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& entry = request.entries[i];
    if (entry.key.empty()) {
      // Called only to obtain the error for an empty key; reading that error without a test relies
      // on the validator refusing empty keys. There is no key to echo, so the item gets empty
      // bytes.
      auto refused = engine::validate_kv_key_arg(std::move(entry.key));
      slots.fill(i, batch_error_item<KvKeyResult>(i, KvKeyResult{Bytes{}}, convert_engine_error(std::move(refused.error()))));
      continue;
    }
    indexes.push_back(i);
    valid.push_back(std::move(entry));
  }
  // Must stay ahead of the engine call, so that a repeated key fails the command with nothing
  // written.
  if (auto unique = check_kv_batch_entries_unique(valid); !unique) return std::unexpected(std::move(unique.error()));
  if (!valid.empty()) {
    std::vector<engine::KvEntry> entries;
    std::vector<Bytes> echoed;
    entries.reserve(valid.size());
    echoed.reserve(valid.size());
    for (auto& entry : valid) {
      // The echo copy has to be taken before the next line moves the key into the engine's entry.
      echoed.push_back(entry.key);
      entries.push_back(engine::KvEntry{std::move(entry.key), std::move(entry.value)});
    }
    auto put = engine::kv_batch_put(*scope, std::move(entries));
    if (!put) return std::unexpected(convert_engine_error(std::move(put.error())));
    check_one_result_per_entry(put->created.size(), indexes.size());
    // The batch is one commit, so the same commit details go into each written item.
    const std::optional<CommitInfo> commit = commit_info_from_receipt(put->receipt);
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      // A put that returned counts as applied whether the key was new or replaced; the created
      // flag only selects the effect.
      slots.fill(indexes[i], batch_write_item(indexes[i], true, stored_effect(put->created[i]), commit,
                                              KvKeyResult{std::move(echoed[i])}));
    }
  }
  auto items = collect_batch_slots(std::move(slots), "batch result");
  return Output::make(OutputKind::BatchResults, build_batch_result(BatchMode::Itemwise, std::move(items)));
}

CommandResult Executor::kv_batch_delete(Command& command) {
  auto& request = command.as<cmd::KvBatchDelete>();
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  BatchSlots<KvKeyResult> slots(request.keys.size());
  auto checked = check_keys(request.keys, slots, [](Bytes key) { return KvKeyResult{std::move(key)}; });
  // This copy serves the uniqueness check first and is then moved into the engine call, while the
  // keys in the checked list stay intact for the echo.
  auto keys = keys_of(checked);
  if (auto unique = check_kv_batch_keys_unique(keys); !unique) return std::unexpected(std::move(unique.error()));
  if (!checked.empty()) {
    auto deleted = engine::kv_batch_delete(*scope, std::move(keys));
    if (!deleted) return std::unexpected(convert_engine_error(std::move(deleted.error())));
    check_one_result_per_entry(deleted->deleted.size(), checked.size());
    // Stays empty when the engine returns no receipt. When there is one, the same details are
    // passed for each accepted key, including those where nothing was removed.
    std::optional<CommitInfo> commit;
    if (deleted->receipt) commit = commit_info_from_receipt(*deleted->receipt);
    for (std::size_t i = 0; i < checked.size(); ++i) {
      // Unlike put, applied follows the engine's flag: deleting an absent key gives a normal item
      // with applied false.
      const bool removed = deleted->deleted[i];
      slots.fill(checked[i].index, batch_write_item(checked[i].index, removed, delete_effect(removed), commit,
                                                    KvKeyResult{std::move(checked[i].key)}));
    }
  }
  auto items = collect_batch_slots(std::move(slots), "batch result");
  return Output::make(OutputKind::BatchResults, build_batch_result(BatchMode::Itemwise, std::move(items)));
}

}  // namespace velmor::executor
