#pragma once
// The words every layer's errors share once they reach a caller: the error
// class, the retry policy and the commit outcome, plus the key/value detail
// pair. The numeric values are stable; the wire names are the snake_case
// texts returned by wire_name().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor {

enum class ErrorClass : std::uint8_t {
  NotFound,
  AlreadyExists,
  InvalidArgument,
  FailedPrecondition,
  AccessDenied,
  Conflict,
  AmbiguousCommit,
  HistoryUnavailable,
  Unsupported,
  ResourceExhausted,
  Unavailable,
  Io,
  Corruption,
  DataLoss,
  Serialization,
  Internal,
};
inline constexpr std::size_t kErrorClassCount = 16;

enum class RetryPolicy : std::uint8_t {
  Never,
  AfterStateChange,
  SameRequest,
  IdempotentOnly,
  Unknown,
};

enum class CommitOutcome : std::uint8_t {
  NotApplicable,
  NotStarted,
  DefinitelyNotCommitted,
  MaybeCommitted,
  CommittedPostCommitFailed,
};

std::string_view wire_name(ErrorClass value);
std::string_view wire_name(RetryPolicy value);
std::string_view wire_name(CommitOutcome value);

// The class whose wire name is exactly `word` (case-sensitive), or none.
std::optional<ErrorClass> error_class_from_word(std::string_view word);

// A caller may retry after_state_change, same_request and idempotent_only
// failures; never and unknown are not retryable.
constexpr bool is_retryable(RetryPolicy policy) {
  return policy == RetryPolicy::AfterStateChange || policy == RetryPolicy::SameRequest ||
         policy == RetryPolicy::IdempotentOnly;
}

// One key/value pair attached to an error, kept in insertion order.
struct ErrorDetail {
  std::string key;
  std::string value;

  friend bool operator==(const ErrorDetail&, const ErrorDetail&) = default;
};

}  // namespace velmor
