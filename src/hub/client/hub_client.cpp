/*
 * Talks to the hub's `/v1` HTTP API over one libcurl easy handle: JSON lookups, and object
 * downloads that resume after a break. A request goes through Handle::get, which lets on_header
 * and on_body fill an Exchange and then turns the outcome into success or a HubClientError.
 * get_json adds the query and a size limit, and decoded parses the text for the typed calls. Only
 * download_object retries: it keeps partial bytes in the caller's sink, asks for the rest by range
 * and waits by backoff_delay. The handle is shared by the calls of one client and libcurl allows
 * it one user at a time, so calls on a client must not overlap.
 */
#include "hub/client/hub_client.h"

#include <curl/curl.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <random>
#include <thread>

#include "core/log.h"
#include "core/text/utf8.h"

namespace velmor::hub::client {

namespace proto = velmor::hub::protocol;

namespace {

// curl_global_init should run once, before other libcurl use; call_once keeps this true when
// several threads create their first client together.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Left-pads `value` with zeros to `digits` places and then drops trailing zeros, giving the digits
// after a decimal point. With 9 digits, 500000000 gives "5", 1000000 gives "001" and 0 gives an
// empty string, which callers test for.
std::string trimmed_fraction(std::uint64_t value, int digits) {
  std::string text = std::to_string(value);
  // `value` must have no more than `digits` digits, or this unsigned subtraction wraps round to a
  // huge count.
  text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
  while (!text.empty() && text.back() == '0') text.pop_back();
  return text;
}

std::string two(unsigned value) {
  std::string t = std::to_string(value);
  return t.size() < 2 ? "0" + t : t;
}

// Builds the time text used in the Yanked message, such as "2024-03-05 9:07:02.5 +00:00:00". The
// hour is written without padding, and the fraction is always present, as "0" when there are no
// nanoseconds.
std::string format_yanked_at(const time::DateTime& t) {
  std::string out = std::to_string(t.year);
  out.insert(0, out.size() < 4 ? 4 - out.size() : 0, '0');
  out += "-" + two(t.month) + "-" + two(t.day) + " " + std::to_string(t.hour) + ":" + two(t.minute) + ":" +
         two(t.second) + ".";
  std::string fraction = trimmed_fraction(t.nanosecond, 9);
  out += fraction.empty() ? "0" : fraction;
  const std::int32_t offset = t.offset_seconds;
  // The sign is split off first so that the divisions work on a positive number: -19800 seconds
  // gives 5 hours, 30 minutes and 0 seconds, printed as "-05:30:00".
  const auto magnitude = static_cast<unsigned>(offset < 0 ? -offset : offset);
  out += std::string(" ") + (offset < 0 ? "-" : "+") + two(magnitude / 3600) + ":" + two(magnitude / 60 % 60) + ":" +
         two(magnitude % 60);
  return out;
}

// An empty result means the code is not in the table; status_text turns that into its own
// placeholder.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Accepts tab and the characters from space to "~". Control characters, DEL and bytes above 0x7F
// make the whole value unusable to the header parsers below.
bool header_chars_ok(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// Strict decimal parse of the entire text: one leading "+" is allowed, while an empty text, a lone
// "+", spaces, a minus sign or any other character give none.
std::optional<std::uint64_t> parse_u64_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With digit 5 the bound is (UINT64_MAX - 5) / 10, so
    // 18446744073709551615 still parses, and 18446744073709551616 is refused because its last
    // digit 6 lowers the bound by one.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

HubClientError make_error(HubClientError::Kind kind, std::string message = {}) {
  HubClientError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// What one request gathers while libcurl runs it.
struct Exchange {
  // Needed by on_body, which asks this handle for the response code when the first body bytes
  // arrive.
  CURL* curl = nullptr;
  long status = 0;
  // Set by on_body alone, so after the transfer a false value also tells get that no body bytes
  // were handled.
  bool status_known = false;
  std::optional<std::string> retry_after;
  std::optional<std::string> content_range;
  std::string error_body;
  // Success bodies go here, from `base` on.
  std::string* sink = nullptr;
  // Offset in the sink where this object begins. Anything before it belongs to the caller and is
  // never cut or counted.
  std::size_t base = 0;
  // Greatest length of the whole object counted from `base`, including bytes kept from earlier
  // attempts, not just the bytes of this reply.
  std::uint64_t limit = UINT64_MAX;
  std::uint64_t range_start = 0;
  bool too_long = false;
  // Carries the reason out of on_body, which can only signal failure to libcurl by its return
  // count.
  std::optional<std::string> violation;
};

// Header callback, called by libcurl once per header line, status lines included. It must return
// the full byte count, since any other number makes libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new reply head (after an interim 1xx)
    // Values from the earlier head must not leak into the final reply.
    ex->retry_after.reset();
    ex->content_range.reset();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name;
  // Header names are case-insensitive, so the name is lowered, ASCII letters only, before the
  // comparisons below.
  for (char c : line.substr(0, colon)) name.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // The first occurrence of a repeated header wins; later ones are ignored.
  if (name == "retry-after" && !ex->retry_after) ex->retry_after = std::string(value);
  if (name == "content-range" && !ex->content_range) ex->content_range = std::string(value);
  return n;
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_u64_text(value.substr(0, dash));
}

// Body callback. It sorts bytes by status: success bytes go to the sink, error bytes to
// `error_body`, so an error document never mixes with a partly downloaded object. Returning 0 for
// a non-empty chunk makes libcurl stop with a write error, and get then reads `violation` or
// `too_long` to learn why.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Runs on the first chunk only, before anything is appended, because a resumed reply has to be
  // matched to the bytes already held.
  if (!ex->status_known) {
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &ex->status);
    ex->status_known = true;
    if (ex->status >= 200 && ex->status <= 299 && ex->range_start > 0) {
      if (ex->status == 200) {
        // The hub ignored the range: the object starts again from byte 0.
        ex->sink->resize(ex->base);
      } else {
        const auto start = ex->content_range ? content_range_start(*ex->content_range) : std::nullopt;
        // An absent or unreadable header gives none, which differs from any number, so it is
        // refused as well. Appending from the wrong position would leave a gap or a repeat inside
        // the object.
        if (start != ex->range_start) {
          ex->violation = "resumed request for bytes from " + std::to_string(ex->range_start) +
                          " was answered with content-range `" + ex->content_range.value_or("") + "`";
          return 0;
        }
      }
    }
  }
  if (ex->status < 200 || ex->status > 299) {
    // Error bodies are small problem documents; anything past 1 MiB is dropped.
    if (ex->error_body.size() < (1U << 20)) ex->error_body.append(data, std::min<std::size_t>(n, (1U << 20)));
    return n;
  }
  // Counts from `base`, so bytes kept from earlier attempts use up the limit too. With a limit of
  // 1000, 600 held and a chunk of 500, the first 400 bytes are kept and the transfer is stopped.
  const std::uint64_t held = ex->sink->size() - ex->base;
  if (held + n > ex->limit) {
    ex->sink->append(data, static_cast<std::size_t>(ex->limit - held));
    ex->too_long = true;
    return 0;
  }
  ex->sink->append(data, n);
  return n;
}

// Converts to libcurl's milliseconds. Long durations saturate at LONG_MAX instead of overflowing
// in the multiplication.
long to_millis(Duration d) {
  const std::uint64_t max_secs = static_cast<std::uint64_t>(LONG_MAX) / 1000 - 1;
  if (d.seconds >= max_secs) return LONG_MAX;
  long ms = static_cast<long>(d.seconds * 1000 + d.nanos / 1000000);
  // libcurl reads a timeout of 0 as "not set", so a duration under one millisecond is raised to 1.
  // An exact zero stays 0 here, and get handles the zero request timeout itself.
  if (ms == 0 && d.nanos > 0) ms = 1;
  return ms;
}

// Picks the transport failures that another attempt may cure: connecting, name lookup, the TLS
// handshake, broken streams and cut bodies. Other codes, such as a malformed URL or a failed
// certificate check, would fail the same way again.
bool retryable_curl_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return true;
    default:
      return false;
  }
}

// Turns an error reply into its error; `ex.error_body` holds the whole body.
HubClientError classify_error_reply(const Exchange& ex) {
  const auto status = static_cast<std::uint16_t>(ex.status);
  // Both headers are read up front, but only some statuses use them: the wait for 429, 502, 503
  // and 504, the total for 416.
  const std::optional<Duration> retry_after =
      ex.retry_after ? parse_retry_after(*ex.retry_after) : std::optional<Duration>();
  const std::optional<std::uint64_t> total =
      ex.content_range ? parse_content_range_total(*ex.content_range) : std::optional<std::uint64_t>();
  log_event(LogLevel::Debug, "velmorhub_client", "hub returned an error response",
            {{"status", std::to_string(status)}});
  auto problem = proto::parse_problem_details(ex.error_body);
  // A body that is not a problem document becomes a ProtocolViolation whatever the status, and
  // is_retryable refuses that kind. A 503 with an HTML page is therefore not retried.
  if (!problem) {
    return make_error(HubClientError::Kind::ProtocolViolation,
                      "error body didn't parse as ProblemDetails: " + problem.error().message +
                          "; status=" + status_text(status) + "; body=" + body_preview(ex.error_body));
  }
  using K = HubClientError::Kind;
  HubClientError e;
  e.problem = std::move(*problem);
  e.status = status;
  switch (status) {
    case 400: e.kind = K::BadRequest; break;
    case 404: e.kind = K::NotFound; break;
    case 405: e.kind = K::MethodNotAllowed; break;
    // The yank time and reason arrive only inside the detail text, so a 410 without a readable
    // detail cannot become a Yanked error.
    case 410: {
      const std::string detail = e.problem->detail.value_or("");
      auto parsed = parse_yanked_detail(detail);
      if (!parsed) {
        return make_error(K::ProtocolViolation,
                          "410 detail didn't match `yanked_at=<rfc3339>; reason=<wire-string>`: `" + detail + "`");
      }
      e.kind = K::Yanked;
      e.yanked_at = parsed->first;
      e.reason = parsed->second;
      break;
    }
    case 413: e.kind = K::PayloadTooLarge; break;
    case 415: e.kind = K::UnsupportedMediaType; break;
    case 416:
      e.kind = K::RangeNotSatisfiable;
      // 0 stands for a missing or unreadable total. download_object compares this number with the
      // bytes it holds, and only when it holds some, so 0 never counts as a match.
      e.total_size = total.value_or(0);
      break;
    case 429:
      e.kind = K::RateLimited;
      // Without a usable header the wait falls back to one second, so a RateLimited error always
      // carries a duration.
      e.duration = retry_after.value_or(Duration{1, 0});
      break;
    case 502:
    case 503:
    case 504:
      e.kind = K::ServiceUnavailable;
      e.retry_after = retry_after;
      break;
    default: e.kind = K::ServerError; break;
  }
  return e;
}

// Decides whether download_object may try again. Kinds not listed, among them ProtocolViolation
// and Yanked, are final.
bool is_retryable(const HubClientError& e) {
  using K = HubClientError::Kind;
  switch (e.kind) {
    // The flag was set where the error was made: from the libcurl code in get, or as true for a
    // body that ended early.
    case K::Network: return e.retryable;
    case K::Timeout:
    case K::RateLimited:
    case K::ServiceUnavailable: return true;
    case K::ServerError: return e.status == 500 || e.status == 502 || e.status == 504;
    default: return false;
  }
}

// Whole milliseconds for the log line, saturating at UINT64_MAX; the actual sleep does not use
// this value.
std::uint64_t delay_millis(Duration d) {
  const std::uint64_t ms = d.nanos / 1000000;
  if (d.seconds > (UINT64_MAX - ms) / 1000) return UINT64_MAX;
  return d.seconds * 1000 + ms;
}

std::uint64_t random_bits() {
  // One generator per thread, seeded on first use, so drawing numbers needs no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

}  // namespace

// Picks the largest unit that gives a non-zero whole part and trims the fraction: 1 s and
// 500000000 ns gives "1.5s", 1500000 ns gives "1.5ms", 1500 ns gives "1.5µs", and zero gives
// "0ns". `nanos` must stay below one second, as trimmed_fraction has room for nine digits.
std::string format_duration(Duration d) {
  if (d.seconds > 0) {
    const std::string fraction = trimmed_fraction(d.nanos, 9);
    return std::to_string(d.seconds) + (fraction.empty() ? "" : "." + fraction) + "s";
  }
  const std::uint32_t n = d.nanos;
  if (n >= 1000000) {
    const std::string fraction = trimmed_fraction(n % 1000000, 6);
    return std::to_string(n / 1000000) + (fraction.empty() ? "" : "." + fraction) + "ms";
  }
  if (n >= 1000) {
    const std::string fraction = trimmed_fraction(n % 1000, 3);
    return std::to_string(n / 1000) + (fraction.empty() ? "" : "." + fraction) + "\u00b5s";
  }
  return std::to_string(n) + "ns";
}

std::string status_text(std::uint16_t status) {
  const std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string body_preview(std::string_view body) {
  // The limit of 200 counts bytes, so the cut can fall inside a multi-byte character; the lossy
  // conversion runs after the cut for that reason.
  std::string out = lossy_utf8(body.substr(0, std::min<std::size_t>(body.size(), 200)));
  if (body.size() > 200) out += "\u2026";
  return out;
}

// Reads only the delay in seconds. The HTTP date form of the header does not parse as a number and
// gives none, as if no wait had been named.
std::optional<Duration> parse_retry_after(std::string_view value) {
  if (!header_chars_ok(value)) return std::nullopt;
  auto n = parse_u64_text(value);
  if (!n) return std::nullopt;
  return Duration{*n, 0};
}

std::optional<std::uint64_t> parse_content_range_total(std::string_view value) {
  if (!header_chars_ok(value) || !value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return parse_u64_text(value.substr(slash + 1));
}

// Splits a detail such as "yanked_at=2024-03-05T09:07:02Z; reason=..." at the first "; ". The
// order of the two parts, the exact prefixes and a known reason name are all required; any
// deviation gives none.
std::optional<std::pair<time::DateTime, proto::YankReason>> parse_yanked_detail(std::string_view detail) {
  const std::size_t sep = detail.find("; ");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view left = detail.substr(0, sep);
  std::string_view right = detail.substr(sep + 2);
  if (left.size() < 10 || !left.starts_with("yanked_at=")) return std::nullopt;
  auto at = time::parse_rfc3339(left.substr(10));
  if (!at) return std::nullopt;
  if (!right.starts_with("reason=")) return std::nullopt;
  right.remove_prefix(7);
  for (std::size_t i = 0; i < proto::kYankReasonNames.size(); ++i) {
    // The position in the name table becomes the enum value, so the table must list the names in
    // the order of the enumerators, starting from zero.
    if (right == proto::kYankReasonNames[i]) return std::make_pair(*at, static_cast<proto::YankReason>(i));
  }
  return std::nullopt;
}

std::string HubClientError::display() const {
  using K = Kind;
  // The detail is optional inside an optional problem; when either is absent the messages below
  // end after the colon.
  const std::string detail = problem && problem->detail ? *problem->detail : std::string();
  switch (kind) {
    case K::Network: return std::string("network error (retryable=") + (retryable ? "true" : "false") + "): " + message;
    case K::Timeout: return "request timed out after " + format_duration(duration);
    case K::InvalidUrl: return "invalid URL: " + message;
    case K::BadRequest: return "400 Bad Request: " + detail;
    case K::NotFound: return "404 Not Found: " + detail;
    case K::Yanked:
      return "ref yanked at " + format_yanked_at(yanked_at) + " (" + std::string(proto::wire_name(reason)) + ")";
    case K::RangeNotSatisfiable: return "416 Range Not Satisfiable (total size " + std::to_string(total_size) + ")";
    case K::PayloadTooLarge: return "413 Payload Too Large";
    case K::UnsupportedMediaType: return "415 Unsupported Media Type";
    case K::RateLimited: return "429 Rate Limited; retry after " + format_duration(duration);
    case K::MethodNotAllowed: return "405 Method Not Allowed";
    case K::ServiceUnavailable:
      return status_text(status) + " service unavailable (retry-after: " +
             (retry_after ? "Some(" + format_duration(*retry_after) + ")" : std::string("None")) + ")";
    case K::ServerError: return "server error " + status_text(status) + ": " + detail;
    case K::IntegrityMismatch:
      return "integrity mismatch on `" + expected_hash + "`: server bytes hash to `" + actual_hash + "`";
    case K::ProtocolViolation: return "protocol violation: " + message;
    case K::Deserialize: return "response body didn't deserialize: " + message;
    case K::SinkWrite: return "download sink write failed: " + message;
  }
  return message;
}

// Wait before the next try, where `attempt` counts from 0. The base delay doubles per attempt, a
// longer wait asked for by the hub replaces it, and `max_delay` caps the result, the hub's wish
// included. With a base of 500 ms, attempt 3 gives a factor of 8 and so 4 s before the cap and
// jitter.
Duration backoff_delay(const HubRetryPolicy& policy, std::uint32_t attempt, std::optional<Duration> retry_after) {
  // From attempt 32 on the factor stays at 0xFFFFFFFF, which also keeps the shift within the width
  // of the type.
  const std::uint64_t factor = attempt < 32 ? (std::uint64_t{1} << attempt) : 0xFFFFFFFFULL;
  Duration delay;
  // 128-bit arithmetic holds the full product, so an oversized delay is noticed and saturated
  // below instead of wrapping to a short one.
  const unsigned __int128 nanos = static_cast<unsigned __int128>(policy.base_delay.nanos) * factor;
  const unsigned __int128 seconds =
      static_cast<unsigned __int128>(policy.base_delay.seconds) * factor + nanos / 1000000000U;
  if (seconds > UINT64_MAX) {
    delay = Duration{UINT64_MAX, 999999999};
  } else {
    delay = Duration{static_cast<std::uint64_t>(seconds), static_cast<std::uint32_t>(nanos % 1000000000U)};
  }
  if (retry_after && *retry_after > delay) delay = *retry_after;
  if (delay > policy.max_delay) delay = policy.max_delay;
  if (policy.no_jitter) return delay;
  // The top 53 random bits scaled by 2^-53 give an even spread from 0 up to but not including 1,
  // as 53 bits is the precision of a double. The wait then falls anywhere between zero and the
  // computed delay.
  const double r = static_cast<double>(random_bits() >> 11) * 0x1.0p-53;
  const double total = (static_cast<double>(delay.seconds) + delay.nanos / 1e9) * r;
  const auto whole = static_cast<std::uint64_t>(total);
  auto frac = static_cast<std::uint64_t>(std::llround((total - static_cast<double>(whole)) * 1e9));
  // Rounding can lift the fraction to a full second: 0.9999999999 rounds to 1000000000 ns, which
  // is carried into the seconds so that `nanos` stays in range.
  if (frac >= 1000000000U) return Duration{whole + 1, 0};
  return Duration{whole, static_cast<std::uint32_t>(frac)};
}

std::string_view wire_name(DatasetSort sort) {
  switch (sort) {
    case DatasetSort::Downloads: return "downloads";
    case DatasetSort::Recent: return "recent";
    case DatasetSort::Name: return "name";
    case DatasetSort::Size: return "size";
  }
  return "downloads";
}

// Unset options are left out entirely, so the hub applies its own defaults. Lists become repeated
// keys: two tags give "tag=a&tag=b", in the order given.
std::vector<std::pair<std::string, std::string>> list_dataset_query_pairs(const ListDatasetsQuery& query,
                                                                          const PageRequest& page,
                                                                          bool include_facets) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (query.q) pairs.emplace_back("q", *query.q);
  for (const auto& t : query.tasks) pairs.emplace_back("task", t);
  for (const auto& t : query.tags) pairs.emplace_back("tag", t);
  for (const auto& p : query.primitives) pairs.emplace_back("primitive", p);
  if (query.license) pairs.emplace_back("license", *query.license);
  if (query.size_min_bytes) pairs.emplace_back("size_min_bytes", std::to_string(*query.size_min_bytes));
  if (query.size_max_bytes) pairs.emplace_back("size_max_bytes", std::to_string(*query.size_max_bytes));
  if (query.sort) pairs.emplace_back("sort", std::string(wire_name(*query.sort)));
  if (page.limit) pairs.emplace_back("limit", std::to_string(*page.limit));
  if (page.offset) pairs.emplace_back("offset", std::to_string(*page.offset));
  if (include_facets) pairs.emplace_back("include_facets", "true");
  return pairs;
}

// ---- the client -------------------------------------------------------------

struct HubClient::Handle {
  CURL* curl = nullptr;
  // libcurl holds the address of this buffer for the life of the handle, so a Handle must not move
  // in memory. HubClient owns it through a pointer, which lets the client itself be moved.
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // Runs one GET. Success bodies are appended to `sink` (within `limit`);
  // error replies become their error.
  HubResult<void> get(const HubClient& client, const Url& url, std::uint64_t range_start, std::string& sink,
                      std::uint64_t limit, bool* too_long) {
    // Has to be caught before libcurl is involved, since libcurl takes a timeout of 0 to mean no
    // time limit.
    if (client.timeout_ == Duration{}) {
      // A zero timeout expires before anything can be sent.
      HubClientError e = make_error(HubClientError::Kind::Timeout);
      e.duration = client.timeout_;
      return std::unexpected(std::move(e));
    }
    Exchange ex;
    ex.curl = curl;
    ex.sink = &sink;
    // The last `range_start` bytes of the sink must be the part of the object already held. With
    // 10 bytes of the caller's, 600 held and a range start of 600, the base is 10.
    ex.base = sink.size() - static_cast<std::size_t>(range_start);
    ex.limit = limit;
    ex.range_start = range_start;
    const std::string url_text = url.text();
    const std::string range = std::to_string(range_start) + "-";
    // libcurl may fail without writing a message, and text from an earlier request would then be
    // reported as this one's.
    error_buffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // The handle keeps its options between requests, so a request from byte 0 has to clear the
    // range a resumed download may have left.
    curl_easy_setopt(curl, CURLOPT_RANGE, range_start > 0 ? range.c_str() : nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    const CURLcode rc = curl_easy_perform(curl);
    // `ex` lives on this stack frame; clearing both pointers keeps the long-lived handle from
    // holding a dangling address.
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    // These two checks come before the one on `rc`: on_body stopped the transfer itself, and
    // libcurl would report that as a plain write error.
    if (ex.violation) return std::unexpected(make_error(HubClientError::Kind::ProtocolViolation, *ex.violation));
    if (ex.too_long) {
      if (too_long != nullptr) *too_long = true;
      return std::unexpected(make_error(HubClientError::Kind::ProtocolViolation,
                                        "object body is longer than its declared " + std::to_string(limit) +
                                            " bytes"));
    }
    // Without body bytes on_body never read the status. `status_known` is left false on purpose,
    // because the check for an empty 200 below relies on it.
    if (!ex.status_known) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &ex.status);
    // A failed transfer outranks the status: an error reply that was cut off counts as a network
    // error, since its body may be incomplete.
    if (rc != CURLE_OK) {
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        HubClientError e = make_error(HubClientError::Kind::Timeout);
        e.duration = client.timeout_;
        return std::unexpected(std::move(e));
      }
      const std::string text = error_buffer[0] != '\0' ? lossy_utf8(error_buffer.data()) : curl_easy_strerror(rc);
      HubClientError e = make_error(HubClientError::Kind::Network, text);
      e.retryable = retryable_curl_code(rc);
      return std::unexpected(std::move(e));
    }
    if (ex.status >= 200 && ex.status <= 299) {
      // on_body drops the old bytes when a 200 ignores the range, but it has no bytes to act on
      // when the body is empty, so the restart from byte 0 is done here.
      if (ex.status == 200 && range_start > 0 && !ex.status_known) sink.resize(ex.base);  // empty 200 body
      return {};
    }
    // Redirects get this far because following them is turned off in create.
    if (ex.status >= 300 && ex.status <= 399) {
      return std::unexpected(make_error(HubClientError::Kind::ProtocolViolation,
                                        "V1 protocol doesn't use redirects; got " +
                                            status_text(static_cast<std::uint16_t>(ex.status))));
    }
    return std::unexpected(classify_error_reply(ex));
  }
};

// Builds a client without contacting the hub. Setup failures of libcurl are reported under the
// InvalidUrl kind too, and on any failure the Handle's destructor frees the curl handle.
HubResult<HubClient> HubClient::create(Url base_url, HubClientConfig config) {
  if (base_url.scheme != "http" && base_url.scheme != "https") {
    return std::unexpected(make_error(HubClientError::Kind::InvalidUrl,
                                      "base URL scheme must be http or https; got `" + base_url.scheme + "`"));
  }
  init_curl_once();
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (handle->curl == nullptr) {
    return std::unexpected(
        make_error(HubClientError::Kind::InvalidUrl, "HTTP client construction failed: curl_easy_init failed"));
  }
  CURL* c = handle->curl;
  CURLcode rc = CURLE_OK;
  // Applies options until the first failure, whose code is kept while later calls do nothing.
  // curl_easy_setopt is variadic and does not convert its argument, so number options must be
  // passed as long; hence the 1L forms and the casts.
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, option, value);
  };
  set(CURLOPT_ERRORBUFFER, handle->error_buffer.data());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  set(CURLOPT_TIMEOUT_MS, to_millis(config.timeout));
  set(CURLOPT_CONNECTTIMEOUT_MS, to_millis(config.connect_timeout));
  set(CURLOPT_USERAGENT, config.user_agent.c_str());
  set(CURLOPT_MAXCONNECTS, static_cast<long>(config.pool_max_idle_per_host));
  // Large reads: object bodies are megabytes.
  set(CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_READ_SIZE));
  if (rc != CURLE_OK) {
    return std::unexpected(make_error(HubClientError::Kind::InvalidUrl,
                                      std::string("HTTP client construction failed: ") + curl_easy_strerror(rc)));
  }
  // libcurl keeps its own copy of the user agent, so the config may go.
  HubClient client;
  client.base_url_ = std::move(base_url);
  client.timeout_ = config.timeout;
  client.handle_ = std::move(handle);
  return client;
}

HubClient::HubClient(HubClient&&) noexcept = default;
HubClient& HubClient::operator=(HubClient&&) noexcept = default;
HubClient::~HubClient() = default;

// One GET without retries, returning the raw reply text. Keys and values are encoded separately,
// so a "&" or "=" inside a value cannot split the pair.
HubResult<std::string> HubClient::get_json(std::string_view path,
                                           const std::vector<std::pair<std::string, std::string>>& query) {
  Url url = join_path(base_url_, path);
  if (!query.empty()) {
    std::string q;
    for (const auto& [key, value] : query) {
      if (!q.empty()) q.push_back('&');
      append_form_encoded(q, key);
      q.push_back('=');
      append_form_encoded(q, value);
    }
    url.query = std::move(q);
  }
  std::string body;
  bool too_long = false;
  if (auto got = handle_->get(*this, url, 0, body, kMaxJsonReplyBytes, &too_long); !got) {
    // Replaces the message from get, which speaks of an object and its declared size, with one
    // that names the JSON limit.
    if (too_long) {
      return std::unexpected(make_error(HubClientError::Kind::ProtocolViolation,
                                        "JSON reply is longer than the " + std::to_string(kMaxJsonReplyBytes) +
                                            "-byte limit"));
    }
    return std::unexpected(std::move(got.error()));
  }
  return body;
}

namespace {

// Passes a failed request through untouched and parses a good one. A parse failure becomes
// Deserialize with a short preview of the body.
template <class T>
HubResult<T> decoded(HubResult<std::string> body, proto::WireResult<T> (*parse)(std::string_view)) {
  if (!body) return std::unexpected(std::move(body.error()));
  auto parsed = parse(*body);
  if (!parsed) {
    HubClientError e = make_error(HubClientError::Kind::Deserialize, parsed.error().message);
    e.body_preview = body_preview(*body);
    return std::unexpected(std::move(e));
  }
  return std::move(*parsed);
}

}  // namespace

HubResult<proto::InfoResponse> HubClient::info() { return decoded(get_json("/v1/info", {}), &proto::parse_info_response); }

HubResult<proto::PaginationEnvelope<proto::DatasetSummary>> HubClient::list_datasets(const ListDatasetsQuery& query,
                                                                                      const PageRequest& page) {
  return decoded(get_json("/v1/datasets", list_dataset_query_pairs(query, page, false)), &proto::parse_dataset_page);
}

HubResult<proto::DatasetCard> HubClient::get_dataset(std::string_view name) {
  return decoded(get_json("/v1/datasets/" + std::string(name), {}), &proto::parse_dataset_card);
}

HubResult<proto::RefList> HubClient::list_refs(std::string_view dataset) {
  return decoded(get_json("/v1/datasets/" + std::string(dataset) + "/refs", {}), &proto::parse_ref_list);
}

HubResult<proto::Ref> HubClient::get_ref(std::string_view dataset, std::string_view branch) {
  return decoded(get_json("/v1/refs/" + std::string(dataset) + "/" + std::string(branch), {}), &proto::parse_ref);
}

HubResult<proto::Manifest> HubClient::get_manifest(const proto::ContentHash& hash) {
  auto body = get_json("/v1/manifests/" + hash.text(), {});
  if (!body) return std::unexpected(std::move(body.error()));
  // The hash covers the exact bytes received, so it is taken before parsing; text written again
  // from the parsed manifest could differ. On a mismatch the parser never sees the body.
  const proto::ContentHash actual = proto::hash_bytes(std::string_view(*body));
  if (actual.text() != hash.text()) {
    HubClientError e = make_error(HubClientError::Kind::IntegrityMismatch);
    e.expected_hash = hash.text();
    e.actual_hash = actual.text();
    return std::unexpected(std::move(e));
  }
  return decoded(std::move(body), &proto::parse_manifest);
}

HubResult<proto::YankedList> HubClient::list_yanked(const std::optional<time::DateTime>& since) {
  std::vector<std::pair<std::string, std::string>> query;
  if (since) query.emplace_back("since", time::format_rfc3339(*since));
  return decoded(get_json("/v1/yanked", query), &proto::parse_yanked_list);
}

// Appends the object to `sink` and returns its length. `max_bytes` is the declared size: a shorter
// body is retried and a longer one refused. Bytes already in the sink stay in front, and after a
// failure the part received so far is left there. `too_long`, when given, must start as false,
// because get only ever sets it to true.
HubResult<std::uint64_t> HubClient::download_object(const HubRetryPolicy& policy, const proto::ContentHash& hash,
                                                    std::string& sink, std::uint64_t max_bytes, bool* too_long) {
  // Zero attempts is treated as one, so the request is always made at least once.
  const std::uint32_t attempt_limit = policy.max_attempts == 0 ? 1 : policy.max_attempts;
  const std::size_t base = sink.size();
  const Url url = join_path(base_url_, "/v1/objects/" + hash.text());
  std::uint32_t attempt = 0;
  while (true) {
    // Worked out anew each time round, since the last attempt may have added bytes or, after a 200
    // to a range request, started over.
    const std::uint64_t held = sink.size() - base;
    auto got = handle_->get(*this, url, held, sink, max_bytes, too_long);
    HubClientError error;
    if (got) {
      const std::uint64_t written = sink.size() - base;
      if (written >= max_bytes) return written;
      // A body that ends before the declared size is an interruption.
      error = make_error(HubClientError::Kind::Network, "object body ended after " + std::to_string(written) +
                                                            " of " + std::to_string(max_bytes) + " bytes");
      error.retryable = true;
    } else {
      error = std::move(got.error());
      if (too_long != nullptr && *too_long) return std::unexpected(std::move(error));
      // Covers a connection that broke after the last byte: with 1000 of 1000 bytes held, the next
      // request starts at byte 1000, beyond the end, and a 416 with total 1000 confirms the object
      // is complete.
      if (error.kind == HubClientError::Kind::RangeNotSatisfiable && held > 0 && error.total_size == held &&
          held == max_bytes) {
        return held;  // every byte was already here
      }
    }
    // With a limit of 3, tries run at `attempt` 0, 1 and 2 with two waits between them. Progress
    // does not reset the count.
    if (!is_retryable(error) || attempt + 1 >= attempt_limit) return std::unexpected(std::move(error));
    std::optional<Duration> retry_after;
    if (error.kind == HubClientError::Kind::RateLimited) retry_after = error.duration;
    if (error.kind == HubClientError::Kind::ServiceUnavailable) retry_after = error.retry_after;
    const Duration delay = backoff_delay(policy, attempt, retry_after);
    log_event(LogLevel::Warn, "velmorhub_client::download", "stream error; will Range-resume after backoff",
              {{"hash", hash.text()},
               {"bytes_written", std::to_string(sink.size() - base)},
               {"attempt", std::to_string(attempt + 1)},
               {"of", std::to_string(policy.max_attempts)},
               {"delay_ms", std::to_string(delay_millis(delay))},
               {"error", error.display()}});
    // Capped at one day. The sum is held in 64-bit nanoseconds, which a saturated delay of
    // UINT64_MAX seconds would overflow.
    std::this_thread::sleep_for(std::chrono::seconds(std::min<std::uint64_t>(delay.seconds, 86400)) +
                                std::chrono::nanoseconds(delay.nanos));
    ++attempt;
  }
}

}  // namespace velmor::hub::client
