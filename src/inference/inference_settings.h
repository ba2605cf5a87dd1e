#pragma once
// Where the runtime gets provider API keys and base URLs from. The executor
// supplies the implementation (environment first, then the user
// configuration file); the runtime only asks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/config/user_config.h"
#include "inference/provider_kind.h"

namespace velmor::inference {

struct SettingSource {
  enum class Kind : std::uint8_t { Env, File, Application } kind = Kind::Application;
  std::string variable;          // Env: the variable's name
  std::filesystem::path path;    // File: the configuration file

  // The variable's name, the path as displayed, or "application".
  std::string text() const;
};

struct ProviderSetting {
  std::string value;
  SettingSource source;
};

struct ConfigFileInfo {
  std::filesystem::path path;
  config::ConfigFileStatus state{};
};

class InferenceSettings {
 public:
  virtual ~InferenceSettings() = default;
  virtual std::optional<ProviderSetting> api_key(ProviderKind provider) const = 0;
  virtual std::optional<ConfigFileInfo> config_file_status() const = 0;
  // Trailing "/" already removed.
  virtual std::optional<ProviderSetting> base_url(ProviderKind provider) const = 0;
};

// The provider's API-key variable: unset, non-UTF-8 and empty give none;
// the value is not trimmed. None for the local provider.
std::optional<ProviderSetting> provider_api_key_env(ProviderKind provider);
// The provider's base-URL variable, every trailing "/" removed (the emptiness
// test comes first). None for the local provider.
std::optional<ProviderSetting> provider_base_url_env(ProviderKind provider);

// Every trailing "/" removed.
std::string strip_trailing_slashes(std::string value);

}  // namespace velmor::inference
