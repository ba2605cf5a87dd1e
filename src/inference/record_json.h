#pragma once
// The chat records written back as dynamic JSON values, in the same form the
// command reader accepts: messages, function definitions, tools, tool calls
// and tool choices. Objects come out with their keys in byte order when
// written (the dynamic value's form); optional members without a value are
// left out, never written as null.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "inference/chat_records.h"

namespace velmor::inference {

json::Value role_to_json(Role role);
json::Value chat_message_to_json(const ChatMessage& message);
json::Value function_def_to_json(const FunctionDef& function);
json::Value tool_to_json(const Tool& tool);
json::Value tool_list_to_json(const std::vector<Tool>& tools);
json::Value tool_call_to_json(const ToolCall& call);
json::Value tool_choice_to_json(const ToolChoice& choice);

// Small builders of provider bodies.
json::Value text_value(std::string_view text);
// A single-precision setting widened to double (0.7 is sent as
// 0.699999988079071); a value that is not finite is written as null.
json::Value f32_value(float value);
void put(json::Object& object, std::string_view key, json::Value value);
// The value written as compact JSON with every object's keys in byte order.
std::string compact_json(const json::Value& value);
// A copy with objects sorted by key and repeated keys merged (last wins).
json::Value normalized(json::Value value);
// An array of the texts, in order.
json::Value text_list_value(const std::vector<std::string>& texts);
// Tool-call arguments parsed as JSON (whatever value they hold), or an empty
// object when the text does not parse.
json::Value arguments_value(std::string_view arguments);
// The messages a provider translates: the request's messages, or its prompt
// as one user message (kept in `prompt`), or none.
std::span<const ChatMessage> conversation(const ChatRequest& request, std::optional<ChatMessage>& prompt);

}  // namespace velmor::inference
