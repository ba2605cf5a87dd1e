#include "inference/redactor.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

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

std::uint64_t window_at(std::string_view text, std::size_t pos) {
  std::uint64_t w = 0;
  std::memcpy(&w, text.data() + pos, kSecretRunBytes);
  return w;
}

// The configured key values seen by this process: every window of
// kSecretRunBytes bytes of the longer ones, and the shorter ones whole.
struct KnownSecrets {
  std::mutex mutex;
  std::unordered_set<std::string> whole;
  std::unordered_set<std::uint64_t> windows;
  std::vector<std::string> short_ones;
};

KnownSecrets& known_secrets() {
  static KnownSecrets secrets;
  return secrets;
}

// Marks in `hidden` every byte of `text` that belongs to a run of at least
// kSecretRunBytes bytes found in a known key, or to a short key's whole value.
void mark_known_secrets(std::string_view text, std::vector<bool>& hidden) {
  KnownSecrets& secrets = known_secrets();
  std::lock_guard lock(secrets.mutex);
  if (secrets.whole.empty()) return;
  if (text.size() >= kSecretRunBytes && !secrets.windows.empty()) {
    for (std::size_t pos = 0; pos + kSecretRunBytes <= text.size(); ++pos) {
      if (secrets.windows.contains(window_at(text, pos))) {
        std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(pos),
                  hidden.begin() + static_cast<std::ptrdiff_t>(pos + kSecretRunBytes), true);
      }
    }
  }
  for (const std::string& key : secrets.short_ones) {
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(at),
                hidden.begin() + static_cast<std::ptrdiff_t>(at + key.size()), true);
    }
  }
}

}  // namespace

void remember_secret(std::string_view key) {
  if (key.empty()) return;
  KnownSecrets& secrets = known_secrets();
  std::lock_guard lock(secrets.mutex);
  if (!secrets.whole.emplace(key).second) return;
  if (key.size() < kSecretRunBytes) {
    secrets.short_ones.emplace_back(key);
    return;
  }
  for (std::size_t pos = 0; pos + kSecretRunBytes <= key.size(); ++pos) secrets.windows.insert(window_at(key, pos));
}

std::string sanitize_error_text(std::string_view text) {
  std::vector<bool> hidden(text.size(), false);
  mark_known_secrets(text, hidden);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The prefixes are ASCII, so no test can match inside a multi-byte
    // sequence and copying byte by byte keeps every sequence whole. A known
    // key's run takes the token characters around it along, so a key echoed
    // with a few characters changed leaves none of them behind.
    if (hidden[pos]) {
      while (!out.empty() && is_token_char(out.back())) out.pop_back();
      out += "[REDACTED]";
      while (pos < text.size() && (hidden[pos] || is_token_char(text[pos]))) ++pos;
      continue;
    }
    if (key_prefix_at(text, pos)) {
      out += "[REDACTED]";
      while (pos < text.size() && (hidden[pos] || is_token_char(text[pos]))) ++pos;
      continue;
    }
    out.push_back(text[pos]);
    ++pos;
  }
  return out;
}

}  // namespace velmor::inference
