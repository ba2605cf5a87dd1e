/*
 * Reads the JSON content of each inference command into its typed record. The file is mostly data:
 * each command has a table of field descriptors, which bind a record member to a value reader, a
 * JSON name and a presence rule, and the macro lines at the end turn each table into a read
 * function. Nested requests are passed on to the chat, embeddings and rank readers, which work on
 * the same JSON tree.
 */
#include "executor/command/readers/inference_readers.h"

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/readers/inference_argument_readers.h"
#include "executor/command/records/inference_commands.h"

namespace velmor::executor::readers {

namespace {

// Fixes the JSON name, the text reader and the Required rule in one place for records whose model
// must be given; R needs a member named model that read_text can fill.
template <class R>
constexpr FieldDef model_field() {
  return field<&R::model, &read_text>("model", Presence::Required);
}

constexpr FieldDef kPullFields[] = {model_field<cmd::InferenceModelsPull>()};
constexpr FieldDef kCapabilityFields[] = {model_field<cmd::InferenceModelCapability>()};

constexpr FieldDef kGenerateFields[] = {
    model_field<cmd::InferenceGenerate>(),
    field<&cmd::InferenceGenerate::request, &read_chat_request>("request", Presence::Required),
};

// add_special may be left out. It is Defaulted rather than Optional because it goes through the
// plain read_bool, not one of the opt_ readers.
constexpr FieldDef kTokenizeFields[] = {
    model_field<cmd::InferenceTokenize>(),
    field<&cmd::InferenceTokenize::text, &read_text>("text", Presence::Required),
    field<&cmd::InferenceTokenize::add_special, &read_bool>("add_special", Presence::Defaulted),
};

// read_list applies read_u32 to each element, so ids are unsigned 32-bit numbers.
constexpr FieldDef kDetokenizeFields[] = {
    model_field<cmd::InferenceDetokenize>(),
    field<&cmd::InferenceDetokenize::ids, &read_list<&read_u32>>("ids", Presence::Required),
};

constexpr FieldDef kEmbedFields[] = {
    model_field<cmd::InferenceEmbed>(),
    field<&cmd::InferenceEmbed::request, &read_embeddings_request>("request", Presence::Required),
};

constexpr FieldDef kRankFields[] = {
    model_field<cmd::InferenceRank>(),
    field<&cmd::InferenceRank::request, &read_rank_request>("request", Presence::Required),
};

// model_field would make the model compulsory; here a command without a model is accepted, so the
// descriptor is written out with opt_text.
constexpr FieldDef kUnloadFields[] = {field<&cmd::InferenceUnload::model, opt_text>("model", Presence::Optional)};

}  // namespace

// Commands without arguments still need a reader of their own, because the second macro argument
// decides which command record is built.
VELMOR_COMMAND_READER(inference_models_list, InferenceModelsList, kNoFields)
VELMOR_COMMAND_READER(inference_models_local, InferenceModelsLocal, kNoFields)
VELMOR_COMMAND_READER(inference_models_pull, InferenceModelsPull, kPullFields)
VELMOR_COMMAND_READER(inference_model_capability, InferenceModelCapability, kCapabilityFields)
VELMOR_COMMAND_READER(inference_generate, InferenceGenerate, kGenerateFields)
VELMOR_COMMAND_READER(inference_tokenize, InferenceTokenize, kTokenizeFields)
VELMOR_COMMAND_READER(inference_detokenize, InferenceDetokenize, kDetokenizeFields)
VELMOR_COMMAND_READER(inference_embed, InferenceEmbed, kEmbedFields)
VELMOR_COMMAND_READER(inference_rank, InferenceRank, kRankFields)
VELMOR_COMMAND_READER(inference_unload, InferenceUnload, kUnloadFields)
VELMOR_COMMAND_READER(inference_cache_status, InferenceCacheStatus, kNoFields)
VELMOR_COMMAND_READER(inference_status, InferenceStatus, kNoFields)

}  // namespace velmor::executor::readers
