/*
 * Translates a ChatRequest into the JSON body of Google's generateContent call, posts it, and
 * turns the answer into a ChatResponse; it also writes and reads the embedding bodies.
 * GoogleProvider::generate runs the chat path in order: build the body, form the URL, post, parse,
 * and a failing step returns its error at once. The builders and parsers are free functions that
 * keep nothing between calls and send nothing, so the embedding ones work without a provider
 * object. The parsers look for an "error" member before they look for results, so a refusal by the
 * API is reported in its own words and not as a missing field.
 */
#include "inference/provider/google.h"

#include <map>

#include "core/json/quote.h"
#include "core/json/reader.h"
#include "core/log.h"
#include "inference/post_json.h"
#include "inference/provider/answer_fields.h"
#include "inference/provider_kind.h"
#include "inference/record_json.h"

namespace velmor::inference {

namespace {

constexpr std::string_view kGoogleLabel = "Google";
constexpr std::string_view kModelsPrefix = "models/";

// Lets "models/m" and "m" name the same model. One prefix goes, so "models/models/m" becomes
// "models/m". The result is a view into the caller's characters and must not outlive them.
std::string_view without_models_prefix(std::string_view model) {
  if (model.starts_with(kModelsPrefix)) model.remove_prefix(kModelsPrefix.size());
  return model;
}

// Spelled out as ASCII ranges so that the answer does not depend on the locale, as isalnum would.
// Bytes from 0x80 up match no range and are therefore escaped.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

json::Value text_part(std::string_view text) {
  json::Object part;
  put(part, "text", text_value(text));
  return json::Value(std::move(part));
}

// One turn of the conversation. The roles used here are "user" and "model"; tool results travel as
// "user" turns, and system text does not pass through here.
json::Value content_object(std::string_view role, json::Array parts) {
  json::Object out;
  put(out, "role", text_value(role));
  put(out, "parts", json::Value(std::move(parts)));
  return json::Value(std::move(out));
}

// A content object without a role, as the embedding bodies use it. The single and the batch body
// share it, so a text has the same shape in both.
json::Value parts_of_text(std::string_view text) {
  json::Array parts;
  parts.push_back(text_part(text));
  json::Object content;
  put(content, "parts", json::Value(std::move(parts)));
  return json::Value(std::move(content));
}

// The caller must have checked that `values` is an array. Each element yields one float, so the
// vector keeps the length and the positions of the JSON array.
std::vector<float> vector_of(const json::Value& values) {
  std::vector<float> out;
  out.reserve(values.as_array().size());
  for (const json::Value& x : values.as_array()) out.push_back(number_f32(&x));
  return out;
}

// Google has one mode string plus an optional list of names, so the two forms of ToolChoice are
// folded into that. A mode other than None or Auto becomes "ANY", which demands a call.
json::Value calling_config(const ToolChoice& choice) {
  json::Object out;
  if (const auto* mode = std::get_if<ToolChoiceMode>(&choice)) {
    put(out, "mode", text_value(*mode == ToolChoiceMode::None   ? "NONE"
                                : *mode == ToolChoiceMode::Auto ? "AUTO"
                                                                : "ANY"));
  } else {
    // A named choice has no mode of its own: "ANY" forces a call, and the list with one name
    // leaves the model a single function to call.
    put(out, "mode", text_value("ANY"));
    json::Array names;
    names.push_back(text_value(std::get<NamedToolChoice>(choice).function_name));
    put(out, "allowedFunctionNames", json::Value(std::move(names)));
  }
  return json::Value(std::move(out));
}

}  // namespace

// For model "models/a b/c" and method "embedContent" the part after the base is
// "/v1beta/models/a%20b%2Fc:embedContent". The added path starts with a slash, so base_url is
// expected without a trailing one. The method is appended unescaped and should be a fixed name.
std::string google_method_url(std::string_view base_url, std::string_view model, std::string_view method) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url(base_url);
  url += "/v1beta/models/";
  // Read as unsigned char because plain char may be signed: a negative value shifted right would
  // index before kHex. Byte 0xC3 gives 0xC3 >> 4 = 12 and 0xC3 & 0x0F = 3, hence "%C3".
  for (unsigned char c : without_models_prefix(model)) {
    if (is_unreserved(c)) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0x0F]);
    }
  }
  url += ':';
  url += method;
  return url;
}

// With label "Google API error", code 429 and message "quota" the text is "Google API error (code
// 429): quota". A code that is missing or not an unsigned integer drops the bracket, and a message
// that is missing or not a string reads "unknown error".
std::string google_api_error_text(std::string_view label, const json::Value& error) {
  const json::Value* message = member(&error, "message");
  const json::Value* code = member(&error, "code");
  std::string out(label);
  if (code != nullptr && code->is_u64()) out += " (code " + std::to_string(code->as_u64()) + ")";
  out += ": ";
  out += message != nullptr && message->is_string() ? message->as_string() : std::string("unknown error");
  return out;
}

// The key and model are checked before they are moved into the provider. As the constructor is
// private, callers cannot build a provider around this check. The default endpoint stays in force
// until set_base_url replaces it.
InferenceResult<GoogleProvider> GoogleProvider::create(std::string api_key, std::string model) {
  if (auto checked = check_key_and_model(kGoogleLabel, api_key, model); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const ProviderMetadata* meta = provider_metadata(ProviderKind::Google);
  return GoogleProvider(std::move(api_key), std::move(model), std::string(meta->default_endpoint));
}

// Walks the conversation once and sorts it into three places: system text into `system`, tool
// results into `pending`, and the other messages into `contents`. The model is no part of the
// body, since the URL names it.
InferenceResult<std::string> build_google_request(const ChatRequest& request) {
  // A grammar is refused outright; dropping it silently would return text that the caller believes
  // to be constrained.
  if (request.grammar) return std::unexpected(grammar_refusal(kGoogleLabel));
  // Declared ahead of the span and alive until the function returns, so a span that refers to it
  // stays valid through the loop.
  std::optional<ChatMessage> prompt;
  const std::span<const ChatMessage> messages = conversation(request, prompt);
  std::string system;
  json::Array contents;
  json::Array pending;
  // A tool message carries just the id of its call, while functionResponse needs the function's
  // name. This map leads from one to the other and is filled as assistant messages go by. A
  // repeated id takes the latest name.
  std::map<std::string, std::string> function_of_call;
  // Results of neighbouring tool messages are gathered into one "user" turn. An assistant turn
  // with two calls, two tool messages and a user message thus become three turns: model, user with
  // two functionResponse parts, user with text. With nothing pending no turn is added, so no empty
  // one appears.
  const auto flush = [&] {
    if (pending.empty()) return;
    contents.push_back(content_object("user", std::move(pending)));
    pending = json::Array{};
  };
  for (const ChatMessage& message : messages) {
    if (message.role == Role::Tool) {
      if (!message.tool_call_id) {
        return std::unexpected(invalid_request("Google: `tool` message is missing `tool_call_id`"));
      }
      // Finds calls declared by earlier messages only, so a result placed ahead of its assistant
      // message is refused like one with an unknown id.
      auto declared = function_of_call.find(*message.tool_call_id);
      if (declared == function_of_call.end()) {
        return std::unexpected(invalid_request("Google: `tool` message references unknown tool_call_id `" +
                                               *message.tool_call_id +
                                               "`; no preceding assistant tool_call declared it"));
      }
      // The response has to be a JSON object. Content {"t":5} is passed on as that object, while
      // 5, [1] or plain words are wrapped as text, for example {"result":"5"}.
      json::Value response;
      if (auto parsed = json::parse(message.content); parsed && parsed->is_object()) {
        response = normalized(std::move(*parsed));
      } else {
        json::Object wrapped;
        put(wrapped, "result", text_value(message.content));
        response = json::Value(std::move(wrapped));
      }
      json::Object function_response;
      put(function_response, "name", text_value(declared->second));
      put(function_response, "response", std::move(response));
      json::Object part;
      put(part, "functionResponse", json::Value(std::move(function_response)));
      pending.emplace_back(std::move(part));
      // Skips the flush below, so that a following tool message joins the same turn.
      continue;
    }
    // Any other role ends the run of tool results, which must enter `contents` before this message
    // to keep the order. A system message does so too, although it adds no turn itself.
    flush();
    switch (message.role) {
      // System messages are joined by newlines wherever they stand in the conversation: "A" and
      // "B" give "A\nB". They are sent apart from the turns.
      case Role::System:
        if (!system.empty()) system += '\n';
        system += message.content;
        break;
      case Role::User: {
        json::Array parts;
        parts.push_back(text_part(message.content));
        contents.push_back(content_object("user", std::move(parts)));
        break;
      }
      case Role::Assistant: {
        // Recorded while walking forward, so the tool messages that follow can resolve their ids.
        if (message.tool_calls) {
          for (const ToolCall& call : *message.tool_calls) function_of_call[call.id] = call.function.name;
        }
        json::Array parts;
        // Beside calls, empty text is left out. Without calls a text part is added even when it is
        // empty, so the turn has at least one part.
        if (message.tool_calls && !message.tool_calls->empty()) {
          if (!message.content.empty()) parts.push_back(text_part(message.content));
          for (const ToolCall& call : *message.tool_calls) {
            json::Object function_call;
            put(function_call, "name", text_value(call.function.name));
            put(function_call, "args", arguments_value(call.function.arguments));
            json::Object part;
            put(part, "functionCall", json::Value(std::move(function_call)));
            parts.emplace_back(std::move(part));
          }
        } else {
          parts.push_back(text_part(message.content));
        }
        contents.push_back(content_object("model", std::move(parts)));
        break;
      }
      // Not reached, since tool messages continue above; the case keeps the switch complete over
      // the roles.
      case Role::Tool: break;
    }
  }
  // A conversation often ends with tool results, waiting for the model to go on. Without this last
  // flush they would be missing from the body.
  flush();

  // Options that are not set are left out rather than sent with a value, so the service's defaults
  // apply.
  json::Object config;
  if (request.max_tokens) put(config, "maxOutputTokens", json::Value(std::uint64_t{*request.max_tokens}));
  if (request.temperature) put(config, "temperature", f32_value(*request.temperature));
  if (request.top_p) put(config, "topP", f32_value(*request.top_p));
  if (request.top_k) put(config, "topK", json::Value(std::uint64_t{*request.top_k}));
  if (request.stop && !request.stop->empty()) put(config, "stopSequences", text_list_value(*request.stop));
  // Text sends nothing, and a plain JSON object sets the MIME type alone. The schema kind adds the
  // schema and reads json_schema unchecked, so that field must be set whenever the kind is
  // JsonSchema.
  if (request.response_format && request.response_format->kind != ResponseFormat::Kind::Text) {
    put(config, "responseMimeType", text_value("application/json"));
    if (request.response_format->kind == ResponseFormat::Kind::JsonSchema) {
      put(config, "responseSchema", request.response_format->json_schema->schema);
    }
  }
  // The number of alternatives is sent only when logprobs are on; top_logprobs by itself has no
  // effect.
  if (request.logprobs.value_or(false)) {
    put(config, "responseLogprobs", json::Value(true));
    if (request.top_logprobs) put(config, "logprobs", json::Value(std::uint64_t{*request.top_logprobs}));
  }
  // Sent with every request, whatever the options say: a budget of 0 asks for no thinking tokens.
  json::Object thinking;
  put(thinking, "thinkingBudget", json::Value(std::uint64_t{0}));
  put(config, "thinkingConfig", json::Value(std::move(thinking)));

  json::Object body;
  put(body, "contents", json::Value(std::move(contents)));
  put(body, "generationConfig", json::Value(std::move(config)));
  if (!system.empty()) {
    json::Array parts;
    parts.push_back(text_part(system));
    json::Object instruction;
    put(instruction, "parts", json::Value(std::move(parts)));
    put(body, "system_instruction", json::Value(std::move(instruction)));
  }
  if (request.tools && !request.tools->empty()) {
    json::Array declarations;
    for (const Tool& tool : *request.tools) {
      json::Object declaration;
      put(declaration, "name", text_value(tool.function.name));
      // A tool without parameters is declared with {"type":"object"}, an object schema that names
      // no properties.
      if (tool.function.parameters) {
        put(declaration, "parameters", *tool.function.parameters);
      } else {
        json::Object object_schema;
        put(object_schema, "type", text_value("object"));
        put(declaration, "parameters", json::Value(std::move(object_schema)));
      }
      if (tool.function.description) put(declaration, "description", text_value(*tool.function.description));
      declarations.emplace_back(std::move(declaration));
    }
    // All functions share one tool object: two tools give one entry in "tools" whose
    // functionDeclarations holds both.
    json::Object tool_object;
    put(tool_object, "functionDeclarations", json::Value(std::move(declarations)));
    json::Array tools;
    tools.emplace_back(std::move(tool_object));
    put(body, "tools", json::Value(std::move(tools)));
  }
  if (request.tool_choice) {
    json::Object tool_config;
    put(tool_config, "functionCallingConfig", calling_config(*request.tool_choice));
    put(body, "toolConfig", json::Value(std::move(tool_config)));
  }
  return compact_json(json::Value(std::move(body)));
}

// Reads the first candidate and ignores others, so a successful result has exactly one choice.
// `root` and the pointers taken from it refer into `parsed`, which must stay alive and unchanged
// while they are used.
InferenceResult<ChatResponse> parse_google_response(std::string_view answer, std::string_view model) {
  auto parsed = parse_answer(kGoogleLabel, answer);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json::Value& root = *parsed;
  if (const json::Value* error = member(&root, "error")) {
    return std::unexpected(InferenceError::provider(google_api_error_text("Google API error", *error)));
  }
  const json::Value* candidates = member(&root, "candidates");
  if (candidates == nullptr || !candidates->is_array()) {
    return std::unexpected(InferenceError::provider("Google: missing or invalid 'candidates' array"));
  }
  // Has to come before front(), which must not be called on an empty array.
  if (candidates->as_array().empty()) {
    return std::unexpected(InferenceError::provider("Google: empty candidates array in response"));
  }
  const json::Value& candidate = candidates->as_array().front();
  std::string text;
  std::vector<ToolCall> calls;
  // A candidate without content or parts is no error: it yields empty text, and the finish reason
  // can still tell why, as with "SAFETY".
  if (const json::Value* parts = member(member(&candidate, "content"), "parts"); parts != nullptr && parts->is_array()) {
    for (const json::Value& part : parts->as_array()) {
      // Text pieces are joined without a separator. A part that has both text and a functionCall
      // counts as text.
      if (const json::Value* t = member(&part, "text"); t != nullptr && t->is_string()) {
        text += t->as_string();
      } else if (const json::Value* call = member(&part, "functionCall")) {
        const json::Value* args = member(call, "args");
        // The id is made from the position: "call_0", then "call_1". Ids start again with each
        // answer, so a long conversation may repeat them; build_google_request copes because a
        // later declaration replaces the earlier name before its own results are read.
        calls.push_back(ToolCall{"call_" + std::to_string(calls.size()),
                                 ToolCallFunction{text_or_empty(member(call, "name")),
                                                  args != nullptr ? compact_json(*args) : std::string("{}")}});
      }
    }
  }
  FinishReason finish = FinishReason::Stop;
  // Calls decide before finishReason is looked at, since none of the strings tested below stands
  // for a tool call; "STOP" beside a call still ends as ToolCalls.
  if (!calls.empty()) {
    finish = FinishReason::ToolCalls;
  } else if (const json::Value* reason = member(&candidate, "finishReason"); reason != nullptr && reason->is_string()) {
    const std::string& r = reason->as_string();
    if (r == "STOP") {
      finish = FinishReason::Stop;
    } else if (r == "MAX_TOKENS") {
      finish = FinishReason::Length;
    } else if (r == "SAFETY" || r == "RECITATION") {
      finish = FinishReason::ContentFilter;
    } else {
      // An unlisted reason leaves the initial Stop in place; the log entry is the one trace of it.
      log_event(LogLevel::Warn, "velmor_inference::provider::google",
                "Unknown finish reason from Google, defaulting to Stop", {{"reason", json::quote_for_message(r)}});
    }
  }
  ChatChoice choice;
  choice.message.role = Role::Assistant;
  choice.message.content = std::move(text);
  if (!calls.empty()) choice.message.tool_calls = std::move(calls);
  choice.finish_reason = finish;
  const json::Value* logprobs = member(&candidate, "logprobsResult");
  // The two lists run in parallel: entry i of topCandidates holds the alternatives for chosen
  // token i. When that list is absent or shorter, the remaining tokens are kept without
  // alternatives.
  if (const json::Value* chosen = member(logprobs, "chosenCandidates"); chosen != nullptr && chosen->is_array()) {
    const json::Value* tops = member(logprobs, "topCandidates");
    ChoiceLogprobs out;
    const auto& chosen_list = chosen->as_array();
    for (std::size_t i = 0; i < chosen_list.size(); ++i) {
      TokenLogprob token;
      token.token = text_or_empty(member(&chosen_list[i], "token"));
      token.logprob = number_f32(member(&chosen_list[i], "logProbability"));
      if (tops != nullptr && tops->is_array() && i < tops->as_array().size()) {
        const json::Value* alternatives = member(&tops->as_array()[i], "candidates");
        if (alternatives != nullptr && alternatives->is_array()) {
          for (const json::Value& alt : alternatives->as_array()) {
            token.top_logprobs.push_back(
                TopLogprob{text_or_empty(member(&alt, "token")), number_f32(member(&alt, "logProbability")), {}});
          }
        }
      }
      out.content.push_back(std::move(token));
    }
    choice.logprobs = std::move(out);
  }
  ChatResponse response;
  // The name the caller asked for; the answer is not consulted for it.
  response.model = std::string(model);
  response.choices.push_back(std::move(choice));
  const json::Value* usage = member(&root, "usageMetadata");
  response.usage =
      TokenUsage::of(count_u32(member(usage, "promptTokenCount")), count_u32(member(usage, "candidatesTokenCount")));
  return response;
}

// The key travels in a header and so stays out of the URL. The URL, headers and body are locals
// that live until post_json has returned.
InferenceResult<ChatResponse> GoogleProvider::generate(const ChatRequest& request) const {
  auto body = build_google_request(request);
  if (!body) return std::unexpected(std::move(body.error()));
  const std::string url = google_method_url(base_url_, model_, "generateContent");
  const HttpHeader headers[] = {{"x-goog-api-key", api_key_}};
  auto answer = post_json(PostJsonRequest{kGoogleLabel, url, headers, *body, provider_request_timeout()});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return parse_google_response(*answer, model_);
}

std::string google_embed_body(std::string_view text) {
  json::Object body;
  put(body, "content", parts_of_text(text));
  return compact_json(json::Value(std::move(body)));
}

// Here each entry names the model again, in the "models/" form. Stripping and then adding the
// prefix gives "models/m" for both "m" and "models/m". Entries follow the order of `texts`.
std::string google_batch_embed_body(std::string_view model, std::span<const std::string> texts) {
  const std::string reference = std::string(kModelsPrefix) + std::string(without_models_prefix(model));
  json::Array requests;
  requests.reserve(texts.size());
  for (const std::string& text : texts) {
    json::Object entry;
    put(entry, "model", text_value(reference));
    put(entry, "content", parts_of_text(text));
    requests.emplace_back(std::move(entry));
  }
  json::Object body;
  put(body, "requests", json::Value(std::move(requests)));
  return compact_json(json::Value(std::move(body)));
}

InferenceResult<std::vector<float>> parse_google_embedding(std::string_view answer) {
  auto parsed = parse_answer(kGoogleLabel, answer);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (const json::Value* error = member(&*parsed, "error")) {
    return std::unexpected(InferenceError::provider(google_api_error_text("Google embedding API error", *error)));
  }
  const json::Value* values = member(member(&*parsed, "embedding"), "values");
  if (values == nullptr || !values->is_array()) {
    return std::unexpected(InferenceError::provider("Google: missing 'embedding.values' in response"));
  }
  return vector_of(*values);
}

// Vectors come back in the order of the answer. One item without "values" fails the whole batch,
// because skipping it would shift the later vectors against their texts.
InferenceResult<std::vector<std::vector<float>>> parse_google_batch_embeddings(std::string_view answer) {
  auto parsed = parse_answer(kGoogleLabel, answer);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (const json::Value* error = member(&*parsed, "error")) {
    return std::unexpected(InferenceError::provider(google_api_error_text("Google embedding API error", *error)));
  }
  const json::Value* embeddings = member(&*parsed, "embeddings");
  if (embeddings == nullptr || !embeddings->is_array()) {
    return std::unexpected(InferenceError::provider("Google: missing or invalid 'embeddings' array in batch response"));
  }
  if (embeddings->as_array().empty()) {
    return std::unexpected(InferenceError::provider("Google: empty embeddings array in batch response"));
  }
  std::vector<std::vector<float>> out;
  out.reserve(embeddings->as_array().size());
  for (const json::Value& entry : embeddings->as_array()) {
    const json::Value* values = member(&entry, "values");
    if (values == nullptr || !values->is_array()) {
      return std::unexpected(InferenceError::provider("Google: batch embedding item missing 'values'"));
    }
    out.push_back(vector_of(*values));
  }
  return out;
}

}  // namespace velmor::inference
