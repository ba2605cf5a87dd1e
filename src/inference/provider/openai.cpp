/*
 * Writes the JSON body of an OpenAI chat completion, posts it and reads the answer into a
 * ChatResponse; for embeddings it writes and reads the bodies but does not send them.
 * OpenAIProvider::generate drives the chat path: build, post, parse, with the first error returned
 * as it is. The remaining functions keep no state, so request building and answer reading can be
 * used without a provider or a network. Chat messages, tools and tool choices go through the
 * shared record converters, as their JSON form needs no reshaping here.
 */
#include "inference/provider/openai.h"

#include <algorithm>
#include <utility>

#include "core/json/quote.h"
#include "core/log.h"
#include "inference/post_json.h"
#include "inference/provider/answer_fields.h"
#include "inference/provider_kind.h"
#include "inference/record_json.h"

namespace velmor::inference {

namespace {

constexpr std::string_view kOpenAiLabel = "OpenAI";

// The API's own words, or "unknown error" when the message is missing or not a string. The callers
// put their own prefix in front.
std::string error_message(const json::Value& error) {
  const json::Value* message = member(&error, "message");
  return message != nullptr && message->is_string() ? message->as_string() : "unknown error";
}

// The caller filters out Text. Every kind other than JsonObject is handled as a schema and reads
// json_schema unchecked, so it must be set then.
json::Value response_format_json(const ResponseFormat& format) {
  json::Object out;
  if (format.kind == ResponseFormat::Kind::JsonObject) {
    put(out, "type", text_value("json_object"));
  } else {
    const JsonSchemaSpec& spec = *format.json_schema;
    json::Object schema;
    put(schema, "name", text_value(spec.name));
    put(schema, "schema", spec.schema);
    if (spec.description) put(schema, "description", text_value(*spec.description));
    // Unset and false differ: unset leaves the member out, while false is sent.
    if (spec.strict) put(schema, "strict", json::Value(*spec.strict));
    put(out, "type", text_value("json_schema"));
    put(out, "json_schema", json::Value(std::move(schema)));
  }
  return json::Value(std::move(out));
}

// No list at all gives nullopt, while an empty list gives an empty vector, so the two stay
// distinct. Elements that are not unsigned integers are skipped. The remainder fits a value into
// one byte: 65 stays 65, and 300 would become 44.
std::optional<std::vector<std::uint8_t>> token_bytes(const json::Value* bytes) {
  if (bytes == nullptr || !bytes->is_array()) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (const json::Value& b : bytes->as_array()) {
    if (b.is_u64()) out.push_back(static_cast<std::uint8_t>(b.as_u64() % 256));
  }
  return out;
}

}  // namespace

// The check runs before the strings are moved, and the provider starts with the default endpoint
// from the metadata table.
InferenceResult<OpenAIProvider> OpenAIProvider::create(std::string api_key, std::string model) {
  if (auto checked = check_key_and_model(kOpenAiLabel, api_key, model); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const ProviderMetadata* meta = provider_metadata(ProviderKind::OpenAI);
  return OpenAIProvider(std::move(api_key), std::move(model), std::string(meta->default_endpoint));
}

// Optional fields that are not set are left out of the body, which leaves their defaults to the
// service. A grammar is refused instead of being ignored, as the answer would not follow it.
InferenceResult<std::string> build_openai_request(std::string_view model, const ChatRequest& request) {
  if (request.grammar) return std::unexpected(grammar_refusal(kOpenAiLabel));
  json::Array messages;
  // A prompt wins over messages and becomes a single user message. With neither, "messages" is
  // sent as an empty array.
  if (request.prompt) {
    json::Object user;
    put(user, "role", text_value("user"));
    put(user, "content", text_value(*request.prompt));
    messages.emplace_back(std::move(user));
  } else if (request.messages) {
    messages.reserve(request.messages->size());
    for (const ChatMessage& message : *request.messages) messages.push_back(chat_message_to_json(message));
  }
  json::Object body;
  put(body, "model", text_value(model));
  put(body, "messages", json::Value(std::move(messages)));
  if (request.max_tokens) put(body, "max_tokens", json::Value(std::uint64_t{*request.max_tokens}));
  if (request.seed) put(body, "seed", json::Value(*request.seed));
  if (request.temperature) put(body, "temperature", f32_value(*request.temperature));
  if (request.top_p) put(body, "top_p", f32_value(*request.top_p));
  if (request.frequency_penalty) put(body, "frequency_penalty", f32_value(*request.frequency_penalty));
  if (request.presence_penalty) put(body, "presence_penalty", f32_value(*request.presence_penalty));
  // JSON member names are strings, so token id 123 becomes the key "123".
  if (request.logit_bias) {
    json::Object bias;
    for (const auto& [token, value] : *request.logit_bias) put(bias, std::to_string(token), f32_value(value));
    put(body, "logit_bias", json::Value(std::move(bias)));
  }
  if (request.stop && !request.stop->empty()) put(body, "stop", text_list_value(*request.stop));
  if (request.response_format && request.response_format->kind != ResponseFormat::Kind::Text) {
    put(body, "response_format", response_format_json(*request.response_format));
  }
  if (request.tools && !request.tools->empty()) put(body, "tools", tool_list_to_json(*request.tools));
  if (request.tool_choice) put(body, "tool_choice", tool_choice_to_json(*request.tool_choice));
  // top_logprobs depends on logprobs in this API, so it is sent only together with it.
  if (request.logprobs.value_or(false)) {
    put(body, "logprobs", json::Value(true));
    if (request.top_logprobs) put(body, "top_logprobs", json::Value(std::uint64_t{*request.top_logprobs}));
  }
  return compact_json(json::Value(std::move(body)));
}

// The id and the name are required: without the id a result could not be matched to its call, and
// without the name nothing could be run. Missing arguments do not reject the call. On nullopt the
// chat parser leaves the item out and keeps the others.
std::optional<ToolCall> parse_openai_tool_call(const json::Value& item) {
  const json::Value* id = member(&item, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  const json::Value* function = member(&item, "function");
  const json::Value* name = member(function, "name");
  if (function == nullptr || name == nullptr || !name->is_string()) return std::nullopt;
  return ToolCall{id->as_string(), ToolCallFunction{name->as_string(), text_or_empty(member(function, "arguments"))}};
}

// Returns nullopt when there is no content list, so the choice carries no logprobs; an empty list
// gives a present record with no tokens. Tokens keep the order of the answer.
std::optional<ChoiceLogprobs> parse_openai_logprobs(const json::Value* logprobs) {
  const json::Value* content = member(logprobs, "content");
  if (content == nullptr || !content->is_array()) return std::nullopt;
  ChoiceLogprobs out;
  out.content.reserve(content->as_array().size());
  for (const json::Value& element : content->as_array()) {
    TokenLogprob token;
    token.token = text_or_empty(member(&element, "token"));
    token.logprob = number_f32(member(&element, "logprob"));
    token.bytes = token_bytes(member(&element, "bytes"));
    if (const json::Value* tops = member(&element, "top_logprobs"); tops != nullptr && tops->is_array()) {
      for (const json::Value& t : tops->as_array()) {
        token.top_logprobs.push_back(TopLogprob{text_or_empty(member(&t, "token")), number_f32(member(&t, "logprob")),
                                                token_bytes(member(&t, "bytes"))});
      }
    }
    out.content.push_back(std::move(token));
  }
  return out;
}

// Reads the first choice and ignores others. The pointers taken along the way refer into `parsed`,
// which therefore has to live until the end.
InferenceResult<ChatResponse> parse_openai_chat_response(std::string_view answer, std::string_view model) {
  auto parsed = parse_answer(kOpenAiLabel, answer);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json::Value& root = *parsed;
  if (const json::Value* error = member(&root, "error")) {
    return std::unexpected(InferenceError::provider("OpenAI API error: " + error_message(*error)));
  }
  const json::Value* choices = member(&root, "choices");
  if (choices == nullptr || !choices->is_array()) {
    return std::unexpected(InferenceError::provider("OpenAI: missing or invalid 'choices' array"));
  }
  if (choices->as_array().empty()) {
    return std::unexpected(InferenceError::provider("OpenAI: empty choices array in response"));
  }
  const json::Value& first = choices->as_array().front();
  const json::Value* message = member(&first, "message");
  if (message == nullptr) return std::unexpected(InferenceError::provider("OpenAI: choice missing 'message'"));

  ChatMessage out_message;
  out_message.role = Role::Assistant;
  out_message.content = text_or_empty(member(message, "content"));
  std::vector<ToolCall> calls;
  if (const json::Value* items = member(message, "tool_calls"); items != nullptr && items->is_array()) {
    for (const json::Value& item : items->as_array()) {
      if (auto call = parse_openai_tool_call(item)) calls.push_back(std::move(*call));
    }
  }
  // An answer needs text or at least one usable call; calls rejected above do not count. The test
  // comes before finish_reason is read, so an answer with neither is an error whatever its reason.
  if (out_message.content.empty() && calls.empty()) {
    return std::unexpected(InferenceError::provider("OpenAI: response missing message content"));
  }
  // This guess from the calls holds when finish_reason is missing or not a string. A string
  // replaces it: calls together with "stop" end as Stop.
  FinishReason finish = calls.empty() ? FinishReason::Stop : FinishReason::ToolCalls;
  if (const json::Value* reason = member(&first, "finish_reason"); reason != nullptr && reason->is_string()) {
    const std::string& r = reason->as_string();
    if (r == "stop") {
      finish = FinishReason::Stop;
    } else if (r == "length") {
      finish = FinishReason::Length;
    } else if (r == "tool_calls") {
      finish = FinishReason::ToolCalls;
    } else if (r == "content_filter") {
      finish = FinishReason::ContentFilter;
    } else {
      // Set again on purpose, because `finish` may hold ToolCalls from the guess above.
      finish = FinishReason::Stop;
      log_event(LogLevel::Warn, "velmor_inference::provider::openai",
                "Unknown finish_reason from OpenAI, defaulting to Stop", {{"reason", json::quote_for_message(r)}});
    }
  }
  // Comes after the last test of `calls`, whose content is given away here. Without calls the
  // field stays unset instead of holding an empty list.
  if (!calls.empty()) out_message.tool_calls = std::move(calls);

  ChatChoice choice;
  choice.index = 0;
  choice.message = std::move(out_message);
  choice.finish_reason = finish;
  choice.logprobs = parse_openai_logprobs(member(&first, "logprobs"));

  ChatResponse response;
  // Prefers the model named in the answer, which can be more exact than the requested alias, and
  // falls back to the requested name.
  const json::Value* answered_model = member(&root, "model");
  response.model = answered_model != nullptr && answered_model->is_string() ? answered_model->as_string()
                                                                             : std::string(model);
  response.choices.push_back(std::move(choice));
  const json::Value* usage = member(&root, "usage");
  response.usage = TokenUsage::of(count_u32(member(usage, "prompt_tokens")),
                                  count_u32(member(usage, "completion_tokens")));
  return response;
}

// The path is appended directly, so base_url must already hold any version segment and have no
// trailing slash. The URL and the authorization text are named locals, which keeps them alive
// until post_json returns.
InferenceResult<ChatResponse> OpenAIProvider::generate(const ChatRequest& request) const {
  auto body = build_openai_request(model_, request);
  if (!body) return std::unexpected(std::move(body.error()));
  const std::string url = base_url_ + "/chat/completions";
  const std::string authorization = "Bearer " + api_key_;
  const HttpHeader headers[] = {{"Authorization", authorization}};
  auto answer = post_json(PostJsonRequest{kOpenAiLabel, url, headers, *body, provider_request_timeout()});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return parse_openai_chat_response(*answer, model_);
}

// All texts go into one request, in the order given; that order is what the "index" values in the
// answer refer to.
std::string openai_embeddings_body(std::string_view model, std::span<const std::string> inputs) {
  json::Array input;
  input.reserve(inputs.size());
  for (const std::string& text : inputs) input.push_back(text_value(text));
  json::Object body;
  put(body, "model", text_value(model));
  put(body, "input", json::Value(std::move(input)));
  return compact_json(json::Value(std::move(body)));
}

// Returns the vectors in input order, even if the answer lists them differently. One item without
// an embedding array fails the whole call, since a gap would pair later vectors with the wrong
// texts.
InferenceResult<std::vector<std::vector<float>>> parse_openai_embeddings(std::string_view answer) {
  auto parsed = parse_answer(kOpenAiLabel, answer);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json::Value& root = *parsed;
  if (const json::Value* error = member(&root, "error")) {
    return std::unexpected(InferenceError::provider("OpenAI embedding API error: " + error_message(*error)));
  }
  const json::Value* data = member(&root, "data");
  if (data == nullptr || !data->is_array()) {
    return std::unexpected(InferenceError::provider("OpenAI: missing or invalid 'data' array in embedding response"));
  }
  if (data->as_array().empty()) {
    return std::unexpected(InferenceError::provider("OpenAI: empty data array in embedding response"));
  }
  std::vector<std::pair<std::uint64_t, std::vector<float>>> indexed;
  indexed.reserve(data->as_array().size());
  for (const json::Value& item : data->as_array()) {
    const json::Value* index = member(&item, "index");
    const json::Value* embedding = member(&item, "embedding");
    if (embedding == nullptr || !embedding->is_array()) {
      return std::unexpected(InferenceError::provider("OpenAI: data item missing 'embedding' array"));
    }
    std::vector<float> vector;
    vector.reserve(embedding->as_array().size());
    for (const json::Value& x : embedding->as_array()) vector.push_back(number_f32(&x));
    // An item without a usable index counts as 0. If no item has one, all keys are equal and the
    // answer's own order decides.
    indexed.emplace_back(index != nullptr && index->is_u64() ? index->as_u64() : 0, std::move(vector));
  }
  // Indexes 2, 0, 1 with vectors c, a, b come out as a, b, c. The sort has to be stable so that
  // items with equal indexes keep their order.
  std::stable_sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<float>> out;
  out.reserve(indexed.size());
  // The index served for sorting alone and is dropped: items numbered 0 and 5 end up at positions
  // 0 and 1.
  for (auto& [index, vector] : indexed) out.push_back(std::move(vector));
  return out;
}

}  // namespace velmor::inference
