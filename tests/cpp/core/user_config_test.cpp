// The user configuration file: where it is, what state it is in, and the
// string settings read from it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/config/user_config.h"

namespace velmor::config {
namespace {

namespace fs = std::filesystem;

// Checks the user configuration readers against files whose exact bytes are written into a scratch
// directory. SetUp clears and recreates the directory and TearDown removes it, so no test sees
// another's file; the process id in its name keeps parallel runs apart. The write helper reuses
// one file name, so a later write in a test replaces the earlier text. The last test needs no
// file: it changes the process environment and puts it back.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmor-config-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(std::string_view text) {
    const fs::path path = dir_ / "config.toml";
    // The stream is a temporary, closed at the end of this statement, so the text is written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path dir_;
};

TEST_F(ConfigDir, FileStates) {
  EXPECT_EQ(read_config_file_status(dir_ / "missing.toml"), ConfigFileStatus::Absent);
  EXPECT_EQ(read_config_file_status(dir_), ConfigFileStatus::Unreadable);
  EXPECT_EQ(read_config_file_status(write("")), ConfigFileStatus::Readable);
  EXPECT_EQ(read_config_file_status(write("\xEF\xBB\xBF[hub]\nurl = \"x\"\n")), ConfigFileStatus::Readable);
  EXPECT_EQ(read_config_file_status(write("[hub\n")), ConfigFileStatus::Malformed);
  // A byte that is not UTF-8 makes the file unreadable; malformed is for text that decodes but is
  // not TOML.
  EXPECT_EQ(read_config_file_status(write("a = \"\xFF\"\n")), ConfigFileStatus::Unreadable);
  EXPECT_EQ(wire_name(ConfigFileStatus::Readable), "readable");
}

TEST_F(ConfigDir, ProviderSettings) {
  const fs::path path = write(
      "[providers.openai]\napi_key = \"sk-1\"\nbase_url = \"\"\n"
      "[providers]\ngoogle = \"not a table\"\n"
      "[providers.anthropic]\napi_key = 42\n");
  // The last argument picks the key: false reads api_key, true reads base_url. A base_url set to
  // an empty string comes back as that, not as nullopt.
  EXPECT_EQ(provider_config_value(path, "openai", false).value(), "sk-1");
  EXPECT_EQ(provider_config_value(path, "openai", true).value(), "");
  EXPECT_EQ(provider_config_value(path, "google", false).value(), std::nullopt);
  EXPECT_EQ(provider_config_value(dir_ / "missing.toml", "openai", false).value(), std::nullopt);
  auto wrong = provider_config_value(path, "anthropic", false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "[providers.anthropic].api_key is not a string");
  EXPECT_EQ(wrong.error().label, path.string());
  const std::string_view hub[] = {"hub"};
  EXPECT_EQ(config_string_setting(path, hub, "url").value(), std::nullopt);
}

TEST_F(ConfigDir, ReadFailuresAreLabelledWithThePath) {
  auto malformed = provider_config_value(write("x = 1\n[providers.openai\n"), "openai", false);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().message.starts_with("malformed TOML at line 2, column ")) << malformed.error().message;
  auto not_utf8 = provider_config_value(write("a = \"\xFF\"\n"), "openai", false);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message, "unreadable: stream did not contain valid UTF-8");
}

TEST_F(ConfigDir, PathFromXdgConfigHomeElseHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied at once, because setenv and unsetenv may invalidate the pointers getenv returned.
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(user_config_path(), fs::path("/x/conf/velmor/config.toml"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(user_config_path(), fs::path("/h/.config/velmor/config.toml"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(user_config_path(), fs::path("/h/.config/velmor/config.toml"));
  // XDG_CONFIG_HOME is unset by now, so it needs restoring only if it had a value; HOME still
  // holds /h and must otherwise be unset.
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
}  // namespace velmor::config
