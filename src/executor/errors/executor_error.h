#pragma once
// ExecutorError: the error-status record of a failed command.
//
// Handlers never fill the record field by field: they name a code and give a
// message, and the registry (error_registry.h) supplies class, retry policy,
// commit outcome and suggested fix. The record also gets a documentation link
// and a fresh reference id. A code missing from the registry is rendered as
// "internal.executor.unregistered_code" with the asked-for code as the last
// detail.

#include <expected>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_vocabulary.h"
#include "engine/error/engine_error.h"
#include "executor/errors/error_registry.h"

namespace velmor::executor {

class ExecutorError {
 public:
  // The common constructor of the handlers ("new" in the executor's
  // vocabulary; C++ reserves the word, so it is spelled new_error or make).
  static ExecutorError new_error(std::string_view code, std::string_view message,
                                 std::optional<std::string> trace_id = std::nullopt,
                                 std::vector<ErrorDetail> details = {},
                                 std::vector<std::string> hints = {});
  static ExecutorError make(std::string_view code, std::string_view message,
                            std::optional<std::string> trace_id = std::nullopt,
                            std::vector<ErrorDetail> details = {},
                            std::vector<std::string> hints = {}) {
    return new_error(code, message, std::move(trace_id), std::move(details), std::move(hints));
  }
  // The same, taking over a message the caller already formatted.
  static ExecutorError from_message(std::string_view code, std::string message,
                                    std::optional<std::string> trace_id = std::nullopt,
                                    std::vector<ErrorDetail> details = {},
                                    std::vector<std::string> hints = {});
  // Re-resolves a status built from an engine error against the registry and
  // settles its documentation link; message, details, hints, trace id and
  // reference id carry over.
  static ExecutorError from_engine(ExecutorError status);
  // The last step of every constructor: suggested fix, class, retry policy and
  // commit outcome come from `entry`, retryable follows from the policy.
  static ExecutorError assemble(const ErrorRegistryEntry& entry, std::string code,
                                std::string message, std::vector<ErrorDetail> details,
                                std::vector<std::string> hints,
                                std::optional<std::string> trace_id, std::string docs_url,
                                std::string reference_id);

  ErrorClass error_class() const { return error_class_; }
  const std::string& code() const { return code_; }
  RetryPolicy retry_policy() const { return retry_policy_; }
  bool retryable() const { return retryable_; }
  CommitOutcome commit_outcome() const { return commit_outcome_; }
  const std::string& message() const { return message_; }
  const std::string& suggested_fix() const { return suggested_fix_; }
  const std::string& docs_url() const { return docs_url_; }
  const std::string& reference_id() const { return reference_id_; }
  const std::optional<std::string>& trace_id() const { return trace_id_; }
  const std::vector<ErrorDetail>& details() const { return details_; }
  const std::vector<std::string>& hints() const { return hints_; }

  // Appends the error-status JSON object: nine members always, then
  // "trace_id", "details" and "hints" only when present/non-empty.
  void serialize(std::string& out) const;
  // The error-status JSON as text.
  std::string to_json_string() const;
  // "<code>: <message>", the plain-text form ("close failed: {}").
  std::string display() const;

  friend bool operator==(const ExecutorError&, const ExecutorError&) = default;

 private:
  ExecutorError() = default;

  ErrorClass error_class_{};
  std::string code_;
  RetryPolicy retry_policy_{};
  bool retryable_ = false;
  CommitOutcome commit_outcome_{};
  std::string message_;
  std::string suggested_fix_;
  std::string docs_url_;
  std::string reference_id_;
  std::optional<std::string> trace_id_;
  std::vector<ErrorDetail> details_;
  std::vector<std::string> hints_;
};

// ---- engine errors at the executor boundary ---------------------------------
// The record keeps the engine error's own code, message, details and hints;
// class, retry policy, commit outcome and fix come from the registry. The
// texts of the engine error's cause chain never reach the record: they go
// into one error-level log event (target "velmor_executor::error").

// The record for an engine error, leaving the engine error untouched.
ExecutorError engine_error_status(const engine::EngineError& error);

// The conversion used wherever the executor calls the engine: logs the cause
// chain (when there is one) and consumes the engine error.
ExecutorError convert_engine_error(engine::EngineError error);

// An engine result with its error converted by convert_engine_error.
template <class T>
std::expected<T, ExecutorError> converted(std::expected<T, engine::EngineError> result) {
  if (!result) return std::unexpected(convert_engine_error(std::move(result.error())));
  return std::move(*result);
}

// The display texts of the error's causes joined with "; caused by: ", or an
// empty text when the error has no source.
std::string engine_cause_chain(const engine::EngineError& error);

}  // namespace velmor::executor
