// Stable codes of inference failures: by kind, and by words of the message
// for the variants that carry no kind.

#include <gtest/gtest.h>

#include "inference/inference_error.h"
#include "inference/post_json.h"

namespace velmor::inference {
namespace {

TEST(ErrorCodes, ProviderMessagesAreClassifiedByTheFirstMatchingRule) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"OpenAI: rate limited 429", "inference.provider_rate_limited"},
      {"bad request after timeout", "inference.invalid_request"},
      {"OPENAI_API_KEY is Not Set", "inference.missing_api_key"},
      {"google API key is empty", "inference.missing_api_key"},
      {"Invalid API key given", "inference.provider_auth_failed"},
      {"operation timed out", "inference.provider_timeout"},
      {"service unavailable", "inference.provider_unavailable"},
      {"OpenAI: invalid JSON response: x", "inference.provider_malformed_response"},
      {"Anthropic: json_object is unsupported; use response_format json_schema or prompt for JSON",
       "inference.unsupported_parameter"},
      {"something else entirely", "inference.provider_unavailable"},
  };
  for (const auto& [message, code] : cases) EXPECT_EQ(InferenceError::provider(message).code(), code) << message;
}

TEST(ErrorCodes, OtherUnkindedVariants) {
  EXPECT_EQ(InferenceError::not_supported("the x provider is gone, parameter too").code(),
            "inference.unsupported_provider");
  EXPECT_EQ(InferenceError::not_supported("knob").code(), "inference.unsupported_parameter");
  EXPECT_EQ(InferenceError::not_supported("Anthropic does not offer an embedding API").code(),
            "inference.unsupported_operation");
  EXPECT_EQ(InferenceError::registry("SHA-256 did not match").code(), "inference.download_verification_failed");
  EXPECT_EQ(InferenceError::registry("download broke").code(), "inference.download_failed");
  EXPECT_EQ(InferenceError::registry("odd").code(), "inference.registry_corrupt");
  EXPECT_EQ(InferenceError::local_runtime("cannot load").code(), "inference.model_load_failed");
  EXPECT_EQ(InferenceError::local_runtime("crash").code(), "inference.local_runtime_failed");
  EXPECT_EQ(InferenceError::io("cannot read x").code(), "inference.io_failure");
  const auto invalid = InferenceError::invalid_input("model spec is empty");
  EXPECT_EQ(invalid.code(), "inference.invalid_request");
  EXPECT_EQ(invalid.display(), "invalid model spec: model spec is empty");
}

TEST(ErrorCodes, KindedVariantsIgnoreTheirMessage) {
  EXPECT_EQ(InferenceError::provider_failure(ProviderErrorKind::QuotaExhausted, std::nullopt, "timeout 400").code(),
            "inference.provider_quota_exhausted");
  EXPECT_EQ(InferenceError::registry_failure(RegistryErrorKind::MissingModel, std::nullopt, "x").code(),
            "inference.missing_model");
  EXPECT_EQ(InferenceError::unsupported(UnsupportedKind::Provider, std::nullopt, "x").code(),
            "inference.unsupported_provider");
}

TEST(ErrorClassification, CodeWordsThenMessageThenStatus) {
  struct Case {
    long status;
    std::string body;
    ProviderErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {401, R"({"error":{"message":"Incorrect key","type":"x","code":"invalid_api_key"}})",
       ProviderErrorKind::AuthFailed, "Incorrect key"},
      {429, R"({"error":{"type":"insufficient_quota"}})", ProviderErrorKind::QuotaExhausted,
       "rate limited (too many requests)"},
      {429, R"({"error":{"type":"rate_limit_error"}})", ProviderErrorKind::RateLimited,
       "rate limited (too many requests)"},
      {400, R"({"error":{"message":"Your Credit Balance is too low"}})", ProviderErrorKind::QuotaExhausted,
       "Your Credit Balance is too low"},
      {400, R"({"error":{"status":"ODD","details":[{"reason":"API_KEY_INVALID"},{"x":1}]}})",
       ProviderErrorKind::AuthFailed, "bad request"},
      {400, R"({"error":{"status":"RESOURCE_EXHAUSTED"}})", ProviderErrorKind::RateLimited, "bad request"},
      {400, R"({"error":{"status":"DEADLINE_EXCEEDED"}})", ProviderErrorKind::Timeout, "bad request"},
      {400, R"({"error":{"status":"INTERNAL"}})", ProviderErrorKind::Unavailable, "bad request"},
      {400, R"({"error":{"type":"rate_limit_error","code":"model_not_found"}})", ProviderErrorKind::ModelNotFound,
       "bad request"},
      {404, R"({"error":{"code":404}})", ProviderErrorKind::ModelNotFound, "not found"},
      {504, "not json", ProviderErrorKind::Timeout, "HTTP error"},
      {503, "", ProviderErrorKind::Unavailable, "service unavailable"},
      {500, R"({"error":{"message":"  \n "}})", ProviderErrorKind::Unavailable, "server error"},
      {418, "{}", ProviderErrorKind::Unavailable, "HTTP error"},
      {307, "", ProviderErrorKind::Unavailable, "HTTP error"},
      {400, R"({"error":"flat"})", ProviderErrorKind::InvalidRequest, "bad request"},
      {403, "[]", ProviderErrorKind::AuthFailed, "forbidden (check API key permissions)"},
      {408, "", ProviderErrorKind::Timeout, "HTTP error"},
  };
  for (const Case& c : cases) {
    const auto [kind, text] = classify_error_answer(c.status, c.body);
    EXPECT_EQ(kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(text, c.text) << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace velmor::inference
