/*
 * Declares one reader for each inference command, all with the same signature so that their
 * addresses fit the function-pointer table indexed by command kind. Each takes the content by
 * non-const reference and returns either the command or a refusal.
 */
#pragma once
// Readers of the twelve inference commands.

#include "core/json/value.h"
#include "executor/command/readers/record_reader.h"

namespace velmor::executor::readers {

CommandReadResult read_inference_models_list_command(json::Value& content);
CommandReadResult read_inference_models_local_command(json::Value& content);
CommandReadResult read_inference_models_pull_command(json::Value& content);
CommandReadResult read_inference_model_capability_command(json::Value& content);
CommandReadResult read_inference_generate_command(json::Value& content);
CommandReadResult read_inference_tokenize_command(json::Value& content);
CommandReadResult read_inference_detokenize_command(json::Value& content);
CommandReadResult read_inference_embed_command(json::Value& content);
CommandReadResult read_inference_rank_command(json::Value& content);
// Unlike the pull and capability readers above, this one accepts content without a model.
CommandReadResult read_inference_unload_command(json::Value& content);
CommandReadResult read_inference_cache_status_command(json::Value& content);
CommandReadResult read_inference_status_command(json::Value& content);

}  // namespace velmor::executor::readers
