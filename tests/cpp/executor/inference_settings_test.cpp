// The executor's inference settings and the error record of inference
// failures.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "executor/errors/inference_error_status.h"
#include "executor/inference/inference_settings.h"

namespace velmor::executor {
namespace {

namespace fs = std::filesystem;
using inference::ProviderKind;

// The steps share one settings object, one file and two process-wide variables, so their order
// matters: the file answers while the environment is empty, then the environment answers, then the
// broken file is tried.
TEST(InferenceSettings, EnvironmentFirstThenTheFileWithAWarningWhenUnreadable) {
  const fs::path dir = fs::temp_directory_path() / ("velmor-settings-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "config.toml";
  // The temporary stream closes at the end of this statement, so the text is in the file before a
  // lookup reads it. An empty OPENAI_API_KEY counts as absent, and the trailing slashes of the URL
  // are trimmed.
  std::ofstream(path) << "[providers.openai]\napi_key = \"sk-file\"\n[providers.anthropic]\nbase_url = \"http://a//\"\n";
  ::setenv("OPENAI_API_KEY", "", 1);
  ::unsetenv("ANTHROPIC_BASE_URL");
  UserConfigSettings settings(path);
  auto key = settings.api_key(ProviderKind::OpenAI);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->value, "sk-file");
  EXPECT_EQ(key->source.text(), path.string());
  EXPECT_EQ(settings.base_url(ProviderKind::Anthropic)->value, "http://a");
  EXPECT_FALSE(settings.api_key(ProviderKind::Local));
  ::setenv("OPENAI_API_KEY", "sk-env", 1);
  EXPECT_EQ(settings.api_key(ProviderKind::OpenAI)->source.text(), "OPENAI_API_KEY");
  ::unsetenv("OPENAI_API_KEY");

  // The same settings object must notice the new text, so a lookup reads the file again. The key's
  // variable has to be unset first, or it would answer instead of the file.
  std::ofstream(path) << "[providers.openai\n";
  int warnings = 0;
  {
    ScopedLogSink sink([&](const LogEvent& e) {
      if (e.target == "velmor_executor::inference_settings") ++warnings;
    });
    EXPECT_FALSE(settings.api_key(ProviderKind::OpenAI));
    EXPECT_FALSE(settings.base_url(ProviderKind::OpenAI));
  }
  // Two lookups on the malformed file give two warnings: one per lookup, not one per file.
  EXPECT_EQ(warnings, 2);
  EXPECT_EQ(settings.config_file_status()->state, config::ConfigFileStatus::Malformed);
  EXPECT_FALSE(UserConfigSettings(std::nullopt).config_file_status());
  fs::remove_all(dir);
}

TEST(InferenceErrorStatus, DetailsInByteOrderWithTheCollection) {
  inference::AvailabilityDetails report;
  report.model = "gpt2";
  report.provider = ProviderKind::Local;
  report.availability = inference::AvailabilityKind::NotDownloaded;
  report.pull_spec = "gpt2";
  report.size_bytes = 178000000;
  const auto error =
      inference::InferenceError::registry_failure(inference::RegistryErrorKind::MissingModel, report, "m sk-123");
  const auto status = inference_error_status(error, std::string("c"));
  EXPECT_EQ(status.code(), "inference.missing_model");
  EXPECT_EQ(status.message(), "registry error: m [REDACTED]");
  // The collection is merged in by key, between availability and model, rather than appended.
  const std::vector<ErrorDetail> expected = {{"availability", "not_downloaded"}, {"collection", "c"},
                                             {"model", "gpt2"},                  {"provider", "local"},
                                             {"pull_spec", "gpt2"},              {"size_bytes", "178000000"}};
  EXPECT_EQ(status.details(), expected);
  // A provider failure carries no availability report, and the collection alone adds no detail.
  EXPECT_TRUE(inference_error_status(inference::InferenceError::provider("x"), std::string("c")).details().empty());
}

}  // namespace
}  // namespace velmor::executor
