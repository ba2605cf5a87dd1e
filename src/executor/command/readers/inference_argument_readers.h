#pragma once
// Readers of the argument records of the inference commands: the chat,
// embeddings and rank requests and everything they carry (messages, tools,
// tool calls and choices, response formats, local-model options).
//
// These records never refuse a key they do not know: it is skipped with its
// value. The tagged values (ResponseFormat, Tool, ToolCall, NamedToolChoice)
// take their tag from the member "type" wherever it stands, or from the first
// element of the array form.

#include <string_view>

#include "core/json/value.h"
#include "executor/command/readers/value_readers.h"
#include "inference/chat_records.h"

namespace velmor::executor::readers {

ReadResult<inference::ChatRequest> read_chat_request(json::Value& v);
ReadResult<inference::EmbeddingsRequest> read_embeddings_request(json::Value& v);
ReadResult<inference::RankRequest> read_rank_request(json::Value& v);

ReadResult<inference::ChatMessage> read_chat_message(json::Value& v);
ReadResult<inference::FunctionDef> read_function_def(json::Value& v);
ReadResult<inference::JsonSchemaSpec> read_json_schema_spec(json::Value& v);
ReadResult<inference::ModelConfig> read_model_config(json::Value& v);
ReadResult<inference::Mirostat> read_mirostat(json::Value& v);
ReadResult<inference::EmbedInput> read_embed_input(json::Value& v);

ReadResult<inference::ResponseFormat> read_response_format(json::Value& v);
ReadResult<inference::Tool> read_tool(json::Value& v);
ReadResult<inference::ToolCall> read_tool_call(json::Value& v);
// A mode ("auto", {"auto": null}) or a named function choice; the value is
// read in place and left as it was.
ReadResult<inference::ToolChoice> read_tool_choice(json::Value& v);

// Any JSON number, to the nearest 32-bit float (beyond its range: infinite).
ReadResult<float> read_f32(json::Value& v);

}  // namespace velmor::executor::readers
