#pragma once
// The item result of the exists batches (json_batch_exists_results and
// vector_batch_exists_results, which share the payload BatchResult<ExistsResult>).

#include <string>

#include "executor/output/batch_result.h"

namespace velmor::executor {

struct ExistsResult {
  bool exists = false;

  void write(std::string& out) const;

  friend bool operator==(const ExistsResult&, const ExistsResult&) = default;
};

using ExistsBatchResult = BatchResult<ExistsResult>;

}  // namespace velmor::executor
