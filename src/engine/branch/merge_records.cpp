/*
 * Maps the strategy to the result label that every reported conflict carries.
 */
#include "engine/branch/merge_records.h"

namespace velmor::engine {

StrategyResult strategy_result_of(MergeStrategy strategy) {
  return strategy == MergeStrategy::Strict ? StrategyResult::Refused : StrategyResult::SourceWins;
}

}  // namespace velmor::engine
