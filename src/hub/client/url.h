#pragma once
// Absolute URLs as the hub side reads them: the basic URL parser of the WHATWG
// URL Standard without a base URL, reduced to what a hub address can hold
// (special schemes with a host, other schemes kept opaque), with its failure
// descriptions. Hosts go through IDNA (UTS #46) when they are not ASCII.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::hub::client {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // "user:pass" as written, without "@"; empty when none
  std::string host;      // ASCII; "[...]" for IPv6; empty for opaque URLs
  std::optional<std::uint16_t> port;  // absent for the scheme's default port
  std::string path;      // "/..." for special schemes; the opaque rest otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool special = false;

  // The serialised form ("https://hub.example/" for an empty path).
  std::string text() const;
  bool operator==(const Url&) const = default;
};

// The parser's failure descriptions: "relative URL without a base", "empty
// host", "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "URLs more than 4 GB are not supported".
std::expected<Url, std::string> parse_url(std::string_view input);

// `path` (starting with "/") replaces the base's whole path; the base's query
// and fragment are dropped, and so is any user information (no credentials
// are ever sent to a hub). Characters a URL path cannot hold are
// percent-encoded; the text is otherwise inserted unchanged.
Url join_path(const Url& base, std::string_view path);

// application/x-www-form-urlencoded form of one key or value.
void append_form_encoded(std::string& out, std::string_view text);

}  // namespace velmor::hub::client
