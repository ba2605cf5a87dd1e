#include "engine/branch/merge_records.h"

namespace velmor::engine {

std::string_view merge_strategy_name(MergeStrategy strategy) {
  return strategy == MergeStrategy::Strict ? "strict" : "source_wins";
}

std::string_view strategy_result_name(StrategyResult result) {
  return result == StrategyResult::Refused ? "refused" : "source_wins";
}

std::string_view conflict_kind_name(ConflictKind kind) {
  switch (kind) {
    case ConflictKind::ValueDivergence:
      return "value_divergence";
    case ConflictKind::ModifyDeleteDivergence:
      return "modify_delete_divergence";
    case ConflictKind::IncompatibleCollection:
      return "incompatible_collection";
  }
  return "incompatible_collection";
}

std::string_view derived_disposition_name(DerivedDisposition disposition) {
  return disposition == DerivedDisposition::Current ? "current" : "rebuild_required";
}

StrategyResult strategy_result_of(MergeStrategy strategy) {
  return strategy == MergeStrategy::Strict ? StrategyResult::Refused : StrategyResult::SourceWins;
}

}  // namespace velmor::engine
