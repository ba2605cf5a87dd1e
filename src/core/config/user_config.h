#pragma once
// The user configuration file ("velmor/config.toml" under the user's
// configuration directory) and the reading of string settings from it.
//
// Nothing is cached: every call reads and parses the file again, so a change
// takes effect with the next lookup. The hub client reads its "[hub] url"
// through config_string_setting; the inference settings read
// "[providers.<name>] api_key / base_url" through provider_config_value.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor::config {

// The largest configuration file read (1 MiB): a larger one is refused as
// unreadable before any of it is read.
inline constexpr std::uint64_t kMaxConfigFileBytes = std::uint64_t{1} << 20;

enum class ConfigFileStatus : std::uint8_t { Absent, Readable, Unreadable, Malformed };

// "absent", "readable", "unreadable", "malformed".
std::string_view wire_name(ConfigFileStatus status);

// A faulty configuration source: what was faulty (the file's path) and why.
struct ConfigError {
  std::string label;
  std::string message;
};

// $XDG_CONFIG_HOME (when set to an absolute path), else the home directory's
// ".config", joined with "velmor/config.toml"; absent without either.
std::optional<std::filesystem::path> user_config_path();

// Absent (nothing to examine at the path), readable (UTF-8 text that is valid
// TOML), unreadable (cannot be read whole as UTF-8 text; a directory too) or
// malformed (not valid TOML). Never fails.
ConfigFileStatus read_config_file_status(const std::filesystem::path& path);

// The string under `tables` (outermost first) and `key`. A file that does not
// exist, a missing or non-table table and a missing key give no value; an
// unreadable or malformed file, and a value that is not a string, are errors
// labelled with the path. The string comes back exactly as stored.
std::expected<std::optional<std::string>, ConfigError> config_string_setting(
    const std::filesystem::path& path, std::span<const std::string_view> tables, std::string_view key);

// "[providers.<provider>] base_url" when want_base_url, else "api_key".
std::expected<std::optional<std::string>, ConfigError> provider_config_value(
    const std::filesystem::path& path, std::string_view provider, bool want_base_url);

}  // namespace velmor::config
