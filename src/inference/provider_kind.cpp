/*
 * Maps providers and tasks to their fixed texts and finds the constant record of a cloud provider
 * by text or by kind. A text is first trimmed of Unicode white space at both ends, then compared
 * with the names in the table. Both lookups return a pointer into one constant table, valid for
 * the life of the process, or null when no row matches.
 */
#include "inference/provider_kind.h"

#include <array>
#include <cstdint>

namespace velmor::inference {

namespace {

// Local has no row, which is why both lookups give null for it. Names must stay in lower case
// here, since the comparison folds only the caller's text.
constexpr std::array<ProviderMetadata, 3> kProviders = {{
    {ProviderKind::OpenAI, "openai", "OPENAI_API_KEY", "OPENAI_BASE_URL", "https://platform.openai.com/api-keys",
     "https://api.openai.com/v1", "OpenAI"},
    {ProviderKind::Anthropic, "anthropic", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL",
     "https://console.anthropic.com/settings/keys", "https://api.anthropic.com", "Anthropic"},
    {ProviderKind::Google, "google", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL", "https://aistudio.google.com/apikey",
     "https://generativelanguage.googleapis.com", "Google"},
}};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Zero-width characters such as U+200B and U+FEFF are not in the set, so trimming leaves them in
// place.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point of the (valid) UTF-8 sequence at `pos` and its length.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = b(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // A sequence cut short by the end of the text yields U+FFFD, which is not white space, so
  // trimming stops there instead of reading past the end.
  if (pos + len > s.size()) return {0xFFFD, 1};
  std::uint32_t cp = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  // Every following byte adds six bits: C2 A0 starts as 0x02 and becomes (0x02 << 6) | 0x20 =
  // 0xA0, the no-break space.
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (b(pos + i) & 0x3F);
  return {cp, len};
}

}  // namespace

std::string_view provider_name(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Local: return "local";
    case ProviderKind::Anthropic: return "anthropic";
    case ProviderKind::OpenAI: return "openai";
    case ProviderKind::Google: return "google";
  }
  return "local";
}

std::string_view task_name(Task task) {
  switch (task) {
    case Task::Embed: return "embed";
    case Task::Generate: return "generate";
    case Task::Rank: return "rank";
  }
  return "embed";
}

const ProviderMetadata* provider_metadata(std::string_view name) {
  const std::string_view trimmed = trim_unicode_space(name);
  for (const ProviderMetadata& m : kProviders) {
    if (equals_ignoring_ascii_case(trimmed, m.name)) return &m;
  }
  return nullptr;
}

const ProviderMetadata* provider_metadata(ProviderKind kind) {
  for (const ProviderMetadata& m : kProviders) {
    if (m.kind == kind) return &m;
  }
  return nullptr;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  // For a text of white space alone, `begin` has already reached the end, so this loop does not
  // run and the result is empty.
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decode_at(text, start);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velmor::inference
