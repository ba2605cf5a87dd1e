/*
 * Turns the inference runtime's result records into JSON text appended to the caller's string. The
 * payloads' write methods lay out the members in a fixed order; nested records go through small
 * adapters in the unnamed namespace that hold a reference and supply the write method a field
 * needs. Lists of nested records are first wrapped as lists of such adapters. A failure inside a
 * nested write, such as a path that is not UTF-8, travels back through the WriterResult chain and
 * comes out of finish(), so the text in the string counts as an answer only when the result is a
 * success.
 */
#include "executor/output/inference_outputs.h"

#include "core/text/utf8.h"
#include "executor/output/optional_field.h"

namespace velmor::executor {

namespace {

using namespace inference;

// Lets a path stand as a member value, so the UTF-8 check of write_path runs inside a field chain.
// It holds a reference: build it in the expression that writes it and don't keep it past the
// record it points into.
struct PathField {
  const std::filesystem::path& path;
  WriterResult write(std::string& out) const { return write_path(out, path); }
};

// An absent path is written as null, so the member stays in the record. An existing path goes
// through the same check as PathField and can fail the output.
struct OptionalPathField {
  const std::optional<std::filesystem::path>& path;
  WriterResult write(std::string& out) const {
    if (!path) {
      json::write_null(out);
      return {};
    }
    return write_path(out, *path);
  }
};

struct ToolCallFunctionOut {
  const ToolCallFunction& function;
  WriterResult write(std::string& out) const {
    return RecordFields(out).field("name", function.name).field("arguments", function.arguments).finish();
  }
};

// "type" is a constant text here, not a part of the ToolCall record; "name" and "arguments" sit
// one level deeper, under "function".
struct ToolCallOut {
  const ToolCall& call;
  WriterResult write(std::string& out) const {
    return RecordFields(out)
        .field("type", std::string_view("function"))
        .field("id", call.id)
        .field("function", ToolCallFunctionOut{call.function})
        .finish();
  }
};

// Writes the calls in their stored order. An empty list still gives an array, which keeps it apart
// from an absent list, left out by write_chat_message.
struct ToolCallsOut {
  const std::vector<ToolCall>& calls;
  WriterResult write(std::string& out) const {
    json::ArrayWriter array(out);
    for (const ToolCall& call : calls) {
      // The first call that fails ends the loop before the array is closed, so the string then
      // holds a broken piece of JSON that the caller must not send on.
      if (auto w = ToolCallOut{call}.write(array.element()); !w) return w;
    }
    array.finish();
    return {};
  }
};

struct MessageOut {
  const ChatMessage& message;
  WriterResult write(std::string& out) const { return write_chat_message(out, message); }
};

// Token bytes are numbers 0 to 255, not a base64 text.
struct ByteNumbers {
  // The two bytes 72 and 105 come out as [72,105]. The wrapper picks this form explicitly, since
  // byte strings elsewhere in the outputs are written as base64.
  const std::vector<std::uint8_t>& bytes;
  WriterResult write(std::string& out) const {
    json::ArrayWriter array(out);
    for (std::uint8_t b : bytes) json::write_u64(array.element(), b);
    array.finish();
    return {};
  }
};

// Tests presence, not length: an absent list leaves "bytes" out, while a present but empty one is
// written as an empty array.
void bytes_if_present(RecordFields& fields, const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (bytes) fields.field("bytes", ByteNumbers{*bytes});
}

struct TopLogprobOut {
  const TopLogprob& top;
  WriterResult write(std::string& out) const {
    RecordFields fields(out);
    fields.field("token", top.token).field("logprob", top.logprob);
    bytes_if_present(fields, top.bytes);
    return fields.finish();
  }
};

struct TokenLogprobOut {
  const TokenLogprob& token;
  WriterResult write(std::string& out) const {
    RecordFields fields(out);
    fields.field("token", token.token).field("logprob", token.logprob);
    bytes_if_present(fields, token.bytes);
    // Unlike "bytes", an empty list here means the member is left out, as the record has no
    // separate state for absent alternatives.
    if (!token.top_logprobs.empty()) {
      // The adapters refer to elements of token.top_logprobs, which outlive this local vector; the
      // vector itself has to live until the field call has written it.
      std::vector<TopLogprobOut> tops;
      tops.reserve(token.top_logprobs.size());
      for (const TopLogprob& top : token.top_logprobs) tops.push_back(TopLogprobOut{top});
      fields.field("top_logprobs", tops);
    }
    return fields.finish();
  }
};

// "content" is written even when there are no tokens. Whether the whole object appears is decided
// one level up, in ChoiceOut.
struct LogprobsOut {
  const ChoiceLogprobs& logprobs;
  WriterResult write(std::string& out) const {
    std::vector<TokenLogprobOut> tokens;
    tokens.reserve(logprobs.content.size());
    for (const TokenLogprob& token : logprobs.content) tokens.push_back(TokenLogprobOut{token});
    return RecordFields(out).field("content", tokens).finish();
  }
};

struct ChoiceOut {
  const ChatChoice& choice;
  WriterResult write(std::string& out) const {
    RecordFields fields(out);
    fields.field("index", choice.index)
        .field("message", MessageOut{choice.message})
        .field("finish_reason", choice.finish_reason);
    // Left out rather than null when the choice has no log probabilities; "finish_reason" before
    // it is handed to the writer in either case.
    if (choice.logprobs) fields.field("logprobs", LogprobsOut{*choice.logprobs});
    return fields.finish();
  }
};

struct UsageOut {
  const TokenUsage& usage;
  WriterResult write(std::string& out) const {
    return RecordFields(out)
        .field("prompt_tokens", usage.prompt_tokens)
        .field("completion_tokens", usage.completion_tokens)
        .field("total_tokens", usage.total_tokens)
        .finish();
  }
};

struct EmbeddingItemOut {
  const EmbeddingData& item;
  WriterResult write(std::string& out) const {
    return RecordFields(out).field("index", item.index).field("embedding", item.embedding).finish();
  }
};

// The presence of a score picks one of two shapes. A score of 0.0 is present and so gives status
// "ok" with index and score; an absent one gives status "error" with index, code and message.
// "index" is in both, so a failed item can still be matched to its input.
struct RankItemOut {
  const RankItem& item;
  WriterResult write(std::string& out) const {
    if (item.score) {
      return RecordFields(out)
          .field("status", std::string_view("ok"))
          .field("index", item.index)
          .field("score", *item.score)
          .finish();
    }
    return RecordFields(out)
        .field("status", std::string_view("error"))
        .field("index", item.index)
        .field("code", item.code)
        .field("message", item.message)
        .finish();
  }
};

// The path passes the same UTF-8 check as "models_dir", so a bad config path fails the whole
// status output.
struct ConfigFileOut {
  const ConfigFileInfo& info;
  WriterResult write(std::string& out) const {
    return RecordFields(out).field("path", PathField{info.path}).field("state", wire_name(info.state)).finish();
  }
};

struct ProviderStatusOut {
  const ProviderStatus& row;
  WriterResult write(std::string& out) const {
    return RecordFields(out)
        .field("provider", row.provider)
        .field("feature_enabled", row.feature_enabled)
        .field("requires_api_key", row.requires_api_key)
        .field("key_present", row.key_present)
        .field("key_env_var", row.key_env_var)
        .field("key_source", row.key_source)
        .field("base_url", row.base_url)
        .field("base_url_env_var", row.base_url_env_var)
        .field("base_url_source", row.base_url_source)
        .field("ready", row.ready)
        .field("model_prefix", row.model_prefix)
        .finish();
  }
};

// Wraps the items, in order, as adapters that hold references to them. The source vector must
// outlive the result; the callers below pass the result straight into a field call, where it lives
// until the full expression ends. Out has to be an aggregate whose single member binds to an In.
template <class Out, class In>
std::vector<Out> views(const std::vector<In>& items) {
  std::vector<Out> out;
  out.reserve(items.size());
  for (const In& item : items) out.push_back(Out{item});
  return out;
}

}  // namespace

WriterResult write_path(std::string& out, const std::filesystem::path& path) {
  // The check comes before the first write, so a refused path adds nothing to the string. Invalid
  // bytes are reported, not replaced, because a replaced text would name a different path.
  if (!is_valid_utf8(path.native())) return std::unexpected(WriterError{"path contains invalid UTF-8 characters"});
  json::write_string(out, path.native());
  return {};
}

// "role" and "content" are unconditional, the other three depend on presence. A present but empty
// tool call list is written as an empty array.
WriterResult write_chat_message(std::string& out, const ChatMessage& message) {
  RecordFields fields(out);
  fields.field("role", message.role).field("content", message.content);
  field_if_present(fields, "name", message.name);
  if (message.tool_calls) fields.field("tool_calls", ToolCallsOut{*message.tool_calls});
  field_if_present(fields, "tool_call_id", message.tool_call_id);
  return fields.finish();
}

// "local_path" needs the adapter for its check and gives null when the model has no path. No
// member is left out, so listings share one set of keys.
WriterResult ModelInfo::write(std::string& out) const {
  return RecordFields(out)
      .field("name", listing.name)
      .field("task", listing.task)
      .field("architecture", listing.architecture)
      .field("default_quant", listing.default_quant)
      .field("embedding_dim", listing.embedding_dim)
      .field("is_local", listing.is_local)
      .field("runnable", listing.runnable)
      .field("local_path", OptionalPathField{listing.local_path})
      .field("size_bytes", listing.size_bytes)
      .field("hf_repo", listing.hf_repo)
      .finish();
}

// Moves the listings into payload items and puts them all on a single page, built as the last one.
// The order of the input is kept, and an empty input gives a page without items.
ModelInfoPage model_info_page(std::vector<ModelListing> listings) {
  std::vector<ModelInfo> items;
  items.reserve(listings.size());
  for (ModelListing& listing : listings) items.push_back(ModelInfo{std::move(listing)});
  return ModelInfoPage::last(std::move(items));
}

WriterResult ModelPulledPayload::write(std::string& out) const {
  return RecordFields(out).field("model", pulled.model).field("path", PathField{pulled.path}).finish();
}

WriterResult ModelCapabilityPayload::write(std::string& out) const {
  const ModelCapability& c = capability;
  RecordFields fields(out);
  // The chain is broken here because two optional members belong between "availability" and
  // "can_generate"; moving them to the end would change the member order.
  fields.field("provider", c.provider).field("model", c.model).field("availability", c.availability);
  field_if_present(fields, "pull_spec", c.pull_spec);
  field_if_present(fields, "size_bytes", c.size_bytes);
  return fields.field("can_generate", c.can_generate)
      .field("can_tokenize", c.can_tokenize)
      .field("can_embed", c.can_embed)
      .field("can_rank", c.can_rank)
      .field("requires_network", c.requires_network)
      .field("requires_api_key", c.requires_api_key)
      .field("provider_feature_enabled", c.provider_feature_enabled)
      .field("network_enabled", c.network_enabled)
      .field("embedding_dim", c.embedding_dim)
      .field("supports_tools", c.supports_tools)
      .field("supports_json_object", c.supports_json_object)
      .field("supports_json_schema", c.supports_json_schema)
      .field("supports_logprobs", c.supports_logprobs)
      .finish();
}

// The adapters and the vector made by views refer into response and are used up before this
// expression ends, so nothing is copied but references.
WriterResult GenerationPayload::write(std::string& out) const {
  return RecordFields(out)
      .field("model", response.model)
      .field("choices", views<ChoiceOut>(response.choices))
      .field("usage", UsageOut{response.usage})
      .finish();
}

WriterResult EmbeddingsPayload::write(std::string& out) const {
  return RecordFields(out)
      .field("model", response.model)
      .field("data", views<EmbeddingItemOut>(response.data))
      .field("dimension", response.dimension)
      .field("usage", UsageOut{response.usage})
      .finish();
}

// Items that failed are written beside those that were scored, and do not fail the payload;
// RankItemOut tells them apart by "status".
WriterResult RankingPayload::write(std::string& out) const {
  return RecordFields(out).field("items", views<RankItemOut>(items)).finish();
}

WriterResult UnloadResult::write(std::string& out) const {
  return RecordFields(out).field("unloaded", unloaded).finish();
}

WriterResult CacheStatusPayload::write(std::string& out) const {
  return RecordFields(out)
      .field("generation_models", status.generation_models)
      .field("embedding_models", status.embedding_models)
      .field("ranking_models", status.ranking_models)
      .finish();
}

WriterResult InferenceStatusPayload::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("local_execution", status.local_execution)
      .field("model_download", status.model_download)
      .field("providers", views<ProviderStatusOut>(status.providers))
      .field("models_dir", PathField{status.models_dir})
      .field("models_downloaded", status.models_downloaded)
      .field("models_catalogued", status.models_catalogued)
      .field("local_remedy", status.local_remedy);
  // "config_file" is null when there is no config file, so its key is present either way. The
  // adapter takes a plain reference, which is why the null case is written by hand.
  if (status.config_file) {
    fields.field("config_file", ConfigFileOut{*status.config_file});
  } else {
    fields.custom("config_file", [](std::string& o) { json::write_null(o); });
  }
  return fields.finish();
}

}  // namespace velmor::executor
