// Commands whose handlers are not part of this build yet. Each answers with
// an executor error that says so; none pretends to succeed. A handler moves
// out of this list when its family lands.

#include <string>

#include "executor/executor.h"

namespace velmor::executor {

namespace {

CommandResult not_available(std::string_view code, std::string_view tag) {
  return std::unexpected(ExecutorError::make(std::string(code), "command `" + std::string(tag) +
                                                                     "` is not available in this build"));
}

}  // namespace

#define VELMOR_ARROW_UNAVAILABLE(tag) \
  CommandResult Executor::tag(Command&) { return not_available("unsupported.executor.arrow_feature_disabled", #tag); }


}  // namespace velmor::executor
