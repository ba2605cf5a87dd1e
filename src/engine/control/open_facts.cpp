/*
 * Turns the budget source and the target of an open into the fixed texts that reports show.
 */
#include "engine/control/open_facts.h"

namespace velmor::engine {

std::string_view memory_budget_source_name(MemoryBudgetSource source) {
  switch (source) {
    case MemoryBudgetSource::Explicit:
      return "explicit";
    case MemoryBudgetSource::DerivedFromHost:
      return "derived_from_host";
    case MemoryBudgetSource::FixedDefault:
      return "fixed_default";
  }
  // Reached only by a value outside the enumerators, such as a cast 3.
  return "fixed_default";
}

std::string_view target_name(DatabaseTarget target) {
  return target == DatabaseTarget::DurableLocal ? "durable_local" : "cache";
}

}  // namespace velmor::engine
