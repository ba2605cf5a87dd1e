/*
 * Defines value types that own their strings and lists, so a record can outlive the input it was
 * built from. ChatRequest and EmbeddingsRequest wrap their settings in std::optional, which keeps
 * "not given" apart from zero, false or empty. The types check nothing themselves: which
 * combinations make sense is up to the code that fills and reads them.
 */
#pragma once
// The argument records of the inference commands: chat messages and requests,
// tools, tool calls and choices, response formats, embedding and rank
// requests, and the local-model options. Plain data, owned, moved into the
// command that carries them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/value.h"

namespace velmor::inference {

enum class Role : std::uint8_t { System, User, Assistant, Tool };
std::string_view role_name(Role role);
inline std::string_view wire_name(Role role) { return role_name(role); }

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // JSON text exactly as the model produced it

  friend bool operator==(const ToolCallFunction&, const ToolCallFunction&) = default;
};

// The single variant "function".
struct ToolCall {
  std::string id;
  ToolCallFunction function;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// A default message is an empty one from the user. In tool_calls, an absent list and an empty list
// are different values and compare unequal.
struct ChatMessage {
  Role role = Role::User;
  std::string content;
  std::optional<std::string> name;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct FunctionDef {
  std::string name;
  std::optional<std::string> description;
  // Three states are possible: absent, present holding a JSON null, and present holding any other
  // value.
  std::optional<json::Value> parameters;
  // Test the value and not just the optional: strict holding false still converts to true in a
  // condition. The same goes for the other optional flags here.
  std::optional<bool> strict;

  friend bool operator==(const FunctionDef&, const FunctionDef&) = default;
};

struct JsonSchemaSpec {
  std::string name;
  std::optional<std::string> description;
  json::Value schema;  // a null schema is a value
  std::optional<bool> strict;

  friend bool operator==(const JsonSchemaSpec&, const JsonSchemaSpec&) = default;
};

// The single variant "function".
struct Tool {
  FunctionDef function;

  friend bool operator==(const Tool&, const Tool&) = default;
};

// None is a choice that can be sent, distinct from a ChatRequest whose tool_choice is absent.
// Being the first enumerator of the variant's first alternative, it is also what a
// default-constructed ToolChoice holds.
enum class ToolChoiceMode : std::uint8_t { None, Auto, Required };
std::string_view tool_choice_mode_name(ToolChoiceMode mode);

// A named choice: the function the model must call (variant "function").
struct NamedToolChoice {
  std::string function_name;

  friend bool operator==(const NamedToolChoice&, const NamedToolChoice&) = default;
};

using ToolChoice = std::variant<ToolChoiceMode, NamedToolChoice>;

// Nothing ties kind to json_schema, so code that sets one must keep the other in step. Equality
// compares both.
struct ResponseFormat {
  enum class Kind : std::uint8_t { Text, JsonObject, JsonSchema } kind = Kind::Text;
  std::optional<JsonSchemaSpec> json_schema;  // JsonSchema only

  friend bool operator==(const ResponseFormat&, const ResponseFormat&) = default;
};

enum class Pooling : std::uint8_t { Mean, Cls, Last, Rank };

struct ModelConfig {
  std::optional<std::uint32_t> n_ctx;
  // Signed, unlike the counts around it, so negative values can be represented.
  std::optional<std::int32_t> n_gpu_layers;
  std::optional<std::uint32_t> n_batch;
  std::optional<std::uint32_t> n_threads;
  std::optional<bool> flash_attn;
  std::optional<Pooling> pooling;
  std::optional<std::string> chat_format;

  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

struct Mirostat {
  std::uint8_t mode = 0;
  float tau = 0;
  float eta = 0;

  // Compares the floats exactly, so a record with a NaN in tau or eta is not equal even to itself.
  friend bool operator==(const Mirostat&, const Mirostat&) = default;
};

struct ChatRequest {
  // messages and prompt are independent optionals: the type allows both, either or neither.
  std::optional<std::vector<ChatMessage>> messages;
  std::optional<std::string> prompt;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::vector<std::string>> stop;
  std::optional<std::uint64_t> seed;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  // Being a map, it holds one bias per key and iterates in ascending key order, whatever order the
  // entries were added in.
  std::optional<std::map<std::uint32_t, float>> logit_bias;
  std::optional<bool> logprobs;
  std::optional<std::uint32_t> top_logprobs;
  std::optional<ResponseFormat> response_format;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::uint32_t> top_k;
  std::optional<float> min_p;
  std::optional<float> typical_p;
  std::optional<float> tfs_z;
  std::optional<float> repeat_penalty;
  std::optional<std::uint32_t> repeat_last_n;
  std::optional<Mirostat> mirostat;
  std::optional<std::string> grammar;
  std::optional<std::vector<std::uint32_t>> stop_token_ids;
  std::optional<ModelConfig> model_config;
};

// One text, or a list of texts (possibly empty).
using EmbedInput = std::variant<std::string, std::vector<std::string>>;

enum class EmbedInputType : std::uint8_t { Query, Document };

struct EmbeddingsRequest {
  // By default this holds an empty string, the first alternative, and not an empty list. A single
  // text and a list of one text remain distinct values.
  EmbedInput input;
  std::optional<std::uint32_t> dimensions;
  std::optional<bool> normalize;
  std::optional<EmbedInputType> input_type;
  std::optional<std::string> instruction;
};

// Neither field is optional, so a query that was never set looks the same as an empty one.
struct RankRequest {
  std::string query;
  std::vector<std::string> passages;
};

}  // namespace velmor::inference
