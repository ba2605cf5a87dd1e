#include "engine/validation/text_rules.h"

#include <string>

#include "engine/validation/utf8_text.h"

namespace velmor::engine {
namespace {

constexpr std::string_view kEmpty = " must not be empty";
constexpr std::string_view kControlByte = " contains an unsupported control byte";

bool has_nul_or_lf(std::string_view text) {
  return text.find('\0') != std::string_view::npos || text.find('\n') != std::string_view::npos;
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
