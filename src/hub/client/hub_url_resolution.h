#pragma once
// Which hub a command talks to: the caller's explicit URL, VELMOR_HUB_URL,
// the nearest project ".velmor/config.toml" (searched upward from the working
// directory, stopping at the nearest ".git"), the user configuration file,
// then the built-in default. The first source that supplies a value decides;
// a faulty source is an error, never skipped.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "hub/client/url.h"

namespace velmor::hub::client {

inline constexpr const char* kDefaultHubUrl = "https://hub.velmordb.dev/";

struct HubUrlInputs {
  std::optional<std::string> explicit_value;
  std::optional<std::string> env_value;
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::filesystem::path> user_config;
};

enum class HubUrlSource : std::uint8_t { Explicit, Environment, ProjectConfig, UserConfig, Default };

struct ResolvedHubUrl {
  Url url;
  HubUrlSource source = HubUrlSource::Default;
  std::optional<std::filesystem::path> config_path;  // ProjectConfig, UserConfig
};

struct ResolveError {
  std::string label;
  std::string message;
};

HubUrlInputs hub_url_inputs(std::optional<std::string> explicit_value);
std::expected<ResolvedHubUrl, ResolveError> resolve_hub_url(const HubUrlInputs& inputs);
// "<label>: <message>".
std::string format_hub_url_error(const ResolveError& error);

}  // namespace velmor::hub::client
