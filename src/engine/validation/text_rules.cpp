#include "engine/validation/text_rules.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/validation/utf8_text.h"

namespace velmor::engine {
namespace {

constexpr std::string_view kEmpty = " must not be empty";
constexpr std::string_view kControlByte = " contains an unsupported control byte";

// The high bit of each byte of `x` that is a NUL or a line feed, and of no
// other: the low seven bits are added without a carry leaving the byte.
std::uint64_t nul_or_lf_bytes(std::uint64_t x) {
  constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto zero = [](std::uint64_t v) { return ~(((v & kLows) + kLows) | v) & kHighs; };
  return zero(x) | zero(x ^ 0x0A0A0A0A0A0A0A0AULL);
}

// Ids and keys are short: eight bytes at a time in a word (the last word
// overlapping the one before it) instead of two searches of the text.
bool has_nul_or_lf(std::string_view text) {
  const char* at = text.data();
  const std::size_t size = text.size();
  if (size > 64) return text.find('\0') != std::string_view::npos || text.find('\n') != std::string_view::npos;
  if (size < 8) {
    for (const char c : text) {
      if (c == '\0' || c == '\n') return true;
    }
    return false;
  }
  std::uint64_t word;
  for (std::size_t i = 0; i + 8 < size; i += 8) {
    std::memcpy(&word, at + i, sizeof word);
    if (nul_or_lf_bytes(word) != 0) return true;
  }
  std::memcpy(&word, at + size - 8, sizeof word);
  return nul_or_lf_bytes(word) != 0;
}

// Names are nearly always printable ASCII with a byte other than a space:
// such a text is not blank and holds no control character, told in one pass
// over its bytes. Any other text takes the code-point walks.
bool printable_ascii_not_blank(std::string_view text) {
  bool visible = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
    visible |= byte != ' ';
  }
  return visible;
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
  const bool plain = printable_ascii_not_blank(text);
  if (!plain && is_blank_text(text)) {
    return std::unexpected(EngineError::new_error(code, subject_message(subject, kEmpty)));
  }
  if (text.size() > max) {
    return std::unexpected(EngineError::size_limit(
        code, subject_message(subject, " exceeds the maximum length"), text.size(), max));
  }
  if (!plain && contains_control_character(text)) {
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
