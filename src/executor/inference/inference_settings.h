#pragma once
// The executor's inference settings: provider API keys and base URLs from
// the environment first, then from "[providers.<name>]" in the user
// configuration file. The file's path is fixed when the executor is built;
// its contents are read again on every lookup.

#include <filesystem>
#include <memory>
#include <optional>

#include "inference/inference_runtime.h"
#include "inference/inference_settings.h"

namespace velmor::executor {

class UserConfigSettings final : public inference::InferenceSettings {
 public:
  explicit UserConfigSettings(std::optional<std::filesystem::path> user_config_path)
      : user_config_path_(std::move(user_config_path)) {}

  std::optional<inference::ProviderSetting> api_key(inference::ProviderKind provider) const override;
  std::optional<inference::ConfigFileInfo> config_file_status() const override;
  std::optional<inference::ProviderSetting> base_url(inference::ProviderKind provider) const override;

 private:
  // The configuration-file half of a lookup; a file that cannot be read
  // logs a warning and gives no value.
  std::optional<inference::ProviderSetting> read_provider_setting(inference::ProviderKind provider,
                                                                  bool want_base_url) const;

  std::optional<std::filesystem::path> user_config_path_;
};

// The runtime an executor owns: settings over the user configuration path,
// the default models directory, network allowed.
std::unique_ptr<inference::InferenceRuntime> build_inference_runtime();

}  // namespace velmor::executor
