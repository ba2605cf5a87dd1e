/*
 * Looks up a provider's API key or base URL, trying the environment first and the user
 * configuration file second, and builds the inference runtime around that lookup. Both lookups
 * share read_provider_setting for the file half, and no result is cached between calls.
 */
#include "executor/inference/inference_settings.h"

#include "core/log.h"
#include "core/text/utf8.h"

namespace velmor::executor {

using inference::ProviderKind;
using inference::ProviderSetting;

std::optional<ProviderSetting> UserConfigSettings::read_provider_setting(ProviderKind provider,
                                                                         bool want_base_url) const {
  if (provider == ProviderKind::Local || !user_config_path_) return std::nullopt;
  // The result has two layers: the outer one fails when the file could not be read, the inner one
  // is empty when the file holds no such setting.
  auto value = config::provider_config_value(*user_config_path_, inference::provider_name(provider), want_base_url);
  if (!value) {
    log_event(LogLevel::Warn, "velmor_executor::inference_settings",
              "the user config file could not be read; settings stored in it are unavailable",
              {{"path", lossy_utf8(user_config_path_->native())}});
    return std::nullopt;
  }
  // An empty text in the file counts as not set, so callers never receive an empty value from this
  // function.
  if (!*value || (*value)->empty()) return std::nullopt;
  ProviderSetting setting;
  setting.value = std::move(**value);
  setting.source.kind = inference::SettingSource::Kind::File;
  setting.source.path = *user_config_path_;
  return setting;
}

std::optional<ProviderSetting> UserConfigSettings::api_key(ProviderKind provider) const {
  if (provider == ProviderKind::Local) return std::nullopt;
  if (auto env = inference::provider_api_key_env(provider)) return env;
  return read_provider_setting(provider, false);
}

std::optional<inference::ConfigFileInfo> UserConfigSettings::config_file_status() const {
  if (!user_config_path_) return std::nullopt;
  return inference::ConfigFileInfo{*user_config_path_, config::read_config_file_status(*user_config_path_)};
}

std::optional<ProviderSetting> UserConfigSettings::base_url(ProviderKind provider) const {
  if (provider == ProviderKind::Local) return std::nullopt;
  if (auto env = inference::provider_base_url_env(provider)) return env;
  auto setting = read_provider_setting(provider, true);
  // Only the value changes; the source still names the file it came from.
  if (setting) setting->value = inference::strip_trailing_slashes(std::move(setting->value));
  return setting;
}

std::unique_ptr<inference::InferenceRuntime> build_inference_runtime() {
  // The path is determined once here. Without one, lookups use the environment alone and
  // config_file_status gives nothing.
  auto settings = std::make_shared<const UserConfigSettings>(config::user_config_path());
  return std::make_unique<inference::InferenceRuntime>(inference::InferenceRuntimeConfig{std::nullopt, true},
                                                       std::move(settings));
}

}  // namespace velmor::executor
