#pragma once
// EngineError: the one failure value of every engine operation.
//
// An engine error is made from a dotted code and a message; its class, retry
// policy, commit outcome and suggested fix always follow from the code (see
// engine_error_codes.h), never from the creator. A failure that came from a
// lower layer keeps that failure as its source; the source is never folded
// into the engine error's own message.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error_vocabulary.h"
#include "engine/error/engine_error_codes.h"
#include "storage/base/storage_error.h"

namespace velmor::storage {
class StorageApiError;
}

namespace velmor::engine {

// A lower-layer failure attached to an engine error. Shared and immutable, so
// an engine error (and its copies) may move between threads freely.
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
  // The text this failure shows to a reader.
  virtual std::string display() const = 0;
  // The failure that caused this one, or null.
  virtual std::shared_ptr<const ErrorCause> source() const { return nullptr; }
};

// A cause that is only a text, optionally with a cause of its own.
class TextCause final : public ErrorCause {
 public:
  explicit TextCause(std::string text, std::shared_ptr<const ErrorCause> source = nullptr)
      : text_(std::move(text)), source_(std::move(source)) {}
  std::string display() const override { return text_; }
  std::shared_ptr<const ErrorCause> source() const override { return source_; }

 private:
  std::string text_;
  std::shared_ptr<const ErrorCause> source_;
};

// A storage error (and the chain beneath it) seen as a cause. The shared
// holder keeps the whole chain alive for every link handed out.
std::shared_ptr<const ErrorCause> storage_error_cause(storage::SharedError error);

// The error fields a per-item outcome record keeps (event append and the event
// batch): everything of the engine error except its source and its kind.
struct EngineItemError {
  std::string code;
  std::string message;
  std::string suggested_fix;
  std::vector<ErrorDetail> details;
  std::vector<std::string> hints;
  ErrorClass error_class{};
  RetryPolicy retry_policy{};
  CommitOutcome commit_outcome{};

  friend bool operator==(const EngineItemError&, const EngineItemError&) = default;
};

class EngineError {
 public:
  // The full constructor. Any code is accepted; a code outside the registry
  // gets the Internal kind. Message, details and hints are not validated.
  static EngineError with_details(std::string_view code, std::string message,
                                  std::vector<ErrorDetail> details,
                                  std::vector<std::string> hints,
                                  std::shared_ptr<const ErrorCause> source);
  // Code and message only ("new" in the engine's vocabulary; C++ reserves the
  // word, so it is spelled new_error). Takes the message by value, so a caller
  // that has an owned text moves it in and a borrowed one is copied: one
  // constructor serves both.
  static EngineError new_error(std::string_view code, std::string message);
  // with_details whose source is the storage runtime's error, moved into a
  // new shared holder.
  static EngineError with_storage_source(std::string_view code, std::string message,
                                         std::vector<ErrorDetail> details,
                                         std::vector<std::string> hints,
                                         storage::StorageApiError error);
  // The engine error of a storage failure: the storage error's kind picks a
  // fixed engine code and message, its fields become details, and the whole
  // storage error is kept as the source (storage_error_mapping.cpp).
  static EngineError from_storage(storage::StorageApiError error);
  // A size-limit failure: "<subject> (<actual> bytes; the limit is <limit>)"
  // with the details of size_limit_details().
  static EngineError size_limit(std::string_view code, std::string_view subject,
                                std::uint64_t actual_bytes, std::uint64_t limit_bytes);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& suggested_fix() const { return suggested_fix_; }
  const std::vector<ErrorDetail>& details() const { return details_; }
  const std::vector<std::string>& hints() const { return hints_; }
  const std::shared_ptr<const ErrorCause>& source() const { return source_; }
  ErrorClass error_class() const { return error_class_; }
  RetryPolicy retry_policy() const { return retry_policy_; }
  CommitOutcome commit_outcome() const { return commit_outcome_; }
  EngineErrorKind kind() const { return kind_; }

  // "<code>: <message>"; details, hints, fix and source are not part of it.
  std::string display() const;

  // A copy for a per-item outcome record: no source, no kind.
  EngineItemError copy_into_item_outcome() const;

 private:
  EngineError() = default;

  std::string code_;
  std::string message_;
  std::string suggested_fix_;
  std::vector<ErrorDetail> details_;
  std::vector<std::string> hints_;
  std::shared_ptr<const ErrorCause> source_;
  ErrorClass error_class_{};
  RetryPolicy retry_policy_{};
  CommitOutcome commit_outcome_{};
  EngineErrorKind kind_{};
};

// Exactly two details: ("actual_bytes", actual) then ("limit_bytes", limit),
// both in plain decimal.
std::vector<ErrorDetail> size_limit_details(std::uint64_t actual_bytes, std::uint64_t limit_bytes);

}  // namespace velmor::engine
