#pragma once
// The records in which generation and embedding results leave the inference
// service. Built once by their producer and then only read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inference/chat_records.h"

namespace velmor::inference {

enum class FinishReason : std::uint8_t { Stop, Length, ToolCalls, ContentFilter, Cancelled };
std::string_view finish_reason_name(FinishReason reason);
inline std::string_view wire_name(FinishReason reason) { return finish_reason_name(reason); }

struct TopLogprob {
  std::string token;
  float logprob = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
};

struct TokenLogprob {
  std::string token;
  float logprob = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::vector<TopLogprob> top_logprobs;
};

struct ChoiceLogprobs {
  std::vector<TokenLogprob> content;
};

struct ChatChoice {
  std::uint32_t index = 0;
  ChatMessage message;
  FinishReason finish_reason = FinishReason::Stop;
  std::optional<ChoiceLogprobs> logprobs;
};

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;

  // Both counts from an answer; the total wraps at 2^32 like the counts.
  static TokenUsage of(std::uint32_t prompt, std::uint32_t completion) {
    return TokenUsage{prompt, completion, static_cast<std::uint32_t>(prompt + completion)};
  }
};

struct ChatResponse {
  std::string model;
  std::vector<ChatChoice> choices;
  TokenUsage usage;
};

struct EmbeddingData {
  std::uint32_t index = 0;
  std::vector<float> embedding;
};

struct EmbeddingsResponse {
  std::string model;
  std::vector<EmbeddingData> data;
  std::uint64_t dimension = 0;
  TokenUsage usage;
};

}  // namespace velmor::inference
