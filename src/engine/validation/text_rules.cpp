#include "engine/validation/text_rules.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/validation/utf8_text.h"

namespace velmor::engine {
namespace {

constexpr std::string_view kEmpty = " must not be empty";
constexpr std::string_view kControlByte = " contains an unsupported control byte";

// One pass, eight bytes a word: identifiers are mostly a few bytes, where
// a library scan for each of the two bytes cost more than the bytes do.
bool has_nul_or_lf(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // The high bit of some byte set exactly when a byte of `v` is zero.
  const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const char* at = text.data();
  std::size_t left = text.size();
  for (; left >= 8; at += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    if ((zero_bytes(word) | zero_bytes(word ^ (kOnes * '\n'))) != 0) return true;
  }
  for (; left > 0; ++at, --left) {
    if (*at == '\0' || *at == '\n') return true;
  }
  return false;
}

}  // namespace

std::string subject_message(std::string_view subject, std::string_view suffix) {
  std::string message;
  message.reserve(subject.size() + suffix.size());
  message += subject;
  message += suffix;
  return message;
}

std::expected<void, EngineError> validate_json_identifier(std::string_view text, std::size_t max,
                                                          std::string_view code,
                                                          std::string_view subject) {
  if (text.empty()) return std::unexpected(EngineError::new_error(code, subject_message(subject, kEmpty)));
  if (text.size() > max) {
    return std::unexpected(
        EngineError::size_limit(code, subject_message(subject, " is too long"), text.size(), max));
  }
  if (has_nul_or_lf(text)) {
    return std::unexpected(EngineError::new_error(code, subject_message(subject, kControlByte)));
  }
  return {};
}

std::expected<void, EngineError> validate_graph_identifier(std::string_view text, std::size_t max,
                                                           std::string_view code,
                                                           std::string_view subject) {
  if (is_blank_text(text)) {
    return std::unexpected(EngineError::new_error(code, subject_message(subject, kEmpty)));
  }
  if (text.size() > max) {
    return std::unexpected(EngineError::size_limit(
        code, subject_message(subject, " exceeds the maximum length"), text.size(), max));
  }
  if (contains_control_character(text)) {
    return std::unexpected(EngineError::new_error(code, subject_message(subject, kControlByte)));
  }
  return {};
}

std::expected<void, EngineError> validate_bounded_text(std::string_view text, std::size_t max,
                                                       bool allow_empty, std::string_view code,
                                                       std::string_view subject) {
  if (text.empty() && !allow_empty) {
    return std::unexpected(EngineError::new_error(code, subject_message(subject, kEmpty)));
  }
  if (text.size() > max) {
    return std::unexpected(
        EngineError::size_limit(code, subject_message(subject, " is too long"), text.size(), max));
  }
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(EngineError::new_error(code, subject_message(subject, kControlByte)));
  }
  return {};
}

}  // namespace velmor::engine
