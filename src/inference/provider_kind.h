#pragma once
// Who serves a model (the local catalog or one of the cloud providers), what a
// model can be asked to do, and the constant facts of each cloud provider.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::inference {

enum class ProviderKind : std::uint8_t { Local, Anthropic, OpenAI, Google };

// "local", "anthropic", "openai", "google".
std::string_view provider_name(ProviderKind kind);
inline std::string_view wire_name(ProviderKind kind) { return provider_name(kind); }

enum class Task : std::uint8_t { Embed, Generate, Rank };

// "embed", "generate", "rank".
std::string_view task_name(Task task);
inline std::string_view wire_name(Task task) { return task_name(task); }

struct ProviderMetadata {
  ProviderKind kind;
  std::string_view name;
  std::string_view api_key_env;
  std::string_view base_url_env;
  std::string_view key_page;
  // Where requests go when no base URL is configured.
  std::string_view default_endpoint;
  // The label that starts every error text of the provider ("OpenAI").
  std::string_view label;
};

// The record of a cloud provider, looked up by its text form (surrounding
// white space and ASCII case ignored); none for "local" and anything else.
const ProviderMetadata* provider_metadata(std::string_view name);
// The record of a cloud provider; null for ProviderKind::Local.
const ProviderMetadata* provider_metadata(ProviderKind kind);

// Trim of Unicode white space at both ends (UTF-8).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace velmor::inference
