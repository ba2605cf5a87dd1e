/*
 * Builds dynamic JSON values from chat records, bottom up: small helpers wrap texts and numbers,
 * and the record writers nest their results into objects and arrays. The same helpers serve
 * provider bodies, with compact_json as the last step that turns a value into text. No state is
 * kept between calls; the one result that borrows its data is the span from conversation.
 */
#include "inference/record_json.h"

#include "core/json/normalize.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace velmor::inference {

json::Value text_value(std::string_view text) { return json::Value(std::string(text)); }

json::Value f32_value(float value) { return json::Value(static_cast<double>(value)); }

// Appends without looking for an existing member, so putting a key twice leaves both in the object
// until normalized merges them. The order of calls does not show in compact_json, which sorts the
// keys.
void put(json::Object& object, std::string_view key, json::Value value) {
  object.emplace_back(std::string(key), std::move(value));
}

std::string compact_json(const json::Value& value) {
  std::string out;
  json::write_value(out, value, /*sort_keys=*/true);
  return out;
}

json::Value normalized(json::Value value) {
  json::normalize_dynamic(value);
  return value;
}

json::Value text_list_value(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(text_value(text));
  return json::Value(std::move(out));
}

json::Value arguments_value(std::string_view arguments) {
  auto parsed = json::parse(arguments);
  // Text that parses to something other than an object, such as [1], is kept as that value;
  // callers that need an object must check for it.
  if (!parsed) return json::Value(json::Object{});
  return normalized(std::move(*parsed));
}

std::span<const ChatMessage> conversation(const ChatRequest& request, std::optional<ChatMessage>& prompt) {
  // Messages win over a prompt whenever the list is present, even if it is empty. The span views
  // the request's own storage, so the request must outlive it.
  if (request.messages) return *request.messages;
  if (!request.prompt) return {};
  // The message is built in the caller's variable because the span points at it. That variable
  // must stay alive and unchanged while the span is in use.
  prompt = ChatMessage{Role::User, *request.prompt, {}, {}, {}};
  return std::span<const ChatMessage>(&*prompt, 1);
}

json::Value role_to_json(Role role) { return text_value(role_name(role)); }

json::Value tool_call_to_json(const ToolCall& call) {
  json::Object function;
  put(function, "name", text_value(call.function.name));
  // The arguments stay one JSON string, as the model wrote them; they are not parsed or checked
  // here.
  put(function, "arguments", text_value(call.function.arguments));
  json::Object out;
  put(out, "type", text_value("function"));
  put(out, "id", text_value(call.id));
  put(out, "function", json::Value(std::move(function)));
  return json::Value(std::move(out));
}

json::Value chat_message_to_json(const ChatMessage& message) {
  json::Object out;
  put(out, "role", role_to_json(message.role));
  put(out, "content", text_value(message.content));
  if (message.name) put(out, "name", text_value(*message.name));
  // Tests presence, not size: a list that is present but empty is written as [].
  if (message.tool_calls) {
    json::Array calls;
    calls.reserve(message.tool_calls->size());
    for (const ToolCall& call : *message.tool_calls) calls.push_back(tool_call_to_json(call));
    put(out, "tool_calls", json::Value(std::move(calls)));
  }
  if (message.tool_call_id) put(out, "tool_call_id", text_value(*message.tool_call_id));
  return json::Value(std::move(out));
}

json::Value function_def_to_json(const FunctionDef& function) {
  json::Object out;
  put(out, "name", text_value(function.name));
  if (function.description) put(out, "description", text_value(*function.description));
  if (function.parameters) put(out, "parameters", *function.parameters);
  // The test is for a value being set, so an explicit false is still written.
  if (function.strict) put(out, "strict", json::Value(*function.strict));
  return json::Value(std::move(out));
}

json::Value tool_to_json(const Tool& tool) {
  json::Object out;
  put(out, "type", text_value("function"));
  put(out, "function", function_def_to_json(tool.function));
  return json::Value(std::move(out));
}

json::Value tool_list_to_json(const std::vector<Tool>& tools) {
  json::Array out;
  out.reserve(tools.size());
  for (const Tool& tool : tools) out.push_back(tool_to_json(tool));
  return json::Value(std::move(out));
}

json::Value tool_choice_to_json(const ToolChoice& choice) {
  // A mode becomes a bare text such as "auto", while a named function becomes an object with the
  // name nested under "function".
  if (const auto* mode = std::get_if<ToolChoiceMode>(&choice)) return text_value(tool_choice_mode_name(*mode));
  const auto& named = std::get<NamedToolChoice>(choice);
  json::Object function;
  put(function, "name", text_value(named.function_name));
  json::Object out;
  put(out, "type", text_value("function"));
  put(out, "function", json::Value(std::move(function)));
  return json::Value(std::move(out));
}

}  // namespace velmor::inference
