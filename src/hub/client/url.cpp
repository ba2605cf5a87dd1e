/*
 * Parses absolute URLs into a normalised Url and writes them back as text. parse_url trims and
 * cleans the input, reads the scheme, cuts off fragment and query, then splits the authority into
 * userinfo, host and port; parse_host settles the host as an IPv6 literal, an IPv4 address or an
 * ASCII domain. The special flag set from the scheme decides whether an authority is parsed at
 * all, and Url::text() relies on it too. join_path and append_form_encoded build request URLs from
 * the parsed base and use the same byte encoder.
 */
#include "hub/client/url.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace velmor::hub::client {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// No value means the scheme has no default, so parse_url then keeps whatever port was written.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

void percent_encode_byte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

enum class Part { Path, Query, Fragment };

// "%" is not encoded, so escapes already in the text survive: "a b%20c" becomes "a%20b%20c". A
// caller that means a literal percent sign must encode it beforehand.
void append_encoded(std::string& out, std::string_view text, Part part, bool special) {
  for (char ch : text) {
    // The unsigned value matters: where char is signed, bytes from 0x80 up would be negative and
    // miss the >= 0x7F test.
    const auto b = static_cast<unsigned char>(ch);
    bool encode = b < 0x20 || b >= 0x7F || b == ' ' || b == '"' || b == '<' || b == '>';
    if (part == Part::Path) encode = encode || b == '#' || b == '?' || b == '`' || b == '{' || b == '}';
    if (part == Part::Query) encode = encode || b == '#' || (special && b == '\'');
    if (part == Part::Fragment) encode = encode || b == '`';
    if (encode) {
      percent_encode_byte(out, b);
    } else {
      out.push_back(ch);
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must exist and be valid; otherwise the "%" is copied as it stands, so "%4"
    // and "%zz" pass through unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Applied after percent-decoding and IDNA conversion, so a delimiter hidden in an escape is caught
// too.
bool forbidden_domain_byte(unsigned char b) {
  if (b <= 0x20 || b == 0x7F) return true;
  switch (b) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Empty parts are kept: "a..b" gives "a", "" and "b". The result holds at least one part, so
// callers may use back(). The views point into the caller's text.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A decimal, 0x-hexadecimal or 0-octal IPv4 part.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    // A bare "0x" counts as zero.
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    // hex_value accepts all hex digits, so the base test is what refuses "8" in an octal part or
    // "a" in a decimal one.
    if (d < 0 || d >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Stopping here keeps a long digit string from wrapping the 64-bit value. The returned number
    // is over 255 and not below the largest limit in parse_ipv4, so it is refused in either
    // position.
    if (value > 0xFFFFFFFFULL) return 0x100000000ULL;  // out of range, reported by the caller
  }
  return value;
}

// Decides by the last label whether a host must be an IPv4 address. "example.09" qualifies by its
// digits and is then refused by parse_ipv4, rather than passing as a domain. One trailing dot is
// ignored.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::unexpected(std::string("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(std::string("invalid IPv4 address"));
  }
  // With four parts the last must be below 256, with two below 1 << 24, with one below 1 << 32.
  // The split yields at least one part and the count was capped at four, so the shift stays
  // between 8 and 32.
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(std::string("invalid IPv4 address"));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::expected<std::string, std::string> parse_host(std::string_view raw, bool allow_empty) {
  if (!raw.empty() && raw.front() == '[') {
    if (raw.back() != ']') return std::unexpected(std::string("invalid IPv6 address"));
    const std::string inner(raw.substr(1, raw.size() - 2));
    in6_addr address{};
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::unexpected(std::string("invalid IPv6 address"));
    std::array<char, INET6_ADDRSTRLEN> text{};
    // Writing the address back from binary gives equal addresses one spelling: "[0:0:0:0:0:0:0:1]"
    // becomes "[::1]".
    inet_ntop(AF_INET6, &address, text.data(), text.size());
    return "[" + std::string(text.data()) + "]";
  }
  if (raw.empty()) {
    if (allow_empty) return std::string();
    return std::unexpected(std::string("empty host"));
  }
  // Decoding comes before every domain check, so "ex%61mple" is the host "example" and "a%2Fb" is
  // refused for its slash.
  const std::string decoded = percent_decode(raw);
  bool ascii = true;
  for (char c : decoded) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string domain;
  if (ascii) {
    for (char c : decoded) domain.push_back(lower(c));
    // Punycode labels must still decode as IDNA.
    if (domain.find("xn--") != std::string::npos) {
      char* checked = nullptr;
      // Only the status is used; the host keeps its ASCII form and the decoded text is freed.
      if (idn2_to_unicode_8z8z(domain.c_str(), &checked, 0) != IDN2_OK) {
        return std::unexpected(std::string("invalid international domain name"));
      }
      idn2_free(checked);
    }
  } else {
    char* converted = nullptr;
    const int rc = idn2_to_ascii_8z(decoded.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
      // Names refused under the nontransitional rules get a second try under the transitional ones
      // before the host is rejected.
      const int again = idn2_to_ascii_8z(decoded.c_str(), &converted, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
      if (again != IDN2_OK) return std::unexpected(std::string("invalid international domain name"));
    }
    domain = converted;
    idn2_free(converted);
  }
  if (domain.empty()) return std::unexpected(std::string("empty host"));
  for (char c : domain) {
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return std::unexpected(std::string("invalid domain character"));
    }
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

}  // namespace

std::string Url::text() const {
  std::string out = scheme + ":";
  // Other schemes hold everything after the colon in path, so there is no authority to write.
  if (special) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view input) {
  if (input.size() > 0xFFFFFFFFULL) return std::unexpected(std::string("URLs more than 4 GB are not supported"));
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    // Tabs and line breaks are removed anywhere, not just at the ends, so a URL wrapped over two
    // lines is joined again.
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  const auto relative = [] { return std::unexpected(std::string("relative URL without a base")); };
  if (text.empty() || !is_alpha(text[0])) return relative();
  std::size_t colon = 1;
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  // A scheme must start with a letter and end at a colon. "host/path" stops at the slash and is
  // reported as relative.
  if (colon >= text.size() || text[colon] != ':') return relative();
  Url url;
  for (std::size_t i = 0; i < colon; ++i) url.scheme.push_back(lower(text[i]));
  // Set before the query is encoded, since an apostrophe is escaped only for special schemes.
  url.special = is_special(url.scheme);
  // rest and the views cut from it point into the local text; everything kept in url is a copy.
  std::string_view rest = std::string_view(text).substr(colon + 1);

  // Fragment and query are split off the same way for every scheme.
  std::optional<std::string_view> fragment;
  // The fragment goes first because a "?" after "#" belongs to it: "a#b?c" has the fragment "b?c"
  // and no query. Cutting both off here also keeps a "/" or "@" inside them from being taken for
  // part of the authority.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (query) {
    url.query.emplace();
    append_encoded(*url.query, *query, Part::Query, url.special);
  }
  if (fragment) {
    url.fragment.emplace();
    append_encoded(*url.fragment, *fragment, Part::Fragment, url.special);
  }
  if (!url.special) {
    append_encoded(url.path, rest, Part::Fragment, false);
    return url;
  }
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // A backslash ends the authority just as a slash does, and is turned into a slash in the path
  // further down.
  const std::size_t authority_end = rest.find_first_of("/\\");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last "@" separates the userinfo: in "u@v@host" the host is "host" and the userinfo "u@v".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    append_encoded(url.userinfo, authority.substr(0, at), Part::Path, true);
    authority = authority.substr(at + 1);
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  // Bracketed hosts are handled before the search for a port colon, because an IPv6 address
  // contains colons itself.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    host_text = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("invalid IPv6 address"));
      port_text = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host_text = authority.substr(0, c);
    port_text = authority.substr(c + 1);
  }
  if (port_text && !port_text->empty()) {
    std::uint64_t value = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return std::unexpected(std::string("invalid port number"));
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so the value cannot overflow however many digits follow.
      if (value > 65535) return std::unexpected(std::string("invalid port number"));
    }
    if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) url.port = static_cast<std::uint16_t>(value);
  }
  auto host = parse_host(host_text, url.scheme == "file");
  if (!host) return std::unexpected(std::move(host.error()));
  url.host = std::move(*host);
  std::string normalised(path);
  for (char& c : normalised) {
    if (c == '\\') c = '/';
  }
  if (normalised.empty()) normalised = "/";
  append_encoded(url.path, normalised, Part::Path, true);
  return url;
}

Url join_path(const Url& base, std::string_view path) {
  Url joined = base;
  // Credentials written into a hub URL are never sent.
  joined.userinfo.clear();
  joined.path.clear();
  append_encoded(joined.path, path, Part::Path, base.special);
  joined.query.reset();
  joined.fragment.reset();
  return joined;
}

// Encodes one name or one value, not a whole pair, because "=" and "&" are escaped too. A space
// becomes "+" and a real plus sign "%2B", so "a b+c" gives "a+b%2Bc". Text is appended, leaving
// what out already holds.
void append_form_encoded(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out.push_back(ch);
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      percent_encode_byte(out, b);
    }
  }
}

}  // namespace velmor::hub::client
