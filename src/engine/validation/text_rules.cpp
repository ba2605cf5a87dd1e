#include "engine/validation/text_rules.h"

#include <cstdint>
#include <cstring>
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
// Read a word at a time: ids are checked by the hundred thousand in an
// import. A byte's low seven bits are added to per byte so that no carry
// crosses into the next byte.
bool printable_ascii_not_blank(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  constexpr std::uint64_t kSpaces = 0x2020202020202020ull;
  // The high bit of every byte of `w` in 0x20..0x7E, and of no other.
  const auto printable = [](std::uint64_t w) {
    const std::uint64_t low = w & kLow7;
    const std::uint64_t at_least_space = (low + 0x6060606060606060ull) & kHigh;
    const std::uint64_t delete_byte = (low + 0x0101010101010101ull) & kHigh;
    return at_least_space & ~delete_byte & ~w & kHigh;
  };
  const char* at = text.data();
  const std::size_t size = text.size();
  if (size < 8) {
    // Spaces after the text: printable, and not visible.
    std::uint64_t w = kSpaces;
    if (size != 0) std::memcpy(&w, at, size);
    return printable(w) == kHigh && w != kSpaces;
  }
  bool visible = false;
  std::uint64_t w = 0;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::memcpy(&w, at + i, 8);
    if (printable(w) != kHigh) return false;
    visible |= w != kSpaces;
  }
  // The last eight bytes, some of them perhaps read already.
  std::memcpy(&w, at + size - 8, 8);
  if (printable(w) != kHigh) return false;
  return visible || w != kSpaces;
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
