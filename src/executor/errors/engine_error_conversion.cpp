/*
 * Turns an engine error into an ExecutorError at the executor boundary and logs its causes.
 * convert_engine_error is the entry point: it renders the causes, builds the record through
 * engine_error_status, then logs if there is a cause.
 */
#include "executor/errors/executor_error.h"

#include <utility>

#include "core/log.h"
#include "executor/errors/error_context.h"

namespace velmor::executor {

// Leaves out the error's own message. Causes "A" and "B" give "A; caused by: B"; no cause gives an
// empty text.
std::string engine_cause_chain(const engine::EngineError& error) {
  std::string chain;
  bool first = true;
  for (std::shared_ptr<const engine::ErrorCause> cause = error.source(); cause;
       cause = cause->source()) {
    // A flag, not a test for an empty chain, so a first cause that displays as nothing still gets
    // its separator.
    if (!first) chain += "; caused by: ";
    first = false;
    chain += cause->display();
  }
  return chain;
}

ExecutorError engine_error_status(const engine::EngineError& error) {
  auto [base, reference_ids] = docs_base_url();
  std::vector<ErrorDetail> details = error.details();
  // Must run before the details are moved into assemble below, since the lookup reads them.
  auto [entry, code] = lookup_registered_error(error.code(), details);
  std::string link = docs_link(base, entry.docs_slug);
  return ExecutorError::assemble(entry, std::move(code), error.message(), std::move(details),
                                 error.hints(), std::nullopt, std::move(link),
                                 reference_ids->next_reference_id());
}

ExecutorError convert_engine_error(engine::EngineError error) {
  const std::string chain = engine_cause_chain(error);
  ExecutorError record = ExecutorError::from_engine(engine_error_status(error));
  if (error.source()) {
    // Logs the record's own reference id, so the log entry can be matched to the returned error.
    log_event(LogLevel::Error, "velmor_executor::error",
              "engine error crossed the executor boundary",
              {{"reference_id", record.reference_id()},
               {"code", record.code()},
               {"source", chain}});
  }
  return record;  // `error` is released here
}

}  // namespace velmor::executor
