#pragma once
// Redaction of API keys from texts that may reach a user, a log or a status
// record. Provider messages can echo a key back (a key copied into the wrong
// field, a proxy's error page), so every inference error text passes here.

#include <string>
#include <string_view>

namespace velmor::inference {

// Copies `text`, replacing every token that starts with a known key prefix
// ("sk-", "sk-ant", "sk_ant", "AIza", compared ignoring ASCII case) with
// "[REDACTED]". The prefix is tested at every position, not only at word
// starts, and the token runs over ASCII letters, digits, "_" and "-". One
// pass over the text: messages can be megabytes.
std::string sanitize_error_text(std::string_view text);

}  // namespace velmor::inference
