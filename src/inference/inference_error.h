#pragma once
// InferenceError: the one error type of the inference layer.
//
// Its display text is a variant prefix and the message with API keys
// redacted; code() is a stable "inference.<kind>" code, found from the kind
// for the three kinded variants and from words of the raw message for the
// others. Availability refusals carry the model's AvailabilityDetails.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "inference/availability_details.h"

namespace velmor::inference {

enum class RegistryErrorKind : std::uint8_t {
  UnknownModel,
  MissingModel,
  DownloadDisabled,
  DownloadFailed,
  DownloadVerificationFailed,
  RegistryCorrupt,
};

enum class ProviderErrorKind : std::uint8_t {
  MissingApiKey,
  AuthFailed,
  InvalidRequest,
  RateLimited,
  QuotaExhausted,
  ModelNotFound,
  Timeout,
  Unavailable,
  MalformedResponse,
};

enum class UnsupportedKind : std::uint8_t { Operation, Provider };

enum class InferenceErrorVariant : std::uint8_t {
  LocalRuntime,
  Provider,
  Registry,
  Io,
  NotSupported,
  InvalidInput,
  RegistryFailure,
  ProviderFailure,
  Unsupported,
};

class InferenceError {
 public:
  static InferenceError local_runtime(std::string message);
  static InferenceError provider(std::string message);
  static InferenceError registry(std::string message);
  static InferenceError io(std::string message);
  static InferenceError not_supported(std::string message);
  static InferenceError invalid_input(std::string message);
  static InferenceError registry_failure(RegistryErrorKind kind, std::optional<AvailabilityDetails> details,
                                         std::string message);
  static InferenceError provider_failure(ProviderErrorKind kind, std::optional<AvailabilityDetails> details,
                                         std::string message);
  static InferenceError unsupported(UnsupportedKind kind, std::optional<AvailabilityDetails> details,
                                    std::string message);

  InferenceErrorVariant variant() const { return variant_; }
  // The message as given; may hold a key. Only code() and tests look at it.
  const std::string& raw_message() const { return message_; }
  const std::optional<AvailabilityDetails>& details() const { return details_; }
  std::optional<ProviderErrorKind> provider_kind() const;

  // Variant prefix and redacted message: "provider error: OpenAI: ...".
  std::string display() const;
  // The display text passed through the redactor once more.
  std::string message() const;
  // The stable code, e.g. "inference.provider_timeout".
  std::string_view code() const;

 private:
  InferenceError(InferenceErrorVariant variant, std::uint8_t kind, std::optional<AvailabilityDetails> details,
                 std::string message)
      : variant_(variant), kind_(kind), details_(std::move(details)), message_(std::move(message)) {}

  InferenceErrorVariant variant_;
  std::uint8_t kind_ = 0;
  std::optional<AvailabilityDetails> details_;
  std::string message_;
};

std::string_view registry_error_code(RegistryErrorKind kind);
std::string_view provider_error_code(ProviderErrorKind kind);
std::string_view unsupported_code(UnsupportedKind kind);

template <class T>
using InferenceResult = std::expected<T, InferenceError>;

}  // namespace velmor::inference
