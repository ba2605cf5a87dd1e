#pragma once
// The one blocking JSON POST of all provider traffic, and the classification
// of a provider's failure answer into a ProviderErrorKind.
//
// Each call builds its own HTTP client and drops it before returning: no
// connection, cookie or redirect state survives a call. Redirects are never
// followed (the provider's key headers must not travel to another host); a
// 3xx answer is classified by its status like any other non-2xx answer.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/value.h"
#include "inference/inference_error.h"

namespace velmor::inference {

struct HttpHeader {
  std::string_view name;
  std::string_view value;
};

struct PostJsonRequest {
  std::string_view provider;  // "OpenAI", "Anthropic", "Google": starts every error text
  std::string_view url;
  std::span<const HttpHeader> headers;  // after "content-type: application/json", in order
  std::string_view body;
  std::chrono::milliseconds timeout;  // the whole exchange, from connecting to the end of the body
};

inline constexpr std::size_t kMaxResponseBytes = 10 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

// The time limit of one provider request: VELMOR_PROVIDER_TIMEOUT_SECONDS
// when it holds a whole number of seconds above zero (read at each request),
// else kRequestTimeout (30 s). A batch embedding request gets twice it.
std::chrono::milliseconds provider_request_timeout();
std::chrono::milliseconds batch_embed_timeout();
// The setting's value: none unless it is decimal digits (an optional
// leading "+") naming 1 to 86400 seconds.
std::optional<std::chrono::milliseconds> parse_provider_timeout(std::string_view text);

// The answer body of a 2xx status (never classified, whatever it holds), or:
//  - ProviderFailure Unavailable when a header value holds CR or LF (nothing
//    is sent) or the exchange fails before an answer arrives, Timeout when
//    the time limit passed first: "<P>: <client's description>";
//  - Provider "<P>: failed to read response: ..." when the body cannot be
//    read (over 10 MiB, cut off by the time limit), whatever the status;
//  - ProviderFailure of the classified kind: "<P>: <message> (HTTP <status>)".
// A body that is not UTF-8 has its bad sequences replaced by U+FFFD.
InferenceResult<std::string> post_json(const PostJsonRequest& request);

// The kind and message text of a non-2xx answer (classification rules of the
// provider error bodies: code words first, then the status).
std::pair<ProviderErrorKind, std::string> classify_error_answer(long status, std::string_view body);

// "bad request", "invalid API key", ..., "HTTP error" for other statuses.
std::string_view status_reason_text(long status);

}  // namespace velmor::inference
