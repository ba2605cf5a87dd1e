/*
 * Sends one JSON body through libcurl and turns the outcome into either the answer text or an
 * InferenceError. post_json first refuses headers it cannot send, then lets write_body fill a
 * BodySink and decides from two facts: the curl result code and the HTTP status. A complete answer
 * outside 200 to 299 goes to classify_error_answer, which trusts the words in the JSON error body
 * before the status. The only state shared between calls is the flag that guards libcurl's global
 * set-up.
 */
#include "inference/post_json.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/json/reader.h"
#include "core/text/utf8.h"
#include "inference/provider_kind.h"

namespace velmor::inference {

namespace {

// As unique_ptr deleters, this type and the next release the handle and the header list on each
// return path of post_json.
struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Concurrent first callers wait in call_once until the global set-up has finished, so no thread
// creates a handle halfway through it.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// over_limit lets post_json tell its own abort from a transport failure, since curl reports only a
// write error for it.
struct BodySink {
  std::string body;
  bool over_limit = false;
};

// libcurl may call this many times per answer, one chunk each; returning anything but the chunk's
// size makes the transfer fail.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // Tested before the append, so the body never grows past the limit; one of exactly 10485760
  // bytes is still accepted.
  if (sink->body.size() + n > kMaxResponseBytes) {
    sink->over_limit = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Changes A to Z only, so it ignores the locale and leaves the bytes of multi-byte UTF-8
// characters intact.
std::string lower_ascii_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <std::size_t N>
bool any_word(const std::vector<std::string>& words, const std::array<std::string_view, N>& wanted) {
  for (const std::string& w : words) {
    for (std::string_view x : wanted) {
      if (w == x) return true;
    }
  }
  return false;
}

// Prefers the detail of this transfer and falls back on libcurl's generic text for the code when
// the buffer was left empty.
std::string failure_text(CURLcode code, const char* error_buffer) {
  if (error_buffer != nullptr && *error_buffer != '\0') return lossy_utf8(error_buffer);
  return curl_easy_strerror(code);
}

}  // namespace

std::string_view status_reason_text(long status) {
  switch (status) {
    case 400: return "bad request";
    case 401: return "invalid API key";
    case 403: return "forbidden (check API key permissions)";
    case 404: return "not found";
    case 429: return "rate limited (too many requests)";
    case 500: return "server error";
    case 502: return "bad gateway";
    case 503: return "service unavailable";
    default: return "HTTP error";
  }
}

// A body that is not a JSON object with an `error` object leaves both words and message unset, so
// the status alone decides the kind and the text.
std::pair<ProviderErrorKind, std::string> classify_error_answer(long status, std::string_view body) {
  std::vector<std::string> words;
  std::optional<std::string> message;
  if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
    const json::Value* error = parsed->find("error");
    if (error != nullptr && error->is_object()) {
      for (std::string_view key : {"type", "code", "status"}) {
        // Non-string members are skipped: a numeric `code` of 429 adds no word.
        const json::Value* word = error->find(key);
        if (word != nullptr && word->is_string()) words.push_back(lower_ascii_copy(word->as_string()));
      }
      if (const json::Value* details = error->find("details"); details != nullptr && details->is_array()) {
        for (const json::Value& detail : details->as_array()) {
          const json::Value* reason = detail.is_object() ? detail.find("reason") : nullptr;
          if (reason != nullptr && reason->is_string()) words.push_back(lower_ascii_copy(reason->as_string()));
        }
      }
      if (const json::Value* m = error->find("message"); m != nullptr && m->is_string()) {
        const std::string_view trimmed = trim_unicode_space(m->as_string());
        if (!trimmed.empty()) message = std::string(trimmed);
      }
    }
  }
  using K = ProviderErrorKind;
  K kind;
  // The order of these tests is the rule: a 429 carrying `insufficient_quota` becomes
  // QuotaExhausted, not RateLimited, because the words are tried before the status and quota words
  // before the others.
  if (any_word(words, std::to_array<std::string_view>({"billing_hard_limit_reached", "credit_balance_exhausted",
                                                        "insufficient_quota", "billing_not_active"}))) {
    kind = K::QuotaExhausted;
  } else if (message && lower_ascii_copy(*message).find("credit balance") != std::string::npos) {
    // Catches an exhausted balance told only in prose: a 400 with the unlisted type
    // `invalid_request_error` would otherwise end as InvalidRequest.
    kind = K::QuotaExhausted;
  } else if (any_word(words, std::to_array<std::string_view>({"invalid_api_key", "unauthenticated", "api_key_invalid",
                                                               "permission_error", "permission_denied",
                                                               "authentication_error"}))) {
    kind = K::AuthFailed;
  } else if (any_word(words, std::to_array<std::string_view>({"not_found", "model_not_found", "not_found_error"}))) {
    kind = K::ModelNotFound;
  } else if (any_word(words, std::to_array<std::string_view>(
                                 {"rate_limit_error", "resource_exhausted", "rate_limit_exceeded"}))) {
    kind = K::RateLimited;
  } else if (any_word(words, std::to_array<std::string_view>({"deadline_exceeded"}))) {
    kind = K::Timeout;
  } else if (any_word(words, std::to_array<std::string_view>(
                                 {"internal", "api_error", "unavailable", "server_error", "overloaded_error"}))) {
    kind = K::Unavailable;
  } else if (status == 400) {
    // From here on no listed word matched, and the status decides.
    kind = K::InvalidRequest;
  } else if (status == 401 || status == 403) {
    kind = K::AuthFailed;
  } else if (status == 404) {
    kind = K::ModelNotFound;
  } else if (status == 408 || status == 504) {
    kind = K::Timeout;
  } else if (status == 429) {
    kind = K::RateLimited;
  } else {
    kind = K::Unavailable;
  }
  return {kind, message ? std::move(*message) : std::string(status_reason_text(status))};
}

// Only one sign is dropped: "+30" gives 30 seconds, "++30" fails the digit test. The
// five-character cap, counted after the sign, keeps the sum far from overflow but also refuses
// "000030".
std::optional<std::chrono::milliseconds> parse_provider_timeout(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::int64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds < 1 || seconds > 86400) return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::chrono::milliseconds provider_request_timeout() {
  if (const char* raw = std::getenv("VELMOR_PROVIDER_TIMEOUT_SECONDS")) {
    // A malformed or out-of-range setting is not reported; the default applies as if it were
    // unset.
    if (auto timeout = parse_provider_timeout(raw)) return *timeout;
  }
  return kRequestTimeout;
}

std::chrono::milliseconds batch_embed_timeout() { return 2 * provider_request_timeout(); }

InferenceResult<std::string> post_json(const PostJsonRequest& request) {
  const std::string label(request.provider);
  for (const HttpHeader& header : request.headers) {
    // A key pasted with its line break would split the request; the value
    // itself is never repeated in the message.
    if (has_line_break(header.name) || has_line_break(header.value)) {
      return std::unexpected(InferenceError::provider_failure(
          ProviderErrorKind::Unavailable, std::nullopt,
          label + ": the value of header `" + lossy_utf8(header.name) + "` contains a line break; nothing was sent"));
    }
  }
  // Has to come before curl_easy_init, which would otherwise do the global set-up itself.
  init_curl_once();
  std::unique_ptr<CURL, CurlEasyDeleter> handle(curl_easy_init());
  if (!handle) {
    return std::unexpected(InferenceError::provider_failure(ProviderErrorKind::Unavailable, std::nullopt,
                                                            label + ": cannot create an HTTP client"));
  }
  curl_slist* raw_headers = curl_slist_append(nullptr, "content-type: application/json");
  // No "Expect: 100-continue" round trip before the body.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  for (const HttpHeader& header : request.headers) {
    std::string line(header.name);
    line += ": ";
    line += header.value;
    // curl_slist_append copies the text, so `line` may die at the end of each round.
    raw_headers = curl_slist_append(raw_headers, line.c_str());
  }
  // libcurl keeps only a pointer to this list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, CurlListDeleter> headers(raw_headers);
  // A string_view need not end in a NUL, which CURLOPT_URL requires.
  const std::string url(request.url);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  BodySink sink;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Stops libcurl from using signals for timeouts, which would disturb a multi-threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Verbose output would print the request headers, API key included.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  // Even the doubled maximum setting, 172800000 ms, fits a 32-bit long.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // The body is not copied: request.body must stay valid until curl_easy_perform returns. Its size
  // is set explicitly because the view need not be terminated.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode code = curl_easy_perform(h);
  // Stays 0 when no status line arrived, which separates the two failure cases below.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    if (status == 0) {
      // No answer arrived.
      const ProviderErrorKind kind =
          code == CURLE_OPERATION_TIMEDOUT ? ProviderErrorKind::Timeout : ProviderErrorKind::Unavailable;
      return std::unexpected(
          InferenceError::provider_failure(kind, std::nullopt, label + ": " + failure_text(code, error_buffer)));
    }
    // The status line arrived but the body could not be read whole.
    std::string why = sink.over_limit ? "response body exceeds " + std::to_string(kMaxResponseBytes) + " bytes"
                                      : failure_text(code, error_buffer);
    return std::unexpected(InferenceError::provider(label + ": failed to read response: " + why));
  }
  // Repaired before use, so both the caller and the JSON parser get valid UTF-8.
  std::string body = lossy_utf8(sink.body);
  if (status >= 200 && status <= 299) return body;
  // For example, OpenAI answering 401 with an empty body yields AuthFailed and "OpenAI: invalid
  // API key (HTTP 401)".
  auto [kind, text] = classify_error_answer(status, body);
  return std::unexpected(InferenceError::provider_failure(
      kind, std::nullopt, label + ": " + text + " (HTTP " + std::to_string(status) + ")"));
}

}  // namespace velmor::inference
