/*
 * Looks up a provider's API key or base URL in the environment variable named by its metadata, and
 * records that variable as the source. Both lookups share one helper, for which unset, empty and
 * non-UTF-8 values all mean no setting.
 */
#include "inference/inference_settings.h"

#include <cstdlib>

#include "core/text/utf8.h"

namespace velmor::inference {

namespace {

std::optional<ProviderSetting> env_setting(std::string_view variable) {
  const std::string name(variable);
  // getenv needs a terminated string, which a string_view does not promise, hence the copy in
  // name.
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
  ProviderSetting setting;
  setting.value = value;
  setting.source.kind = SettingSource::Kind::Env;
  setting.source.variable = name;
  return setting;
}

}  // namespace

std::string SettingSource::text() const {
  switch (kind) {
    case Kind::Env: return variable;
    case Kind::File: return lossy_utf8(path.native());
    case Kind::Application: return "application";
  }
  return "application";
}

std::string strip_trailing_slashes(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::optional<ProviderSetting> provider_api_key_env(ProviderKind provider) {
  const ProviderMetadata* meta = provider_metadata(provider);
  if (meta == nullptr) return std::nullopt;
  return env_setting(meta->api_key_env);
}

std::optional<ProviderSetting> provider_base_url_env(ProviderKind provider) {
  const ProviderMetadata* meta = provider_metadata(provider);
  if (meta == nullptr) return std::nullopt;
  auto setting = env_setting(meta->base_url_env);
  // Slashes go after the emptiness test in env_setting; "host/v1//" becomes "host/v1".
  if (setting) setting->value = strip_trailing_slashes(std::move(setting->value));
  return setting;
}

}  // namespace velmor::inference
