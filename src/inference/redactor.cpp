#include "inference/redactor.h"

#include <array>

namespace velmor::inference {

namespace {

constexpr std::array<std::string_view, 4> kKeyPrefixes = {"sk-", "sk-ant", "sk_ant", "aiza"};

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool key_prefix_at(std::string_view text, std::size_t pos) {
  for (std::string_view prefix : kKeyPrefixes) {
    if (text.size() - pos < prefix.size()) continue;
    bool equal = true;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (lower_ascii(text[pos + i]) != prefix[i]) {
        equal = false;
        break;
      }
    }
    if (equal) return true;
  }
  return false;
}

}  // namespace

std::string sanitize_error_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The prefixes are ASCII, so no test can match inside a multi-byte
    // sequence and copying byte by byte keeps every sequence whole.
    if (key_prefix_at(text, pos)) {
      out += "[REDACTED]";
      while (pos < text.size() && is_token_char(text[pos])) ++pos;
      continue;
    }
    out.push_back(text[pos]);
    ++pos;
  }
  return out;
}

}  // namespace velmor::inference
