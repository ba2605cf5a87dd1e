#include "executor/batch/batch_slots.h"

namespace velmor::executor {

BatchSummary summarize_batch(const std::vector<BatchItemFacts>& items) {
  BatchSummary summary;
  const std::size_t n = items.size();
  std::size_t errors = 0;
  std::size_t misses = 0;
  std::size_t applied = 0;
  for (const auto& item : items) {
    if (item.status == BatchItemStatus::Error) ++errors;
    if (item.status == BatchItemStatus::Miss) ++misses;
    if (item.applied) ++applied;
  }
  if (n == 0) {
    summary.status = BatchStatus::Ok;
  } else if (errors == n) {
    summary.status = BatchStatus::Error;
  } else if (errors > 0 || misses > 0) {
    summary.status = BatchStatus::Partial;
  } else if (applied > 0 && applied < n) {
    summary.status = BatchStatus::Partial;
  } else {
    summary.status = BatchStatus::Ok;
  }
  summary.applied = applied > 0;

  const CommitInfo* candidate = nullptr;
  for (const auto& item : items) {
    if (!*item.commit) continue;
    const CommitInfo& commit = **item.commit;
    if (!candidate) {
      candidate = &commit;
      continue;
    }
    // Every field, committed_at included (both absent or both equal).
    if (!(commit == *candidate)) return BatchSummary{summary.status, summary.applied, std::nullopt};
  }
  if (candidate) summary.commit = *candidate;
  return summary;
}

}  // namespace velmor::executor
