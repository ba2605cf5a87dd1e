/*
 * Reads the JSON arguments of inference calls into typed records. Plain records go through
 * read_record with a constant field table, and tables name other readers for their nested values.
 * Values tagged by "type" first pass through read_tag, which splits off the tag and hands the rest
 * to a table. Embed input and tool choice have no common tag and are told apart by shape. Reading
 * generally moves strings and members out of the source, so a value should be read once, and the
 * first error ends the read.
 */
#include "executor/command/readers/inference_argument_readers.h"
#include "executor/command/readers/nested_records.h"

#include <array>
#include <charconv>
#include <iterator>
#include <limits>

#include "executor/command/readers/record_reader.h"

#include "executor/command/records/enums.h"

namespace velmor::executor::readers {

namespace {

using namespace inference;
using namespace std::string_view_literals;

// The order is relied on: read_response_format treats indexes 0 and 1 as the kinds without a
// payload and takes what remains as the schema form.
constexpr auto kResponseFormatTags = std::to_array({"text"sv, "json_object"sv, "json_schema"sv});
// With a single accepted tag the index can only be 0, so the callers ignore it.
constexpr auto kFunctionTag = std::to_array({"function"sv});
// The position found here is cast straight to ToolChoiceMode, so the words must stay in the order
// of its enumerators.
constexpr auto kToolChoiceModes = std::to_array({"none"sv, "auto"sv, "required"sv});

// Separates a number that does not fit (invalid value) from something that is not an integer
// (invalid type).
ReadResult<std::int32_t> read_i32(json::Value& v) {
  constexpr std::string_view kExpected = "i32";
  if (v.is_u64()) {
    // An unsigned value can only break the upper bound: 2147483647 passes and 2147483648 is
    // refused.
    if (v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return static_cast<std::int32_t>(v.as_u64());
    }
    return std::unexpected(invalid_value(v, kExpected));
  }
  if (v.is_i64()) {
    // Only the lower bound is tested, which counts on values of this kind being negative. So -1
    // passes and -2147483649 is refused.
    if (v.as_i64() >= std::numeric_limits<std::int32_t>::min()) return static_cast<std::int32_t>(v.as_i64());
    return std::unexpected(invalid_value(v, kExpected));
  }
  // A number held as floating point lands here too, even if it is whole, such as 3.0.
  return std::unexpected(invalid_type(v, kExpected));
}

// A token id given as an object key: the decimal text of a u32.
ReadResult<std::uint32_t> read_token_id_key(const std::string& key) {
  std::string_view digits = key;
  // std::from_chars accepts no plus sign, so one is removed first. "+7" gives 7, while "++7" still
  // fails on the second sign.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The end check refuses trailing text, as in "12a", which from_chars alone would read as 12. The
  // error code covers "-1" and values past 4294967295, and a lone "+" is empty by now.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    // The key is wrapped in a JSON value so that the error can describe it; a number too large is
    // reported as a wrong type as well.
    return std::unexpected(invalid_type(json::Value(key), "u32"));
  }
  return id;
}

// Kept ordered by token id; a repeated id keeps its later value.
ReadResult<std::map<std::uint32_t, float>> read_logit_bias(json::Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::uint32_t, float> out;
  for (auto& [key, value] : v.as_object()) {
    auto id = read_token_id_key(key);
    if (!id) return std::unexpected(std::move(id.error()));
    auto bias = read_f32(value);
    if (!bias) return std::unexpected(std::move(bias.error()));
    // Different spellings can name one id: "7", "+7" and "07" all become 7. A plain insert would
    // keep the first bias instead of the last.
    out.insert_or_assign(*id, *bias);
  }
  return out;
}

// ---- tagged values ---------------------------------------------------------

// The tag's index and the rest of the value: the other members of an object
// (in their order), or the elements after the first of an array.
struct Tagged {
  std::size_t index = 0;
  // Owns the members moved out of the source, in a form read_record can take directly.
  json::Value rest;
};

// Splits a tagged value and empties the source as it goes. For example {"id": "c1", "type":
// "function", "function": {...}} gives index 0 and a rest with id and function. The expecting text
// is used only when the value is neither an object nor an array.
ReadResult<Tagged> read_tag(json::Value& v, std::string_view expecting, std::span<const std::string_view> tags) {
  if (v.is_object()) {
    // The rest starts as an empty object, so a value holding nothing but its tag still yields an
    // object, not null.
    Tagged out{0, json::Value(json::Object{})};
    json::Object& rest = out.rest.as_object();
    // Index 0 is a real tag, so a separate flag is needed to tell "no tag yet" from "first tag".
    bool seen = false;
    for (auto& member : v.as_object()) {
      if (member.first != "type") {
        // The tag may come after other members, so they are moved before it is known to be valid.
        // After an error the source may already be partly emptied.
        rest.push_back(std::move(member));
        continue;
      }
      // A second tag is refused even if it repeats the same word, and before its value is looked
      // at.
      if (seen) return std::unexpected(duplicate_field("type"));
      auto index = read_variant_index(member.second, tags);
      if (!index) return std::unexpected(std::move(index.error()));
      out.index = *index;
      seen = true;
    }
    if (!seen) return std::unexpected(missing_field("type"));
    return out;
  }
  if (v.is_array()) {
    json::Array& elements = v.as_array();
    // This check must come before front(), which is undefined on an empty array.
    if (elements.empty()) return std::unexpected(missing_field("type"));
    auto index = read_variant_index(elements.front(), tags);
    if (!index) return std::unexpected(std::move(index.error()));
    // Dropping the tag shifts the fields to the front, so ["function", "c1", {...}] leaves ["c1",
    // {...}], which lines up with the order of kToolCallFields.
    json::Array rest(std::make_move_iterator(elements.begin() + 1), std::make_move_iterator(elements.end()));
    return Tagged{*index, json::Value(std::move(rest))};
  }
  return std::unexpected(invalid_type(v, expecting));
}

// "text" and "json_object" carry nothing: object members are ignored, an
// array must end with the tag.
ReadStatus check_unit_variant(const json::Value& rest) {
  // The count reported leaves out the tag: ["text", 1, 2] is refused with length 2.
  if (rest.is_array() && !rest.as_array().empty()) {
    return std::unexpected(invalid_length(rest.as_array().size(), elements_in_sequence(0)));
  }
  return {};
}

// ---- record tables ---------------------------------------------------------

constexpr auto opt_bool = &read_optional<&read_bool>;
constexpr auto opt_f32 = &read_optional<&read_f32>;

constexpr FieldDef kToolCallFunctionFields[] = {
    field<&ToolCallFunction::name, &read_text>("name", Presence::Required),
    field<&ToolCallFunction::arguments, &read_text>("arguments", Presence::Required),
};
constexpr RecordSpec kToolCallFunctionSpec = nested_spec("ToolCallFunction", kToolCallFunctionFields,
                                                         UnknownKeys::Skip);

// Gives field<> a plain function to point to, since a table entry names a reader and not a spec.
ReadResult<ToolCallFunction> read_tool_call_function(json::Value& v) {
  return read_record<ToolCallFunction>(kToolCallFunctionSpec, v);
}

// The JSON key is "name", but the value is stored in function_name.
constexpr FieldDef kNamedChoiceFunctionFields[] = {
    field<&NamedToolChoice::function_name, &read_text>("name", Presence::Required)};
constexpr RecordSpec kNamedChoiceFunctionSpec = nested_spec("ToolChoiceFunction", kNamedChoiceFunctionFields,
                                                            UnknownKeys::Skip);

ReadResult<NamedToolChoice> read_tool_choice_function(json::Value& v) {
  return read_record<NamedToolChoice>(kNamedChoiceFunctionSpec, v);
}

// Temporary holder for the one field of the schema form; read_response_format moves the spec out
// of it into the result.
struct SchemaFormat {
  JsonSchemaSpec json_schema;
};
constexpr FieldDef kSchemaFormatFields[] = {
    field<&SchemaFormat::json_schema, &read_json_schema_spec>("json_schema", Presence::Required)};
constexpr RecordSpec kSchemaFormatSpec{"struct variant ", "ResponseFormat::JsonSchema", kSchemaFormatFields,
                                       UnknownKeys::Skip};

// There is no entry for "type" in this or the other variant tables, because read_tag has already
// taken it out.
constexpr FieldDef kToolFields[] = {field<&Tool::function, &read_function_def>("function", Presence::Required)};
constexpr RecordSpec kToolSpec{"struct variant ", "Tool::Function", kToolFields, UnknownKeys::Skip};

// This order must match the elements that follow the tag in array form.
constexpr FieldDef kToolCallFields[] = {
    field<&ToolCall::id, &read_text>("id", Presence::Required),
    field<&ToolCall::function, &read_tool_call_function>("function", Presence::Required),
};
constexpr RecordSpec kToolCallSpec{"struct variant ", "ToolCall::Function", kToolCallFields, UnknownKeys::Skip};

// Mirrors the extra nesting in the JSON, where the name sits inside a "function" object.
// read_tool_choice unwraps it.
struct NamedChoice {
  NamedToolChoice function;
};
constexpr FieldDef kNamedChoiceFields[] = {
    field<&NamedChoice::function, &read_tool_choice_function>("function", Presence::Required)};
constexpr RecordSpec kNamedChoiceSpec{"struct variant ", "NamedToolChoice::Function", kNamedChoiceFields,
                                      UnknownKeys::Skip};

// The content may be left out, as in a message that only carries tool calls, and then keeps the
// record's default. It uses plain read_text, unlike the optional texts beside it.
constexpr FieldDef kChatMessageFields[] = {
    field<&ChatMessage::role, &read_enum<Role>>("role", Presence::Required),
    field<&ChatMessage::content, &read_text>("content", Presence::Defaulted),
    field<&ChatMessage::name, opt_text>("name", Presence::Optional),
    field<&ChatMessage::tool_calls, &read_optional<&read_list<&read_tool_call>>>("tool_calls", Presence::Optional),
    field<&ChatMessage::tool_call_id, opt_text>("tool_call_id", Presence::Optional),
};
constexpr RecordSpec kChatMessageSpec = nested_spec("ChatMessage", kChatMessageFields, UnknownKeys::Skip);

// The parameters are kept as JSON and not checked against any schema form here.
constexpr FieldDef kFunctionDefFields[] = {
    field<&FunctionDef::name, &read_text>("name", Presence::Required),
    field<&FunctionDef::description, opt_text>("description", Presence::Optional),
    field<&FunctionDef::parameters, opt_json>("parameters", Presence::Optional),
    field<&FunctionDef::strict, opt_bool>("strict", Presence::Optional),
};
constexpr RecordSpec kFunctionDefSpec = nested_spec("FunctionDef", kFunctionDefFields, UnknownKeys::Skip);

// Unlike a function's parameters, the schema itself must be present; it too is kept as raw JSON.
constexpr FieldDef kJsonSchemaSpecFields[] = {
    field<&JsonSchemaSpec::name, &read_text>("name", Presence::Required),
    field<&JsonSchemaSpec::description, opt_text>("description", Presence::Optional),
    field<&JsonSchemaSpec::schema, &read_json_value>("schema", Presence::Required),
    field<&JsonSchemaSpec::strict, opt_bool>("strict", Presence::Optional),
};
constexpr RecordSpec kJsonSchemaSpecSpec = nested_spec("JsonSchemaSpec", kJsonSchemaSpecFields, UnknownKeys::Skip);

// n_gpu_layers is the one signed number here, hence read_i32; the other counts refuse negative
// values.
constexpr FieldDef kModelConfigFields[] = {
    field<&ModelConfig::n_ctx, opt_u32>("n_ctx", Presence::Optional),
    field<&ModelConfig::n_gpu_layers, &read_optional<&read_i32>>("n_gpu_layers", Presence::Optional),
    field<&ModelConfig::n_batch, opt_u32>("n_batch", Presence::Optional),
    field<&ModelConfig::n_threads, opt_u32>("n_threads", Presence::Optional),
    field<&ModelConfig::flash_attn, opt_bool>("flash_attn", Presence::Optional),
    field<&ModelConfig::pooling, &read_optional<&read_enum<Pooling>>>("pooling", Presence::Optional),
    field<&ModelConfig::chat_format, opt_text>("chat_format", Presence::Optional),
};
constexpr RecordSpec kModelConfigSpec = nested_spec("ModelConfig", kModelConfigFields, UnknownKeys::Skip);

// All three parts are required, so a chat request may omit mirostat altogether but cannot give it
// in part. No range is checked for mode beyond what fits a u8.
constexpr FieldDef kMirostatFields[] = {
    field<&Mirostat::mode, &read_u8>("mode", Presence::Required),
    field<&Mirostat::tau, &read_f32>("tau", Presence::Required),
    field<&Mirostat::eta, &read_f32>("eta", Presence::Required),
};
constexpr RecordSpec kMirostatSpec = nested_spec("Mirostat", kMirostatFields, UnknownKeys::Skip);

// Input accepts one text or a list of texts; read_embed_input settles which.
constexpr FieldDef kEmbeddingsRequestFields[] = {
    field<&EmbeddingsRequest::input, &read_embed_input>("input", Presence::Required),
    field<&EmbeddingsRequest::dimensions, opt_u32>("dimensions", Presence::Optional),
    field<&EmbeddingsRequest::normalize, opt_bool>("normalize", Presence::Optional),
    field<&EmbeddingsRequest::input_type, &read_optional<&read_enum<EmbedInputType>>>("input_type",
                                                                                       Presence::Optional),
    field<&EmbeddingsRequest::instruction, opt_text>("instruction", Presence::Optional),
};
constexpr RecordSpec kEmbeddingsRequestSpec = nested_spec("EmbeddingsRequest", kEmbeddingsRequestFields,
                                                          UnknownKeys::Skip);

constexpr FieldDef kRankRequestFields[] = {
    field<&RankRequest::query, &read_text>("query", Presence::Required),
    field<&RankRequest::passages, text_list>("passages", Presence::Required),
};
constexpr RecordSpec kRankRequestSpec = nested_spec("RankRequest", kRankRequestFields, UnknownKeys::Skip);

// Every field is optional, so an empty object is a valid request at this level. No rule between
// messages and prompt is applied either, and code using the record must handle both, one or
// neither. Appending keeps the array form stable, since position decides the field there.
constexpr FieldDef kChatRequestFields[] = {
    field<&ChatRequest::messages, &read_optional<&read_list<&read_chat_message>>>("messages", Presence::Optional),
    field<&ChatRequest::prompt, opt_text>("prompt", Presence::Optional),
    field<&ChatRequest::max_tokens, opt_u32>("max_tokens", Presence::Optional),
    field<&ChatRequest::temperature, opt_f32>("temperature", Presence::Optional),
    field<&ChatRequest::top_p, opt_f32>("top_p", Presence::Optional),
    field<&ChatRequest::stop, &read_optional<text_list>>("stop", Presence::Optional),
    field<&ChatRequest::seed, opt_u64>("seed", Presence::Optional),
    field<&ChatRequest::frequency_penalty, opt_f32>("frequency_penalty", Presence::Optional),
    field<&ChatRequest::presence_penalty, opt_f32>("presence_penalty", Presence::Optional),
    field<&ChatRequest::logit_bias, &read_optional<&read_logit_bias>>("logit_bias", Presence::Optional),
    field<&ChatRequest::logprobs, opt_bool>("logprobs", Presence::Optional),
    field<&ChatRequest::top_logprobs, opt_u32>("top_logprobs", Presence::Optional),
    field<&ChatRequest::response_format, &read_optional<&read_response_format>>("response_format",
                                                                                 Presence::Optional),
    field<&ChatRequest::tools, &read_optional<&read_list<&read_tool>>>("tools", Presence::Optional),
    field<&ChatRequest::tool_choice, &read_optional<&read_tool_choice>>("tool_choice", Presence::Optional),
    field<&ChatRequest::top_k, opt_u32>("top_k", Presence::Optional),
    field<&ChatRequest::min_p, opt_f32>("min_p", Presence::Optional),
    field<&ChatRequest::typical_p, opt_f32>("typical_p", Presence::Optional),
    field<&ChatRequest::tfs_z, opt_f32>("tfs_z", Presence::Optional),
    field<&ChatRequest::repeat_penalty, opt_f32>("repeat_penalty", Presence::Optional),
    field<&ChatRequest::repeat_last_n, opt_u32>("repeat_last_n", Presence::Optional),
    field<&ChatRequest::mirostat, &read_optional<&read_mirostat>>("mirostat", Presence::Optional),
    field<&ChatRequest::grammar, opt_text>("grammar", Presence::Optional),
    field<&ChatRequest::stop_token_ids, &read_optional<&read_list<&read_u32>>>("stop_token_ids", Presence::Optional),
    field<&ChatRequest::model_config, &read_optional<&read_model_config>>("model_config", Presence::Optional),
};
constexpr RecordSpec kChatRequestSpec = nested_spec("ChatRequest", kChatRequestFields, UnknownKeys::Skip);

// The mode form of a tool choice: a name, or an object whose one key is the
// name and whose value is null.
std::optional<ToolChoiceMode> tool_choice_mode(const json::Value& v) {
  // Points into the value being examined, so nothing is copied, and null means that neither shape
  // matched.
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.as_string();
  } else if (v.is_object() && v.as_object().size() == 1 && v.as_object().front().second.is_null()) {
    name = &v.as_object().front().first;
  }
  if (name == nullptr) return std::nullopt;
  auto index = match_word(*name, kToolChoiceModes);
  // An unknown word is not an error yet: the caller goes on to try the named form.
  if (!index) return std::nullopt;
  // Both "auto" and {"auto": null} arrive here with index 1.
  return static_cast<ToolChoiceMode>(*index);
}

}  // namespace

// Accepts any JSON number, whole or fractional, and may lose precision: 16777217 becomes 16777216,
// as a float has 24 significant bits. Null is a type error here, so fields that allow it must use
// opt_f32.
ReadResult<float> read_f32(json::Value& v) {
  switch (v.kind()) {
    case json::Kind::U64: return static_cast<float>(static_cast<double>(v.as_u64()));
    case json::Kind::I64: return static_cast<float>(static_cast<double>(v.as_i64()));
    case json::Kind::F64: return static_cast<float>(v.as_f64());
    default: return std::unexpected(invalid_type(v, "f32"));
  }
}

ReadResult<ChatRequest> read_chat_request(json::Value& v) { return read_record<ChatRequest>(kChatRequestSpec, v); }

ReadResult<EmbeddingsRequest> read_embeddings_request(json::Value& v) {
  return read_record<EmbeddingsRequest>(kEmbeddingsRequestSpec, v);
}

ReadResult<RankRequest> read_rank_request(json::Value& v) { return read_record<RankRequest>(kRankRequestSpec, v); }

// Also the element reader for the messages list of a chat request.
ReadResult<ChatMessage> read_chat_message(json::Value& v) { return read_record<ChatMessage>(kChatMessageSpec, v); }

ReadResult<FunctionDef> read_function_def(json::Value& v) { return read_record<FunctionDef>(kFunctionDefSpec, v); }

ReadResult<JsonSchemaSpec> read_json_schema_spec(json::Value& v) {
  return read_record<JsonSchemaSpec>(kJsonSchemaSpecSpec, v);
}

ReadResult<ModelConfig> read_model_config(json::Value& v) { return read_record<ModelConfig>(kModelConfigSpec, v); }

ReadResult<Mirostat> read_mirostat(json::Value& v) { return read_record<Mirostat>(kMirostatSpec, v); }

// Accepts a single text or an array made up only of texts, and keeps the two forms distinct: "a"
// is not turned into a list of one.
ReadResult<EmbedInput> read_embed_input(json::Value& v) {
  if (v.is_string()) return EmbedInput(std::move(v.as_string()));
  if (v.is_array()) {
    // All elements are checked before the first is moved, so a mixed array such as ["a", 1] is
    // refused with its texts still in place. An empty array passes and gives an empty list.
    bool all_texts = true;
    for (const json::Value& element : v.as_array()) all_texts = all_texts && element.is_string();
    if (all_texts) {
      std::vector<std::string> texts;
      texts.reserve(v.as_array().size());
      for (json::Value& element : v.as_array()) texts.push_back(std::move(element.as_string()));
      return EmbedInput(std::move(texts));
    }
  }
  // No single form can be blamed, so the message is the same for a number, null or a mixed array.
  return std::unexpected(std::string("data did not match any variant of untagged enum EmbedInput"));
}

// Reads the tag first, then either checks that nothing follows it or reads the schema from the
// rest.
ReadResult<ResponseFormat> read_response_format(json::Value& v) {
  auto tagged = read_tag(v, "internally tagged enum ResponseFormat", kResponseFormatTags);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  ResponseFormat format;
  // Tags 0 and 1 have no payload. {"type": "json_object", "x": 1} passes, while ["json_object", 1]
  // is refused by the unit check.
  if (tagged->index < 2) {
    if (auto unit = check_unit_variant(tagged->rest); !unit) return std::unexpected(std::move(unit.error()));
    format.kind = tagged->index == 0 ? ResponseFormat::Kind::Text : ResponseFormat::Kind::JsonObject;
    return format;
  }
  // Index 2 is all that is left, so the rest must hold json_schema.
  auto schema = read_record<SchemaFormat>(kSchemaFormatSpec, tagged->rest);
  if (!schema) return std::unexpected(std::move(schema.error()));
  format.kind = ResponseFormat::Kind::JsonSchema;
  format.json_schema = std::move(schema->json_schema);
  return format;
}

ReadResult<Tool> read_tool(json::Value& v) {
  auto tagged = read_tag(v, "internally tagged enum Tool", kFunctionTag);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_record<Tool>(kToolSpec, tagged->rest);
}

// The id and the function are read from the rest, and the function in turn by
// read_tool_call_function.
ReadResult<ToolCall> read_tool_call(json::Value& v) {
  auto tagged = read_tag(v, "internally tagged enum ToolCall", kFunctionTag);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_record<ToolCall>(kToolCallSpec, tagged->rest);
}

// Tries the mode form, then the named one. {"type": "function", "function": {"name": "f"}} has two
// members, so it is no mode; read_tag removes the type, and the table stores "f" as the function
// name.
ReadResult<ToolChoice> read_tool_choice(json::Value& v) {
  if (auto mode = tool_choice_mode(v)) return ToolChoice(*mode);
  // The named form reads a copy, so the value stays as it was given.
  json::Value copy = v;
  // The copy is needed because read_tag moves members out. Errors from this attempt are dropped in
  // favour of the common message at the end.
  auto tagged = read_tag(copy, "internally tagged enum NamedToolChoice", kFunctionTag);
  if (tagged) {
    auto named = read_record<NamedChoice>(kNamedChoiceSpec, tagged->rest);
    if (named) return ToolChoice(std::move(named->function));
  }
  return std::unexpected(std::string("data did not match any variant of untagged enum ToolChoice"));
}

// Lists every spec above that is made with nested_spec, but not the "struct variant" ones. The
// array is static so that the result can refer to it after the return, and a new nested spec has
// to be added by hand.
NestedRecords inference_nested_records() {
  static constexpr const RecordSpec* kRecords[] = {&kChatRequestSpec, &kChatMessageSpec, &kToolCallFunctionSpec, &kNamedChoiceFunctionSpec, &kFunctionDefSpec, &kJsonSchemaSpecSpec, &kModelConfigSpec, &kMirostatSpec, &kEmbeddingsRequestSpec, &kRankRequestSpec};
  return kRecords;
}

}  // namespace velmor::executor::readers
