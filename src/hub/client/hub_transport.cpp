/*
 * Adapts the blocking hub client to the cloning code: create() settles the request timeout from
 * the environment and builds the client, and the request methods forward to it and hand back the
 * part a clone needs. A client failure crosses over as text through transport_error. Object
 * downloads use retry_policy_, which keeps its default values.
 */
#include "hub/client/hub_transport.h"

#include <cstdlib>

#include "core/text/utf8.h"

namespace velmor::hub::client {

namespace {

// Only the display() text is passed on, so the kind and the retryable flag of the client error are
// not visible to clone code.
clone::CloneError transport_error(const HubClientError& error) { return clone::CloneError::transport(error.display()); }

}  // namespace

std::optional<Duration> parse_timeout_setting(std::string_view value) {
  // One leading "+" is dropped: "+30" gives 30 s, while "+" alone, "++30" and "30s" give no value.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so the sum cannot wrap: after 1844674407370955161 a digit 5 still
    // fits, a digit 6 is refused.
    if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return Duration{seconds, 0};
}

std::expected<HubTransport, clone::CloneError> HubTransport::create(Url base_url) {
  HubClientConfig config;
  if (const char* raw = std::getenv("VELMOR_HUB_TIMEOUT_SECONDS"); raw != nullptr && is_valid_utf8(raw)) {
    // A value that does not parse leaves the default timeout in place instead of failing the
    // command.
    if (auto timeout = parse_timeout_setting(raw)) config.timeout = *timeout;
  }
  // base_url is copied here because it is still needed below, where it is moved into the
  // transport.
  auto client = HubClient::create(base_url, std::move(config));
  if (!client) return std::unexpected(transport_error(client.error()));
  return HubTransport(std::move(*client), std::move(base_url));
}

std::expected<std::string, clone::CloneError> HubTransport::default_branch(std::string_view dataset) {
  auto card = client_.get_dataset(dataset);
  if (!card) return std::unexpected(transport_error(card.error()));
  return std::move(card->summary.default_branch);
}

std::expected<std::string, clone::CloneError> HubTransport::get_ref(std::string_view dataset,
                                                                   std::string_view branch) {
  auto ref = client_.get_ref(dataset, branch);
  if (!ref) return std::unexpected(transport_error(ref.error()));
  return ref->manifest_hash.text();
}

std::expected<protocol::Manifest, clone::CloneError> HubTransport::get_manifest(const protocol::ContentHash& hash) {
  auto manifest = client_.get_manifest(hash);
  if (!manifest) return std::unexpected(transport_error(manifest.error()));
  return std::move(*manifest);
}

std::expected<std::string, clone::CloneError> HubTransport::get_object(const protocol::ManifestObject& object,
                                                                      bool* too_long) {
  std::string buffer;
  // The declared size is known and was checked against host memory.
  buffer.reserve(static_cast<std::size_t>(object.size_bytes));
  // The declared size serves as both the reservation and the read limit. On failure the partly
  // filled buffer is dropped with this call.
  auto got = client_.download_object(retry_policy_, object.hash, buffer, object.size_bytes, too_long);
  if (!got) return std::unexpected(transport_error(got.error()));
  return buffer;
}

std::string HubTransport::base_url_text() const {
  // The text is stored in the cloned database's origin record: credentials
  // written into the URL stay out of it.
  Url shown = base_url_;
  shown.userinfo.clear();
  std::string text = shown.text();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace velmor::hub::client
