/*
 * Translates the shared error enums to their wire names by using the enumerator's value as a table
 * index, and finds an error class from its name by searching the same table.
 */
#include "core/error_vocabulary.h"

#include <array>

namespace velmor {
namespace {

// Entries must stay in the order of ErrorClass: Conflict is 5 and picks "conflict". A missing
// entry would still compile and leave an empty name at the end.
constexpr std::array<std::string_view, kErrorClassCount> kClassNames = {
    "not_found",       "already_exists",      "invalid_argument", "failed_precondition",
    "access_denied",   "conflict",            "ambiguous_commit", "history_unavailable",
    "unsupported",     "resource_exhausted",  "unavailable",      "io",
    "corruption",      "data_loss",           "serialization",    "internal",
};

constexpr std::array<std::string_view, 5> kRetryNames = {
    "never", "after_state_change", "same_request", "idempotent_only", "unknown",
};

constexpr std::array<std::string_view, 5> kCommitNames = {
    "not_applicable", "not_started", "definitely_not_committed", "maybe_committed",
    "committed_post_commit_failed",
};

}  // namespace

std::string_view wire_name(ErrorClass value) { return kClassNames[static_cast<std::size_t>(value)]; }
std::string_view wire_name(RetryPolicy value) { return kRetryNames[static_cast<std::size_t>(value)]; }
std::string_view wire_name(CommitOutcome value) {
  return kCommitNames[static_cast<std::size_t>(value)];
}

std::optional<ErrorClass> error_class_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kClassNames.size(); ++i) {
    // The position of the match is the enumerator's value.
    if (kClassNames[i] == word) return static_cast<ErrorClass>(i);
  }
  return std::nullopt;
}

}  // namespace velmor
