// The inference commands: each calls the runtime operation of the same name
// and wraps its result in the command's output; an inference failure becomes
// the error record of its code, with its availability report as details.

#include <utility>

#include "executor/command/records/inference_commands.h"
#include "executor/errors/inference_error_status.h"
#include "executor/executor.h"
#include "executor/output/inference_outputs.h"

namespace velmor::executor {

namespace {

// The shared last step of the operations that can fail. An error is converted and returned before
// wrap runs, so wrap receives a successful value and nothing else. The result is taken by value,
// so its content can be moved out and not copied. The kind and the payload that wrap returns are
// chosen side by side at each call and must be changed together.
template <class T, class Wrap>
CommandResult answer(inference::InferenceResult<T> result, OutputKind kind, Wrap wrap) {
  if (!result) return std::unexpected(convert_inference_error(std::move(result.error())));
  return Output::make(kind, wrap(std::move(*result)));
}

}  // namespace

// The listing calls return a plain value with no error to convert, so they skip answer. The
// unnamed parameter shows that no field of the command is read.
CommandResult Executor::inference_models_list(Command&) {
  return Output::make(OutputKind::InferenceModels, model_info_page(inference_->models_list()));
}

// Gives the same output kind and page shape as inference_models_list; just the runtime call that
// supplies the models differs.
CommandResult Executor::inference_models_local(Command&) {
  return Output::make(OutputKind::InferenceModels, model_info_page(inference_->models_local()));
}

CommandResult Executor::inference_models_pull(Command& command) {
  const auto& request = command.as<cmd::InferenceModelsPull>();
  return answer(inference_->models_pull(request.model), OutputKind::InferenceModelPulled,
                [](inference::PulledModel m) { return ModelPulledPayload{std::move(m)}; });
}

CommandResult Executor::inference_model_capability(Command& command) {
  const auto& request = command.as<cmd::InferenceModelCapability>();
  return answer(inference_->model_capability(request.model), OutputKind::InferenceCapability,
                [](inference::ModelCapability c) { return ModelCapabilityPayload{std::move(c)}; });
}

CommandResult Executor::inference_generate(Command& command) {
  const auto& request = command.as<cmd::InferenceGenerate>();
  return answer(inference_->generate(request.model, request.request), OutputKind::InferenceGeneration,
                [](inference::ChatResponse r) { return GenerationPayload{std::move(r)}; });
}

CommandResult Executor::inference_tokenize(Command& command) {
  const auto& request = command.as<cmd::InferenceTokenize>();
  // The lambda hands the ids back unwrapped, because answer needs a wrap step even where the bare
  // value is the payload. inference_detokenize does the same with its text.
  return answer(inference_->tokenize(request.model, request.text, request.add_special),
                OutputKind::InferenceTokenIds, [](std::vector<std::uint32_t> ids) { return ids; });
}

CommandResult Executor::inference_detokenize(Command& command) {
  const auto& request = command.as<cmd::InferenceDetokenize>();
  return answer(inference_->detokenize(request.model, request.ids), OutputKind::InferenceText,
                [](std::string text) { return text; });
}

CommandResult Executor::inference_embed(Command& command) {
  const auto& request = command.as<cmd::InferenceEmbed>();
  return answer(inference_->embed(request.model, request.request), OutputKind::InferenceEmbeddings,
                [](inference::EmbeddingsResponse r) { return EmbeddingsPayload{std::move(r)}; });
}

CommandResult Executor::inference_rank(Command& command) {
  const auto& request = command.as<cmd::InferenceRank>();
  return answer(inference_->rank(request.model, request.request), OutputKind::InferenceRanking,
                [](std::vector<inference::RankItem> items) { return RankingPayload{std::move(items)}; });
}

CommandResult Executor::inference_unload(Command& command) {
  const auto& request = command.as<cmd::InferenceUnload>();
  std::optional<std::string_view> model;
  // Views the text held in the command without copying it, so the command must stay alive and
  // unchanged until unload returns. With no model in the request, the optional stays empty and is
  // passed on as such, not as an empty name.
  if (request.model) model = *request.model;
  // There is no error branch here: what unload returns becomes the payload directly.
  return Output::make(OutputKind::InferenceUnloadResult, UnloadResult{inference_->unload(model)});
}

CommandResult Executor::inference_cache_status(Command&) {
  return Output::make(OutputKind::InferenceCacheStatus, CacheStatusPayload{inference_->cache_status()});
}

CommandResult Executor::inference_status(Command&) {
  return Output::make(OutputKind::InferenceStatus, InferenceStatusPayload{inference_->status()});
}

}  // namespace velmor::executor
