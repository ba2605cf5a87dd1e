/*
 * Builds the error record of a failed command and renders it as JSON or as one line of text. A new
 * error runs from new_error through from_message, while a status that came from the engine enters
 * at from_engine; both look the code up in the registry and end in assemble. They differ in what
 * they carry: from_message draws a new reference id and link, from_engine keeps the id it was
 * given. Rendering reads the finished record and changes nothing in it.
 */
#include "executor/errors/executor_error.h"

#include <utility>

#include "core/json/writer.h"
#include "core/text/utf8.h"
#include "executor/errors/error_context.h"

namespace velmor::executor {

ExecutorError ExecutorError::new_error(std::string_view code, std::string_view message,
                                       std::optional<std::string> trace_id,
                                       std::vector<ErrorDetail> details,
                                       std::vector<std::string> hints) {
  return from_message(code, std::string(message), std::move(trace_id), std::move(details),
                      std::move(hints));
}

ExecutorError ExecutorError::from_message(std::string_view code, std::string message,
                                          std::optional<std::string> trace_id,
                                          std::vector<ErrorDetail> details,
                                          std::vector<std::string> hints) {
  auto [base, reference_ids] = docs_base_url();
  // The lookup may append a detail to `details`, so it has to run before the vector is moved into
  // assemble; the other way round the unregistered code would be lost from the record.
  auto [entry, resolved_code] = lookup_registered_error(std::string(code), details);
  std::string link = docs_link(base, entry.docs_slug);
  return assemble(entry, std::move(resolved_code), std::move(message), std::move(details),
                  std::move(hints), std::move(trace_id), std::move(link),
                  reference_ids->next_reference_id());
}

// Takes the status by value and empties it into the new record. Its old class, retry policy,
// commit outcome and suggested fix are dropped without being compared, since assemble fills them
// from the entry.
ExecutorError ExecutorError::from_engine(ExecutorError status) {
  auto [entry, resolved_code] = lookup_registered_error(std::move(status.code_), status.details_);
  std::string link = settle_docs_link(status.docs_url_, entry.docs_slug, docs_base_url().first);
  return assemble(entry, std::move(resolved_code), std::move(status.message_),
                  std::move(status.details_), std::move(status.hints_),
                  std::move(status.trace_id_), std::move(link), std::move(status.reference_id_));
}

ExecutorError ExecutorError::assemble(const ErrorRegistryEntry& entry, std::string code,
                                      std::string message, std::vector<ErrorDetail> details,
                                      std::vector<std::string> hints,
                                      std::optional<std::string> trace_id, std::string docs_url,
                                      std::string reference_id) {
  ExecutorError error;
  error.error_class_ = entry.error_class;
  error.code_ = std::move(code);
  error.retry_policy_ = entry.retry_policy;
  // Derived here from the same entry as the policy, so the flag and the policy in one record
  // cannot disagree.
  error.retryable_ = is_retryable(entry.retry_policy);
  error.commit_outcome_ = entry.commit_outcome;
  error.message_ = std::move(message);
  error.suggested_fix_ = std::string(entry.suggested_fix);
  error.docs_url_ = std::move(docs_url);
  error.reference_id_ = std::move(reference_id);
  error.trace_id_ = std::move(trace_id);
  error.details_ = std::move(details);
  error.hints_ = std::move(hints);
  return error;
}

// Messages may quote bytes of a file or a reply; the status leaves the engine
// as valid UTF-8 whatever they held, invalid bytes shown as \xNN.
void ExecutorError::serialize(std::string& out) const {
  json::ObjectWriter object(out);
  json::write_string(object.key("class"), wire_name(error_class_));
  json::write_string(object.key("code"), code_);
  json::write_string(object.key("retry_policy"), wire_name(retry_policy_));
  json::write_bool(object.key("retryable"), retryable_);
  json::write_string(object.key("commit_outcome"), wire_name(commit_outcome_));
  // Only the message, the fix, detail values and hints are escaped; the code, link, ids and detail
  // keys are written as they stand.
  json::write_string(object.key("message"), escaped_utf8(message_));
  json::write_string(object.key("suggested_fix"), escaped_utf8(suggested_fix_));
  json::write_string(object.key("docs_url"), docs_url_);
  json::write_string(object.key("reference_id"), reference_id_);
  // Presence decides, not content: a trace id that is set but empty is still written.
  if (trace_id_) json::write_string(object.key("trace_id"), *trace_id_);
  if (!details_.empty()) {
    json::ArrayWriter array(object.key("details"));
    for (const ErrorDetail& detail : details_) {
      json::ObjectWriter pair(array.element());
      json::write_string(pair.key("key"), detail.key);
      json::write_string(pair.key("value"), escaped_utf8(detail.value));
      // The writers share one output text, so each pair is closed before the array takes its next
      // element, and the array before the object goes on.
      pair.finish();
    }
    array.finish();
  }
  if (!hints_.empty()) {
    json::ArrayWriter array(object.key("hints"));
    for (const std::string& hint : hints_) json::write_string(array.element(), escaped_utf8(hint));
    array.finish();
  }
  object.finish();
}

std::string ExecutorError::to_json_string() const {
  std::string out;
  out.reserve(128);
  serialize(out);
  return out;
}

std::string ExecutorError::display() const {
  std::string text;
  // The 2 is for ": ", so code "a.b" with message "no" needs 3 + 2 + 2 = 7 bytes. Escaping can
  // lengthen the message past this, in which case the string simply grows.
  text.reserve(code_.size() + 2 + message_.size());
  text += code_;
  text += ": ";
  text += escaped_utf8(message_);
  return text;
}

}  // namespace velmor::executor
