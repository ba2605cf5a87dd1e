#pragma once
// Redaction of API keys from texts that may reach a user, a log or a status
// record. Provider messages can echo a key back (a key copied into the wrong
// field, a proxy's error page), so every inference error text passes here.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::inference {

// Key material shorter than this is matched only as a whole key value.
inline constexpr std::size_t kSecretRunBytes = 8;

// Makes a configured API key value known to the redactor for the rest of the
// process, whatever its shape.
void remember_secret(std::string_view key);

// Copies `text`, replacing with "[REDACTED]":
// - every run of at least kSecretRunBytes bytes taken from a remembered key
//   (a short key: its whole value), with the token characters around it, so
//   a key echoed whole, cut or slightly altered is hidden whatever its prefix;
// - every token that starts with a known key prefix ("sk-", "sk-ant",
//   "sk_ant", "AIza", compared ignoring ASCII case). The prefix is tested at
//   every position, not only at word starts.
// Tokens run over ASCII letters, digits, "_" and "-". Linear in the text:
// messages can be megabytes.
std::string sanitize_error_text(std::string_view text);

}  // namespace velmor::inference
