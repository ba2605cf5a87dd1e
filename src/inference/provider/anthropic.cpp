/*
 * Translates a ChatRequest into the JSON of Anthropic's Messages API and its answer back into a
 * ChatResponse. generate runs the whole path: build the body, post it, parse the answer. A JSON
 * schema response format travels as a forced tool, so generate hands the schema's name to the
 * parser, which turns that tool's input back into message content. Building and parsing do no
 * network work and keep no state between calls.
 */
#include "inference/provider/anthropic.h"

#include "core/json/reader.h"
#include "inference/post_json.h"
#include "inference/provider/answer_fields.h"
#include "inference/provider_kind.h"
#include "inference/record_json.h"

namespace velmor::inference {

namespace {

constexpr std::string_view kAnthropicLabel = "Anthropic";

// `content` may be a plain text or an array of blocks; the caller uses the first for user turns
// and the second for tool results.
json::Value user_object(json::Value content) {
  json::Object out;
  put(out, "role", text_value("user"));
  put(out, "content", std::move(content));
  return json::Value(std::move(out));
}

// Without tool calls the content is a plain string; with them it must be an array of blocks, the
// text first and then one `tool_use` per call.
json::Value assistant_object(const ChatMessage& message) {
  json::Object out;
  put(out, "role", text_value("assistant"));
  if (!message.tool_calls || message.tool_calls->empty()) {
    put(out, "content", text_value(message.content));
    return json::Value(std::move(out));
  }
  json::Array blocks;
  // An empty text gets no block, since the API rejects empty text blocks.
  if (!message.content.empty()) {
    json::Object text;
    put(text, "type", text_value("text"));
    put(text, "text", text_value(message.content));
    blocks.emplace_back(std::move(text));
  }
  for (const ToolCall& call : *message.tool_calls) {
    json::Object use;
    put(use, "type", text_value("tool_use"));
    put(use, "id", text_value(call.id));
    put(use, "name", text_value(call.function.name));
    // The API takes `input` as a JSON value, while the call holds its arguments in another form,
    // hence the conversion.
    put(use, "input", arguments_value(call.function.arguments));
    blocks.emplace_back(std::move(use));
  }
  put(out, "content", json::Value(std::move(blocks)));
  return json::Value(std::move(out));
}

// Serves both the caller's own tools and the tool that stands for a response schema.
json::Value tool_object(std::string_view name, const std::optional<json::Value>& schema,
                        const std::optional<std::string>& description) {
  json::Object out;
  put(out, "name", text_value(name));
  if (schema) {
    put(out, "input_schema", *schema);
  } else {
    // `input_schema` is mandatory in the API, so a tool without parameters gets an object schema
    // with no properties.
    json::Object empty_schema;
    put(empty_schema, "type", text_value("object"));
    put(empty_schema, "properties", json::Value(json::Object{}));
    put(out, "input_schema", json::Value(std::move(empty_schema)));
  }
  if (description) put(out, "description", text_value(*description));
  return json::Value(std::move(out));
}

json::Value tool_choice_object(const ToolChoice& choice) {
  json::Object out;
  if (const auto* mode = std::get_if<ToolChoiceMode>(&choice)) {
    // Any mode other than None and Auto is sent as "any", which obliges the model to call some
    // tool.
    put(out, "type", text_value(*mode == ToolChoiceMode::None   ? "none"
                                : *mode == ToolChoiceMode::Auto ? "auto"
                                                                : "any"));
  } else {
    put(out, "type", text_value("tool"));
    put(out, "name", text_value(std::get<NamedToolChoice>(choice).function_name));
  }
  return json::Value(std::move(out));
}

}  // namespace

// The key and model are stored as given, surrounding blanks included, once neither is blank.
InferenceResult<AnthropicProvider> AnthropicProvider::create(std::string api_key, std::string model) {
  if (auto checked = check_key_and_model(kAnthropicLabel, api_key, model); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const ProviderMetadata* meta = provider_metadata(ProviderKind::Anthropic);
  return AnthropicProvider(std::move(api_key), std::move(model), std::string(meta->default_endpoint));
}

// Whatever the API cannot express is refused here, before anything is sent.
InferenceResult<std::string> build_anthropic_request(std::string_view model, const ChatRequest& request) {
  if (request.grammar) return std::unexpected(grammar_refusal(kAnthropicLabel));
  if (request.temperature && request.top_p) {
    return std::unexpected(invalid_request("Anthropic: set `temperature` or `top_p`, not both"));
  }
  std::optional<ChatMessage> prompt;
  const std::span<const ChatMessage> messages = conversation(request, prompt);
  std::string system;
  json::Array objects;
  // Tool results waiting to be sent. The API expects them inside a user turn, so consecutive tool
  // messages are gathered into one: two results in a row give one user object with two blocks.
  json::Array pending;
  const auto flush = [&] {
    if (pending.empty()) return;
    objects.push_back(user_object(json::Value(std::move(pending))));
    // A moved-from array has no promised contents, so it is replaced before the next run of
    // results.
    pending = json::Array{};
  };
  for (const ChatMessage& message : messages) {
    if (message.role == Role::Tool) {
      if (!message.tool_call_id) {
        return std::unexpected(invalid_request("Anthropic: `tool` message is missing `tool_call_id`"));
      }
      json::Object block;
      put(block, "type", text_value("tool_result"));
      put(block, "tool_use_id", text_value(*message.tool_call_id));
      put(block, "content", text_value(message.content));
      pending.emplace_back(std::move(block));
      continue;
    }
    // Each message that is not a tool result closes the current run first, which keeps the results
    // ahead of it in order. A system message does so too, though it adds no object of its own.
    flush();
    switch (message.role) {
      case Role::System:
        // The API has no system role within `messages`, so system texts are pulled out from any
        // position and joined: "A" and "B" become "A\nB".
        if (!system.empty()) system += '\n';
        system += message.content;
        break;
      case Role::User: objects.push_back(user_object(text_value(message.content))); break;
      case Role::Assistant: objects.push_back(assistant_object(message)); break;
      // Not reached, as tool messages have already continued the loop.
      case Role::Tool: break;
    }
  }
  // Without this last call, results that end the conversation would be lost.
  flush();

  json::Object body;
  put(body, "model", text_value(model));
  // `max_tokens` is mandatory in the API, so 1024 stands in when the request sets none.
  put(body, "max_tokens", json::Value(std::uint64_t{request.max_tokens.value_or(1024)}));
  put(body, "messages", json::Value(std::move(objects)));
  if (!system.empty()) put(body, "system", text_value(system));
  if (request.temperature) put(body, "temperature", f32_value(*request.temperature));
  if (request.top_p) put(body, "top_p", f32_value(*request.top_p));
  if (request.top_k) put(body, "top_k", json::Value(std::uint64_t{*request.top_k}));
  if (request.stop && !request.stop->empty()) put(body, "stop_sequences", text_list_value(*request.stop));
  json::Array tools;
  if (request.tools) {
    for (const Tool& tool : *request.tools) {
      tools.push_back(tool_object(tool.function.name, tool.function.parameters, tool.function.description));
    }
  }
  std::optional<json::Value> tool_choice;
  if (request.tool_choice) tool_choice = tool_choice_object(*request.tool_choice);
  if (request.response_format) {
    const ResponseFormat& format = *request.response_format;
    if (format.kind == ResponseFormat::Kind::JsonObject) {
      // Not an invalid request: the API has no such mode at all.
      return std::unexpected(InferenceError::provider(
          "Anthropic: json_object is unsupported; use response_format json_schema or prompt for JSON"));
    }
    if (format.kind == ResponseFormat::Kind::JsonSchema) {
      // Tests presence, not contents: even an empty `tools` list is refused. The schema needs the
      // tool list and the forced choice for itself.
      if (request.tools || request.tool_choice) {
        return std::unexpected(invalid_request(
            "Anthropic: response_format json_schema cannot be combined with `tools` or `tool_choice`"));
      }
      // A format of kind JsonSchema must carry its json_schema; generate relies on the same rule.
      const JsonSchemaSpec& spec = *format.json_schema;
      tools.push_back(tool_object(spec.name, spec.schema, spec.description));
      // Naming the tool in the choice obliges the model to answer through it, and so in the shape
      // of the schema.
      json::Object choice;
      put(choice, "type", text_value("tool"));
      put(choice, "name", text_value(spec.name));
      tool_choice = json::Value(std::move(choice));
    }
  }
  // Written last because the response format may have added to the tools or replaced the choice;
  // an empty list is left out.
  if (!tools.empty()) put(body, "tools", json::Value(std::move(tools)));
  if (tool_choice) put(body, "tool_choice", std::move(*tool_choice));
  return compact_json(json::Value(std::move(body)));
}

// `schema_tool` must be the name sent as the forced tool, or empty if there was none; otherwise
// the structured answer comes back as an ordinary tool call.
InferenceResult<ChatResponse> parse_anthropic_response(std::string_view answer, std::string_view model,
                                                       std::optional<std::string_view> schema_tool) {
  auto parsed = parse_answer(kAnthropicLabel, answer);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json::Value& root = *parsed;
  // post_json does not inspect the body of a 2xx status, so an error object delivered that way is
  // caught here.
  if (const json::Value* type = member(&root, "type"); type != nullptr && type->is_string() &&
                                                       type->as_string() == "error") {
    const json::Value* message = member(member(&root, "error"), "message");
    return std::unexpected(InferenceError::provider(
        "Anthropic API error: " +
        (message != nullptr && message->is_string() ? message->as_string() : std::string("unknown error"))));
  }
  // A root that is not an object also ends here, because member gives null for it.
  const json::Value* content = member(&root, "content");
  if (content == nullptr || !content->is_array()) {
    return std::unexpected(InferenceError::provider("Anthropic: missing or invalid 'content' array"));
  }
  std::string text;
  std::vector<ToolCall> calls;
  std::optional<std::string> structured;
  for (const json::Value& block : content->as_array()) {
    const json::Value* type = member(&block, "type");
    // Blocks without a text `type` are skipped, and those of other types match neither branch
    // below, so they do not fail the answer.
    if (type == nullptr || !type->is_string()) continue;
    if (type->as_string() == "text") {
      if (const json::Value* t = member(&block, "text"); t != nullptr && t->is_string()) text += t->as_string();
    } else if (type->as_string() == "tool_use") {
      const std::string name = text_or_empty(member(&block, "name"));
      const json::Value* input = member(&block, "input");
      const std::string arguments = input != nullptr ? compact_json(*input) : std::string("{}");
      // With schema tool `answer` and input {"n":1}, the text {"n":1} becomes the content and no
      // tool call is reported. If such a block occurs twice, the later one wins.
      if (schema_tool && *schema_tool == name) {
        structured = arguments;
      } else {
        calls.push_back(ToolCall{text_or_empty(member(&block, "id")), ToolCallFunction{name, arguments}});
      }
    }
  }
  ChatChoice choice;
  choice.message.role = Role::Assistant;
  // A structured result displaces any text and other calls in the answer. Its stop reason is not
  // consulted, since a forced tool would make it look like a tool call the caller never asked for.
  if (structured) {
    choice.message.content = std::move(*structured);
    choice.finish_reason = FinishReason::Stop;
  } else {
    choice.message.content = std::move(text);
    if (!calls.empty()) choice.message.tool_calls = std::move(calls);
    // Reasons other than these two, or none at all, count as a normal stop.
    const std::string reason = text_or_empty(member(&root, "stop_reason"));
    choice.finish_reason = reason == "tool_use"     ? FinishReason::ToolCalls
                           : reason == "max_tokens" ? FinishReason::Length
                                                    : FinishReason::Stop;
  }
  ChatResponse response;
  response.model = std::string(model);
  response.choices.push_back(std::move(choice));
  const json::Value* usage = member(&root, "usage");
  // A missing `usage` gives zero counts, because both readers accept null.
  response.usage = TokenUsage::of(count_u32(member(usage, "input_tokens")), count_u32(member(usage, "output_tokens")));
  return response;
}

InferenceResult<ChatResponse> AnthropicProvider::generate(const ChatRequest& request) const {
  auto body = build_anthropic_request(model_, request);
  if (!body) return std::unexpected(std::move(body.error()));
  // Views the name inside `request`, which outlives the call to the parser.
  std::optional<std::string_view> schema_tool;
  if (request.response_format && request.response_format->kind == ResponseFormat::Kind::JsonSchema) {
    schema_tool = request.response_format->json_schema->name;
  }
  const std::string url = base_url_ + "/v1/messages";
  const HttpHeader headers[] = {{"x-api-key", api_key_}, {"anthropic-version", "2023-06-01"}};
  // PostJsonRequest holds only views; the locals behind them stay alive until the blocking call
  // returns.
  auto answer = post_json(PostJsonRequest{kAnthropicLabel, url, headers, *body, provider_request_timeout()});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return parse_anthropic_response(*answer, model_, schema_tool);
}

}  // namespace velmor::inference
