// Finds the user's configuration file, reads it with a size limit and looks up single string
// settings in the parsed TOML. Both the status query and the setting lookup go through
// read_text_file and then toml::parse, but the first reduces a failure to a status while the
// second keeps its reason and adds the path. Each call opens and parses the file afresh, so there
// is no shared state to keep in step.
#define TOML_HEADER_ONLY 1
// Must be defined before the toml++ header is included: without exceptions toml::parse returns a
// result to test, and the callers below rely on that.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "core/config/user_config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "core/text/utf8.h"

namespace velmor::config {

namespace {

// A path as shown in messages; bytes that are not UTF-8 become U+FFFD.
std::string path_label(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// A variable set to the empty string counts as unset. The value is copied because a later change
// to the environment may invalidate the pointer.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_directory() {
  if (auto home = env_text("HOME")) return std::filesystem::path(*home);
  // Without HOME, the account database still knows the home directory.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and reports that by a null found, so both
  // are tested. The strings of the entry lie in buffer, hence the copy into a path before
  // returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// The error_code overload makes a failed lookup read as false instead of throwing.
bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && !ec;
}

// Holds the reason without the path, which config_string_setting adds as the label.
struct ReadFailure {
  std::string description;
};

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The whole file as UTF-8 text, a leading byte-order mark removed. Only a
// regular file of at most kMaxConfigFileBytes is read: the size is checked
// before any byte is, and the read stops past the limit should the file grow
// meanwhile. The open does not block (a FIFO would wait for a writer).
std::expected<std::string, ReadFailure> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(ReadFailure{os_error_text(errno)});
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(ReadFailure{os_error_text(errno)});
  // Opening a directory read-only succeeds, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(ReadFailure{"Is a directory (os error 21)"});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{"not a regular file"});
  const auto too_large = [](std::uint64_t size) {
    return ReadFailure{"the file is " + std::to_string(size) + " bytes; a configuration file may hold at most " +
                       std::to_string(kMaxConfigFileBytes) + " bytes"};
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileBytes) {
    return std::unexpected(too_large(static_cast<std::uint64_t>(st.st_size)));
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t used = 0;
  for (;;) {
    // A full buffer grows before the next read, since a zero-length read would return 0 and look
    // like the end of the file; this also covers a reported size of 0. Growth stops one byte past
    // the limit: a file of exactly 1048576 bytes leaves that last byte unfilled and is accepted,
    // while one byte more fills it and is refused on the next pass.
    if (used == text.size()) {
      if (text.size() > kMaxConfigFileBytes) return std::unexpected(too_large(text.size()));
      text.resize(std::min<std::size_t>(text.size() + 4096, kMaxConfigFileBytes + 1));
    }
    const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
    if (got < 0) {
      // A signal arrived before any data was read, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{os_error_text(errno)});
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  if (!is_valid_utf8(text)) return std::unexpected(ReadFailure{"stream did not contain valid UTF-8"});
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

std::string describe_toml_error(const toml::parse_error& error) {
  const auto& begin = error.source().begin;
  std::string out;
  // Line numbers start at 1, so 0 means the error carries no position.
  if (begin.line == 0) {
    out = "malformed TOML: ";
  } else {
    out = "malformed TOML at line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column) + ": ";
  }
  out += error.description();
  return out;
}

}  // namespace

std::string_view wire_name(ConfigFileStatus status) {
  switch (status) {
    case ConfigFileStatus::Absent: return "absent";
    case ConfigFileStatus::Readable: return "readable";
    case ConfigFileStatus::Unreadable: return "unreadable";
    case ConfigFileStatus::Malformed: return "malformed";
  }
  return "absent";
}

std::optional<std::filesystem::path> user_config_path() {
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
    return std::filesystem::path(*xdg) / "velmor" / "config.toml";
  }
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / ".config" / "velmor" / "config.toml";
}

ConfigFileStatus read_config_file_status(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // Whatever keeps the path from being looked up counts as absent. A file removed after this check
  // is reported as unreadable instead.
  if (ec) return ConfigFileStatus::Absent;
  auto text = read_text_file(path);
  if (!text) return ConfigFileStatus::Unreadable;
  auto parsed = toml::parse(*text);
  return parsed ? ConfigFileStatus::Readable : ConfigFileStatus::Malformed;
}

std::expected<std::optional<std::string>, ConfigError> config_string_setting(
    const std::filesystem::path& path, std::span<const std::string_view> tables, std::string_view key) {
  if (!is_file(path)) return std::optional<std::string>{};
  auto text = read_text_file(path);
  if (!text) return std::unexpected(ConfigError{path_label(path), "unreadable: " + text.error().description});
  auto parsed = toml::parse(*text);
  if (!parsed) return std::unexpected(ConfigError{path_label(path), describe_toml_error(parsed.error())});
  // table and the node pointers point into parsed, which must outlive the walk; the string
  // returned at the end is a copy.
  const toml::table* table = &parsed.table();
  std::string where = "[";
  for (std::size_t i = 0; i < tables.size(); ++i) {
    // Each name is looked up as one whole key, so a dot inside a provider name does not split it.
    const toml::node* node = table->get(tables[i]);
    if (node == nullptr || !node->is_table()) return std::optional<std::string>{};
    table = node->as_table();
    if (i > 0) where += '.';
    where += tables[i];
  }
  const toml::node* value = table->get(key);
  if (value == nullptr) return std::optional<std::string>{};
  if (!value->is_string()) {
    // The bracket opened in where is closed only here: tables "providers" and "p" with key
    // "api_key" give "[providers.p].api_key is not a string".
    return std::unexpected(ConfigError{path_label(path), where + "]." + std::string(key) + " is not a string"});
  }
  return std::optional<std::string>{value->as_string()->get()};
}

std::expected<std::optional<std::string>, ConfigError> provider_config_value(
    const std::filesystem::path& path, std::string_view provider, bool want_base_url) {
  const std::string_view tables[] = {"providers", provider};
  return config_string_setting(path, tables, want_base_url ? "base_url" : "api_key");
}

}  // namespace velmor::config
