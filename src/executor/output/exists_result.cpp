/*
 * Writes the flag as a one-field object, dropping the writer's result.
 */
#include "executor/output/exists_result.h"

namespace velmor::executor {

void ExistsResult::write(std::string& out) const {
  (void)RecordFields(out).field("exists", exists).finish();
}

}  // namespace velmor::executor
