#pragma once
// The slot list a batch handler fills while it works through a request list,
// one slot per entry, and the summary that turns the filled items into a
// BatchResult.
//
// An entry that fails its own checks is filled at once with its error item;
// the entries that pass are filled after the one engine call, at the index
// they had in the request. When the items are collected every slot must hold
// one: an empty slot is a defect of the handler, not of the request.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/panic.h"
#include "executor/output/batch_result.h"

namespace velmor::executor {

template <class Result>
class BatchSlots {
 public:
  explicit BatchSlots(std::size_t count) : slots_(count) {}

  std::size_t size() const { return slots_.size(); }

  // Replaces whatever slot `index` held.
  void fill(std::size_t index, BatchItemResult<Result> item) {
    if (index >= slots_.size()) velmor::panic("batch slot index out of range");
    slots_[index] = std::move(item);
  }

  std::vector<std::optional<BatchItemResult<Result>>>& slots() { return slots_; }

 private:
  std::vector<std::optional<BatchItemResult<Result>>> slots_;
};

// The items in slot order. `label` names the list in the defect message:
// "all <label> slots are filled".
template <class Result>
std::vector<BatchItemResult<Result>> collect_batch_slots(BatchSlots<Result> slots, std::string_view label) {
  std::vector<BatchItemResult<Result>> items;
  items.reserve(slots.size());
  for (auto& slot : slots.slots()) {
    if (!slot) velmor::panic("all " + std::string(label) + " slots are filled");
    items.push_back(std::move(*slot));
  }
  return items;
}

// The engine answers one result per entry it was given; anything else is a
// defect of the engine, caught before a slot is filled from a missing result.
inline void check_one_result_per_entry(std::size_t results, std::size_t entries) {
  if (results != entries) velmor::panic("the engine must answer one batch result per entry");
}

// The summary facts of a batch, computed over its items' status, applied flag
// and commit.
struct BatchSummary {
  BatchStatus status = BatchStatus::Ok;
  bool applied = false;
  std::optional<CommitInfo> commit;
};

// Status: no items is ok; all errors is error, some errors partial; otherwise
// any miss is partial; otherwise applied by some but not all is partial.
// Commit: the first item commit, kept only while every later one equals it.
struct BatchItemFacts {
  BatchItemStatus status;
  bool applied;
  const std::optional<CommitInfo>* commit;
};
BatchSummary summarize_batch(const std::vector<BatchItemFacts>& items);

template <class Result>
BatchResult<Result> build_batch_result(BatchMode mode, std::vector<BatchItemResult<Result>> items) {
  std::vector<BatchItemFacts> facts;
  facts.reserve(items.size());
  for (const auto& item : items) facts.push_back(BatchItemFacts{item.status, item.applied, &item.commit});
  BatchSummary summary = summarize_batch(facts);
  return BatchResult<Result>{mode, summary.status, summary.applied, std::move(summary.commit), std::move(items)};
}

// An error item: status error, nothing applied, no effect or commit.
template <class Result>
BatchItemResult<Result> batch_error_item(std::size_t index, std::optional<Result> result, ExecutorError error) {
  BatchItemResult<Result> item;
  item.index = index;
  item.status = BatchItemStatus::Error;
  item.applied = false;
  item.result = std::move(result);
  item.error = std::move(error);
  return item;
}

// An entry the engine answered by reading: status ok, nothing applied.
template <class Result>
BatchItemResult<Result> batch_read_item(std::size_t index, Result result) {
  BatchItemResult<Result> item;
  item.index = index;
  item.status = BatchItemStatus::Ok;
  item.applied = false;
  item.result = std::move(result);
  return item;
}

// An entry the engine answered by writing: status ok; the commit is reported
// only when the entry's change was applied.
template <class Result>
BatchItemResult<Result> batch_write_item(std::size_t index, bool applied, WriteEffect effect,
                                         const std::optional<CommitInfo>& commit, Result result) {
  BatchItemResult<Result> item;
  item.index = index;
  item.status = BatchItemStatus::Ok;
  item.applied = applied;
  item.effect = effect;
  if (applied) item.commit = commit;
  item.result = std::move(result);
  return item;
}

}  // namespace velmor::executor
