/*
 * Builds inference errors and turns them into redacted text and stable codes. The factories record
 * a variant, a kind byte and the raw message, and the variant decides later how the other two are
 * read. Kinded variants map their byte through the code tables, most of the others search the
 * lowercased message for known words, and Io and InvalidInput have one fixed code each. In the
 * word searches the order of the tests matters, because a message can match several of them. Codes
 * are views of string literals, so they stay valid after the error is gone.
 */
#include "inference/inference_error.h"

#include <initializer_list>

#include "inference/redactor.h"

namespace velmor::inference {

namespace {

// Changes only the bytes A to Z, independent of the locale, so UTF-8 text passes through intact.
// The words searched for in the result must therefore be written in lower case.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Matches substrings, not whole words: "auth" is also found in "unauthorized" and
// "authentication".
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The first matching group wins. "Request timed out, 503" is coded as a timeout because that group
// is tested before the 5xx one, and "401: bad request" becomes inference.invalid_request. Moving a
// group changes the codes of messages that match more than one.
std::string_view provider_message_code(std::string_view raw) {
  const std::string m = ascii_lower(raw);
  if (contains_any(m, {"invalid request", "bad request", "400"})) return "inference.invalid_request";
  // Both word groups must match. "OPENAI_API_KEY is not set" does, while "invalid API key" names
  // the key without the second group and falls through to the authentication test.
  if (contains_any(m, {"api key", "api_key"}) && contains_any(m, {"not set", "empty"})) {
    return "inference.missing_api_key";
  }
  if (contains_any(m, {"invalid api key", "auth", "401", "403"})) return "inference.provider_auth_failed";
  if (contains_any(m, {"rate limit", "429"})) return "inference.provider_rate_limited";
  if (contains_any(m, {"timeout", "timed out"})) return "inference.provider_timeout";
  if (contains_any(m, {"500", "502", "503", "unavailable"})) return "inference.provider_unavailable";
  if (contains_any(m, {"invalid json", "missing", "empty choices", "empty candidates", "malformed"})) {
    return "inference.provider_malformed_response";
  }
  if (contains_any(m, {"unsupported"})) return "inference.unsupported_parameter";
  // A message with none of the known words gets the same code as a 5xx answer.
  return "inference.provider_unavailable";
}

// A kinded variant shares its prefix with the plain variant of the same area, so the display text
// does not show which factory made the error. The return after the switch covers a value that
// matches no enumerator.
std::string_view display_prefix(InferenceErrorVariant variant) {
  switch (variant) {
    case InferenceErrorVariant::LocalRuntime: return "llama.cpp: ";
    case InferenceErrorVariant::Provider:
    case InferenceErrorVariant::ProviderFailure: return "provider error: ";
    case InferenceErrorVariant::Registry:
    case InferenceErrorVariant::RegistryFailure: return "registry error: ";
    case InferenceErrorVariant::Io: return "IO error: ";
    case InferenceErrorVariant::NotSupported:
    case InferenceErrorVariant::Unsupported: return "not supported: ";
    case InferenceErrorVariant::InvalidInput: return "invalid model spec: ";
  }
  return "";
}

}  // namespace

// The kind arrives as a cast byte, so the return after the switch handles a value outside the enum
// and treats it as a corrupt registry.
std::string_view registry_error_code(RegistryErrorKind kind) {
  switch (kind) {
    case RegistryErrorKind::UnknownModel: return "inference.unknown_model";
    case RegistryErrorKind::MissingModel: return "inference.missing_model";
    case RegistryErrorKind::DownloadDisabled: return "inference.download_disabled";
    case RegistryErrorKind::DownloadFailed: return "inference.download_failed";
    case RegistryErrorKind::DownloadVerificationFailed: return "inference.download_verification_failed";
    case RegistryErrorKind::RegistryCorrupt: return "inference.registry_corrupt";
  }
  return "inference.registry_corrupt";
}

// The codes for an exhausted quota and an unknown provider model come only from here; the word
// search over plain provider messages cannot produce them. A value outside the enum counts as
// unavailable.
std::string_view provider_error_code(ProviderErrorKind kind) {
  switch (kind) {
    case ProviderErrorKind::MissingApiKey: return "inference.missing_api_key";
    case ProviderErrorKind::AuthFailed: return "inference.provider_auth_failed";
    case ProviderErrorKind::InvalidRequest: return "inference.invalid_request";
    case ProviderErrorKind::RateLimited: return "inference.provider_rate_limited";
    case ProviderErrorKind::QuotaExhausted: return "inference.provider_quota_exhausted";
    case ProviderErrorKind::ModelNotFound: return "inference.provider_model_not_found";
    case ProviderErrorKind::Timeout: return "inference.provider_timeout";
    case ProviderErrorKind::Unavailable: return "inference.provider_unavailable";
    case ProviderErrorKind::MalformedResponse: return "inference.provider_malformed_response";
  }
  return "inference.provider_unavailable";
}

std::string_view unsupported_code(UnsupportedKind kind) {
  return kind == UnsupportedKind::Provider ? "inference.unsupported_provider" : "inference.unsupported_operation";
}

// The factories without a kind store 0 as a filler. It equals the first enumerator of each kind
// enum, so it must not be read without checking the variant first. They attach no availability
// details either.
InferenceError InferenceError::local_runtime(std::string message) {
  return InferenceError(InferenceErrorVariant::LocalRuntime, 0, std::nullopt, std::move(message));
}
InferenceError InferenceError::provider(std::string message) {
  return InferenceError(InferenceErrorVariant::Provider, 0, std::nullopt, std::move(message));
}
InferenceError InferenceError::registry(std::string message) {
  return InferenceError(InferenceErrorVariant::Registry, 0, std::nullopt, std::move(message));
}
InferenceError InferenceError::io(std::string message) {
  return InferenceError(InferenceErrorVariant::Io, 0, std::nullopt, std::move(message));
}
InferenceError InferenceError::not_supported(std::string message) {
  return InferenceError(InferenceErrorVariant::NotSupported, 0, std::nullopt, std::move(message));
}
InferenceError InferenceError::invalid_input(std::string message) {
  return InferenceError(InferenceErrorVariant::InvalidInput, 0, std::nullopt, std::move(message));
}
// The kind is narrowed to a byte, and the variant stored beside it records which enum it came
// from. Each kinded factory must keep its own pairing of variant and enum, since code() casts back
// on that basis.
InferenceError InferenceError::registry_failure(RegistryErrorKind kind, std::optional<AvailabilityDetails> details,
                                                std::string message) {
  return InferenceError(InferenceErrorVariant::RegistryFailure, static_cast<std::uint8_t>(kind), std::move(details),
                        std::move(message));
}
InferenceError InferenceError::provider_failure(ProviderErrorKind kind, std::optional<AvailabilityDetails> details,
                                                std::string message) {
  return InferenceError(InferenceErrorVariant::ProviderFailure, static_cast<std::uint8_t>(kind), std::move(details),
                        std::move(message));
}
InferenceError InferenceError::unsupported(UnsupportedKind kind, std::optional<AvailabilityDetails> details,
                                           std::string message) {
  return InferenceError(InferenceErrorVariant::Unsupported, static_cast<std::uint8_t>(kind), std::move(details),
                        std::move(message));
}

// The variant has to be checked first because three enums share the byte: 1 means MissingModel,
// AuthFailed or UnsupportedKind::Provider. An error made by provider() yields nothing here, even
// when code() can tell its cause from the words.
std::optional<ProviderErrorKind> InferenceError::provider_kind() const {
  if (variant_ != InferenceErrorVariant::ProviderFailure) return std::nullopt;
  return static_cast<ProviderErrorKind>(kind_);
}

// Redacts a copy; the stored message stays raw, as code() needs it.
std::string InferenceError::display() const {
  std::string out(display_prefix(variant_));
  out += sanitize_error_text(message_);
  return out;
}

std::string InferenceError::message() const { return sanitize_error_text(display()); }

// The words are looked up in the raw message, so redaction cannot change the resulting code.
std::string_view InferenceError::code() const {
  switch (variant_) {
    case InferenceErrorVariant::LocalRuntime: {
      const std::string m = ascii_lower(message_);
      // "Failed to load model" gives inference.model_load_failed; a message without any of these
      // words counts as a failure while running.
      return contains_any(m, {"load", "not found", "no such file"}) ? "inference.model_load_failed"
                                                                    : "inference.local_runtime_failed";
    }
    case InferenceErrorVariant::Provider: return provider_message_code(message_);
    case InferenceErrorVariant::Registry: {
      const std::string m = ascii_lower(message_);
      // The specific tests must come before the bare "download" below. Otherwise "download
      // disabled" and "hash mismatch after download" would both be coded as
      // inference.download_failed.
      if (contains_any(m, {"download disabled", "network access"})) return "inference.download_disabled";
      if (contains_any(m, {"sha-256", "hash mismatch"})) return "inference.download_verification_failed";
      if (contains_any(m, {"download"})) return "inference.download_failed";
      return "inference.registry_corrupt";
    }
    case InferenceErrorVariant::Io: return "inference.io_failure";
    case InferenceErrorVariant::NotSupported: {
      const std::string m = ascii_lower(message_);
      // Tested first, so a message that names both a provider and a parameter is coded as an
      // unsupported provider.
      if (contains_any(m, {"provider"})) return "inference.unsupported_provider";
      if (contains_any(m, {"parameter", "knob"})) return "inference.unsupported_parameter";
      if (contains_any(m, {"download"})) return "inference.download_disabled";
      return "inference.unsupported_operation";
    }
    case InferenceErrorVariant::InvalidInput: return "inference.invalid_request";
    case InferenceErrorVariant::RegistryFailure: return registry_error_code(static_cast<RegistryErrorKind>(kind_));
    case InferenceErrorVariant::ProviderFailure: return provider_error_code(static_cast<ProviderErrorKind>(kind_));
    case InferenceErrorVariant::Unsupported: return unsupported_code(static_cast<UnsupportedKind>(kind_));
  }
  return "inference.provider_unavailable";
}

}  // namespace velmor::inference
