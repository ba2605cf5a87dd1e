/*
 * Picks the hub URL in two steps: hub_url_inputs gathers the candidates from the process, and
 * resolve_hub_url tries them in order of precedence. Because the second step takes the environment
 * and directories from its argument, it can be run on made-up inputs; it still reads configuration
 * files from disk. Errors carry a label naming the source at fault, which format_hub_url_error
 * puts in front of the message.
 */
#include "hub/client/hub_url_resolution.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/config/user_config.h"
#include "core/text/utf8.h"

namespace velmor::hub::client {

namespace {

// Unicode White_Space, decoded from UTF-8 (the value is valid UTF-8).
bool whitespace_only(std::string_view text) {
  // Each round decodes one code point from its lead byte and continuation bytes. For C2 A0 the
  // lead gives 2, then (2 << 6) | 0x20 is 0xA0, a no-break space. Empty text returns true, so the
  // caller tests for empty first.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b >> 5) == 0x6) {
      cp = b & 0x1F;
      len = 2;
    } else if ((b >> 4) == 0xE) {
      cp = b & 0x0F;
      len = 3;
    } else {
      cp = b & 0x07;
      len = 4;
    }
    // The size test keeps the read inside the text even if the last sequence were cut short.
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += len;
    const bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                       cp == 0x205F || cp == 0x3000;
    if (!space) return false;
  }
  return true;
}

std::expected<ResolvedHubUrl, ResolveError> parse_value(std::string_view text, HubUrlSource source,
                                                        std::string label) {
  auto url = parse_url(text);
  if (!url) return std::unexpected(ResolveError{std::move(label), "not a valid URL: " + url.error()});
  return ResolvedHubUrl{std::move(*url), source, std::nullopt};
}

bool regular_file(const std::filesystem::path& path) {
  // The error_code overload turns a failed lookup into false instead of an exception.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The file's "[hub] url": absent when not set.
std::expected<std::optional<Url>, ResolveError> read_hub_url_setting(const std::filesystem::path& path) {
  static constexpr std::string_view kTables[] = {"hub"};
  auto value = config::config_string_setting(path, kTables, "url");
  if (!value) return std::unexpected(ResolveError{value.error().label, value.error().message});
  // An unset key is a success holding no URL, which lets the caller go on to the next source; an
  // error ends the resolution.
  if (!*value) return std::optional<Url>{};
  auto url = parse_url(**value);
  if (!url) {
    return std::unexpected(ResolveError{lossy_utf8(path.native()), "[hub].url is not a valid URL: " + url.error()});
  }
  return std::optional<Url>{std::move(*url)};
}

}  // namespace

HubUrlInputs hub_url_inputs(std::optional<std::string> explicit_value) {
  HubUrlInputs inputs;
  inputs.explicit_value = std::move(explicit_value);
  // A value that is not valid UTF-8 is treated as if the variable were unset.
  if (const char* env = std::getenv("VELMOR_HUB_URL"); env != nullptr && is_valid_utf8(env)) {
    inputs.env_value = std::string(env);
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // Without a working directory the project search is skipped and the user file is tried next.
  if (!ec) inputs.working_dir = std::move(cwd);
  inputs.user_config = config::user_config_path();
  return inputs;
}

std::expected<ResolvedHubUrl, ResolveError> resolve_hub_url(const HubUrlInputs& inputs) {
  // An explicit value is used even when empty, and then fails to parse, whereas an empty
  // environment value falls through to the next source.
  if (inputs.explicit_value) return parse_value(*inputs.explicit_value, HubUrlSource::Explicit, "--hub");
  if (inputs.env_value && !inputs.env_value->empty()) {
    if (whitespace_only(*inputs.env_value)) {
      return std::unexpected(ResolveError{"VELMOR_HUB_URL", "value is whitespace-only"});
    }
    return parse_value(*inputs.env_value, HubUrlSource::Environment, "VELMOR_HUB_URL");
  }
  if (inputs.working_dir) {
    std::filesystem::path dir = *inputs.working_dir;
    while (true) {
      const std::filesystem::path candidate = dir / ".velmor" / "config.toml";
      if (regular_file(candidate)) {
        auto url = read_hub_url_setting(candidate);
        if (!url) return std::unexpected(std::move(url.error()));
        if (*url) return ResolvedHubUrl{std::move(**url), HubUrlSource::ProjectConfig, candidate};
        // The nearest project file ends the search even when it sets no URL; files further up are
        // not consulted.
        break;
      }
      // Tested after the configuration file, so one lying beside ".git" still counts. A ".git"
      // that is a file stops the search as well as a directory does.
      if (path_exists(dir / ".git")) break;
      const std::filesystem::path parent = dir.parent_path();
      // At the root parent_path() returns the same path, and for a single relative name it is
      // empty; either would otherwise keep the loop from ending properly.
      if (parent == dir || parent.empty()) break;
      dir = parent;
    }
  }
  if (inputs.user_config && regular_file(*inputs.user_config)) {
    auto url = read_hub_url_setting(*inputs.user_config);
    if (!url) return std::unexpected(std::move(url.error()));
    if (*url) return ResolvedHubUrl{std::move(**url), HubUrlSource::UserConfig, *inputs.user_config};
  }
  // The result is used directly, so kDefaultHubUrl must remain a URL that parse_url accepts.
  auto url = parse_url(kDefaultHubUrl);
  return ResolvedHubUrl{std::move(*url), HubUrlSource::Default, std::nullopt};
}

std::string format_hub_url_error(const ResolveError& error) { return error.label + ": " + error.message; }

}  // namespace velmor::hub::client
