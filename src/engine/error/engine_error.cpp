/*
 * Builds engine errors whose policy fields are derived from the code, and exposes storage failures
 * as cause links. new_error and size_limit both go through with_details, which does the kind
 * lookup and fills the fields, so the same derivation applies to both. A storage chain is walked
 * lazily: source() makes a new wrapper for the next lower error when it is called.
 */
#include "engine/error/engine_error.h"

#include <utility>

namespace velmor::engine {
namespace {

class StorageErrorCause final : public ErrorCause {
 public:
  StorageErrorCause(storage::SharedError owner, const storage::StorageError* error)
      : owner_(std::move(owner)), error_(error) {}

  std::string display() const override { return error_->message(); }

  std::shared_ptr<const ErrorCause> source() const override {
    const storage::StorageError* lower = error_->source();
    if (lower == nullptr) return nullptr;
    // The new link copies the owner, so a caller may drop this link and still read the deeper one.
    return std::make_shared<const StorageErrorCause>(owner_, lower);
  }

 private:
  storage::SharedError owner_;  // owns `error_` and everything beneath it
  const storage::StorageError* error_;
};

}  // namespace

std::shared_ptr<const ErrorCause> storage_error_cause(storage::SharedError error) {
  if (!error) return nullptr;
  // Read before the move below, which can leave `error` empty.
  const storage::StorageError* top = error.get();
  return std::make_shared<const StorageErrorCause>(std::move(error), top);
}

EngineError EngineError::with_details(std::string_view code, std::string message,
                                      std::vector<ErrorDetail> details,
                                      std::vector<std::string> hints,
                                      std::shared_ptr<const ErrorCause> source) {
  // An unregistered code still yields an error: its kind becomes Internal, while its class may
  // still come from the code's first word.
  const EngineErrorKind kind = engine_error_kind_from_code(code).value_or(EngineErrorKind::Internal);
  const ErrorDescriptor descriptor = ErrorDescriptor::for_code(code, kind);
  EngineError error;
  error.code_ = std::string(code);
  error.message_ = std::move(message);
  error.suggested_fix_ = std::string(descriptor.suggested_fix);
  error.details_ = std::move(details);
  error.hints_ = std::move(hints);
  error.source_ = std::move(source);
  error.error_class_ = descriptor.error_class;
  error.retry_policy_ = descriptor.retry_policy;
  error.commit_outcome_ = descriptor.commit_outcome;
  error.kind_ = kind;
  return error;
}

EngineError EngineError::new_error(std::string_view code, std::string message) {
  return with_details(code, std::move(message), {}, {}, nullptr);
}

EngineError EngineError::size_limit(std::string_view code, std::string_view subject,
                                    std::uint64_t actual_bytes, std::uint64_t limit_bytes) {
  std::string message;
  // 64 covers the longest tail: 24 fixed characters plus two 64-bit numbers of at most 20 digits
  // each.
  message.reserve(subject.size() + 64);
  message += subject;
  message += " (";
  message += std::to_string(actual_bytes);
  message += " bytes; the limit is ";
  message += std::to_string(limit_bytes);
  message += ')';
  return with_details(code, std::move(message), size_limit_details(actual_bytes, limit_bytes), {},
                      nullptr);
}

std::string EngineError::display() const {
  std::string text;
  text.reserve(code_.size() + 2 + message_.size());
  text += code_;
  text += ": ";
  text += message_;
  return text;
}

EngineItemError EngineError::copy_into_item_outcome() const {
  // Values are matched to EngineItemError's fields by position, so their order must follow the
  // struct's; two swapped strings would still compile.
  return EngineItemError{code_,    message_,     suggested_fix_, details_,
                         hints_,   error_class_, retry_policy_,  commit_outcome_};
}

std::vector<ErrorDetail> size_limit_details(std::uint64_t actual_bytes, std::uint64_t limit_bytes) {
  return {{"actual_bytes", std::to_string(actual_bytes)},
          {"limit_bytes", std::to_string(limit_bytes)}};
}

}  // namespace velmor::engine
