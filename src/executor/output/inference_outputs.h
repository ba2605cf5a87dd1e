#pragma once
// Payloads of the eleven inference outputs. Each wraps the runtime's result
// record and writes it in the output's member order; absent optional members
// are left out or written as null as each record says.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "executor/output/page.h"
#include "executor/output/payload_writer.h"
#include "inference/inference_runtime.h"
#include "inference/result_records.h"

namespace velmor::executor {

// A path as a JSON string; a path that is not valid UTF-8 fails the output.
WriterResult write_path(std::string& out, const std::filesystem::path& path);

struct ModelInfo {
  inference::ModelListing listing;
  WriterResult write(std::string& out) const;
};
using ModelInfoPage = Page<ModelInfo, std::string>;
ModelInfoPage model_info_page(std::vector<inference::ModelListing> listings);

struct ModelPulledPayload {
  inference::PulledModel pulled;
  WriterResult write(std::string& out) const;
};

struct ModelCapabilityPayload {
  inference::ModelCapability capability;
  WriterResult write(std::string& out) const;
};

struct GenerationPayload {
  inference::ChatResponse response;
  WriterResult write(std::string& out) const;
};

struct EmbeddingsPayload {
  inference::EmbeddingsResponse response;
  WriterResult write(std::string& out) const;
};

struct RankingPayload {
  std::vector<inference::RankItem> items;
  WriterResult write(std::string& out) const;
};

struct UnloadResult {
  bool unloaded = false;
  WriterResult write(std::string& out) const;
};

struct CacheStatusPayload {
  inference::ModelCacheStatus status;
  WriterResult write(std::string& out) const;
};

struct InferenceStatusPayload {
  inference::InferenceStatus status;
  WriterResult write(std::string& out) const;
};

// The chat message form shared by generation results: "role", "content",
// then "name", "tool_calls" and "tool_call_id" only when present.
WriterResult write_chat_message(std::string& out, const inference::ChatMessage& message);

}  // namespace velmor::executor
