#pragma once
// Records of the twelve inference commands. None is scoped to a branch or a
// space; the model text passes through unchecked (the runtime parses it).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "executor/command/command.h"
#include "inference/chat_records.h"

namespace velmor::executor::cmd {

struct InferenceModelsList : CommandBody {};
struct InferenceModelsLocal : CommandBody {};

struct InferenceModelsPull : CommandBody {
  std::string model;
};

struct InferenceModelCapability : CommandBody {
  std::string model;
};

struct InferenceGenerate : CommandBody {
  std::string model;
  inference::ChatRequest request;
};

struct InferenceTokenize : CommandBody {
  std::string model;
  std::string text;
  bool add_special = false;
};

struct InferenceDetokenize : CommandBody {
  std::string model;
  std::vector<std::uint32_t> ids;
};

struct InferenceEmbed : CommandBody {
  std::string model;
  inference::EmbeddingsRequest request;
};

struct InferenceRank : CommandBody {
  std::string model;
  inference::RankRequest request;
};

struct InferenceUnload : CommandBody {
  std::optional<std::string> model;
};

struct InferenceCacheStatus : CommandBody {};
struct InferenceStatus : CommandBody {};

}  // namespace velmor::executor::cmd
