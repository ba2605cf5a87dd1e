// Model specifications, catalog lookup and resolution, size texts.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "inference/model_catalog.h"
#include "inference/model_resolution.h"
#include "inference/provider/google.h"

namespace velmor::inference {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("velmor-inference-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, std::string_view bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(ModelSpec, ParsesProviderPrefixesAndLocalNames) {
  struct Case {
    std::string_view text;
    ProviderKind provider;
    std::string_view model;
  };
  const Case cases[] = {
      {" OpenAI : text-embedding-3-small ", ProviderKind::OpenAI, "text-embedding-3-small"},
      {"qwen3:8b", ProviderKind::Local, "qwen3:8b"},
      {"Qwen3:8B", ProviderKind::Local, "Qwen3:8B"},
      {"local:miniLM", ProviderKind::Local, "miniLM"},
      {"local:qwen3:8b", ProviderKind::Local, "qwen3:8b"},
      {":", ProviderKind::Local, ":"},
      {"google:models/gemini:x", ProviderKind::Google, "models/gemini:x"},
      {"\xE2\x80\x83" "anthropic:claude\xC2\xA0", ProviderKind::Anthropic, "claude"},
  };
  for (const Case& c : cases) {
    auto spec = parse_model_spec(c.text);
    ASSERT_TRUE(spec) << c.text;
    EXPECT_EQ(spec->provider, c.provider) << c.text;
    EXPECT_EQ(spec->model, c.model) << c.text;
  }
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"   ", "model spec is empty"},
      {"openai:", "model name is empty in spec \"openai:\""},
      {"google:   ", "model name is empty in spec \"google:\""},
  };
  for (const auto& [text, message] : refused) {
    auto spec = parse_model_spec(text);
    ASSERT_FALSE(spec) << text;
    EXPECT_EQ(spec.error().raw_message(), message);
    EXPECT_EQ(spec.error().code(), "inference.invalid_request");
  }
  EXPECT_EQ(parse_provider_kind("nope").error().raw_message(),
            "unknown provider: \"nope\" (expected: local, anthropic, openai, google)");
  EXPECT_EQ(provider_metadata(" Google ")->name, "google");
  EXPECT_EQ(provider_metadata("local"), nullptr);
}

TEST(ModelCatalog, FindsRowsByNameAliasAndQuant) {
  EXPECT_EQ(find_catalog_entry("ALL-MiniLM")->name, "miniLM");
  EXPECT_EQ(find_catalog_entry("bge")->name, "bge-m3");
  EXPECT_EQ(find_catalog_entry("qwen3"), nullptr);

  TempDir dir;
  struct Case {
    std::string_view name;
    CatalogMatch::Kind kind;
    std::string_view entry;
    std::string_view quant;
  };
  using K = CatalogMatch::Kind;
  const Case cases[] = {
      {"tinyllama:Q8_0", K::Found, "tinyllama", "q8_0"},
      {"qwen3:8b", K::Found, "qwen3:8b", "q4_k_m"},
      {"qwen3:8b:q6_k", K::Found, "qwen3:8b", "q6_k"},
      {"qwen3:8b:", K::Found, "qwen3:8b", "q4_k_m"},
      {"gpt2:", K::Found, "gpt2", "q8_0"},
      {"gpt2:f16", K::QuantMissing, "gpt2", ""},
      {"qwen3:1.7b:q4_k_m", K::QuantMissing, "qwen3:1.7b", ""},
      {"tinyllama:q8_0:", K::Found, "tinyllama", "q8_0"},
      {"gpt2:q8_0:x", K::Missing, "", ""},
      {"qwen3", K::Missing, "", ""},
      {"a:b:c:d", K::Missing, "", ""},
  };
  for (const Case& c : cases) {
    auto match = resolve_catalog_model(dir.path(), c.name);
    ASSERT_TRUE(match) << c.name;
    EXPECT_EQ(match->kind, c.kind) << c.name;
    if (c.kind != K::Missing) {
      EXPECT_EQ(match->entry->name, c.entry) << c.name;
    }
    if (c.kind == K::Found) {
      EXPECT_EQ(match->quant->quant, c.quant) << c.name;
      EXPECT_FALSE(match->present);
    }
  }
}

TEST(ModelCatalog, PresenceNeedsANonEmptyRegularFile) {
  TempDir dir;
  dir.write("gpt2.Q4_K_M.gguf", "x");
  dir.write("gpt2.Q8_0.gguf", "");
  fs::create_directory(dir.path() / "tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf");
  const auto listed = list_catalog_models(dir.path());
  ASSERT_EQ(listed.size(), 11u);
  EXPECT_EQ(listed[4].name, "gpt2");
  EXPECT_FALSE(listed[4].is_local);
  EXPECT_EQ(listed[4].size_bytes, 178000000u);
  const auto present = list_present_models(dir.path());
  ASSERT_EQ(present.size(), 1u);
  EXPECT_EQ(present[0].default_quant, "q8_0");
  EXPECT_EQ(present[0].size_bytes, 113000000u);
  EXPECT_EQ(present[0].local_path, dir.path() / "gpt2.Q4_K_M.gguf");
  EXPECT_TRUE(list_present_models(dir.path() / "missing").empty());
}

TEST(ModelResolution, AvailabilityByProviderTaskAndFile) {
  TempDir dir;
  dir.write("all-MiniLM-L6-v2.F16.gguf", "x");
  const auto with_key = [](ProviderKind) { return true; };
  const auto without_key = [](ProviderKind) { return false; };
  using A = AvailabilityKind;
  struct Case {
    std::string spec;
    std::optional<RequestedTask> task;
    bool network;
    bool key;
    A availability;
  };
  const std::string file = (dir.path() / "all-MiniLM-L6-v2.F16.gguf").string();
  const Case cases[] = {
      {"openai:m", std::nullopt, false, false, A::Ready},
      {"openai:m", RequestedTask::run(Task::Generate), false, true, A::NetworkDisabled},
      {"openai:m", RequestedTask::run(Task::Generate), true, false, A::KeyMissing},
      {"openai:m", RequestedTask::run(Task::Embed), true, true, A::Ready},
      {"anthropic:m", RequestedTask::run(Task::Embed), true, true, A::TaskNotSupported},
      {"google:m", RequestedTask::tokenizing(), true, true, A::TaskNotSupported},
      {"google:m", RequestedTask::run(Task::Rank), true, true, A::TaskNotSupported},
      {"model.GGUF", std::nullopt, true, true, A::NotInCatalog},
      {"./m.gguf", std::nullopt, true, true, A::PathMissing},
      {dir.path().string() + "/", std::nullopt, true, true, A::PathMissing},
      {file, std::nullopt, true, true, A::Ready},
      {file, RequestedTask::run(Task::Embed), true, true, A::LocalExecutionNotBuilt},
      {"miniLM", std::nullopt, true, true, A::Ready},
      {"gpt2", std::nullopt, true, true, A::NotDownloaded},
      {"gpt2", RequestedTask::run(Task::Generate), true, true, A::LocalExecutionNotBuilt},
      {"gpt2", RequestedTask::run(Task::Embed), true, true, A::TaskNotSupported},
      {"gpt2", RequestedTask::tokenizing(), true, true, A::LocalExecutionNotBuilt},
      {"gpt2:f16", std::nullopt, true, true, A::NotInCatalog},
  };
  for (const Case& c : cases) {
    auto r = resolve_model_spec(dir.path(), c.network, c.key ? KeyCheck(with_key) : KeyCheck(without_key), c.spec,
                                c.task);
    ASSERT_TRUE(r) << c.spec;
    EXPECT_EQ(r->availability.kind, c.availability) << c.spec;
  }
}

TEST(ModelResolution, RefusalTextsAndPullSpecs) {
  TempDir dir;
  const KeyCheck none = [](ProviderKind) { return false; };
  const auto refusal = [&](std::string_view spec, std::optional<RequestedTask> task) {
    auto r = resolve_model_spec(dir.path(), true, none, spec, task);
    EXPECT_TRUE(r) << spec;
    auto ready = require_ready(*r);
    EXPECT_FALSE(ready) << spec;
    return ready.error();
  };
  EXPECT_EQ(refusal("anthropic:m", RequestedTask::run(Task::Embed)).raw_message(),
            "`anthropic:m` is served by anthropic, which cannot embed.");
  EXPECT_EQ(refusal("gpt2", RequestedTask::run(Task::Embed)).raw_message(),
            "`gpt2`'s task is `generate`; it cannot embed. Run `velmor inference models list` to see each model's "
            "task.");
  EXPECT_EQ(refusal("gpt2:f16", std::nullopt).raw_message(),
            "Unknown quant in `gpt2:f16`: `gpt2` is available as q4_k_m, q8_0. Run `velmor inference models list` "
            "to see every model and quant.");
  const auto missing = refusal("tinyllama:q8_0", std::nullopt);
  EXPECT_EQ(missing.code(), "inference.missing_model");
  EXPECT_EQ(missing.details()->pull_spec, "tinyllama:q8_0");
  EXPECT_EQ(missing.details()->size_bytes, 1100000000u);
  EXPECT_EQ(missing.raw_message(),
            "Model `tinyllama:q8_0` is not downloaded.\n\nTo download it (1.1 GB, requires internet):\n  velmor "
            "inference models pull tinyllama:q8_0\n\nOr place the GGUF file at:\n  " +
                (dir.path() / "tinyllama-1.1b-chat-v1.0.Q8_0.gguf").string() +
                "\n\nExpected file: tinyllama-1.1b-chat-v1.0.Q8_0.gguf\nSource: "
                "https://huggingface.co/velmorlab-org/TinyLlama-1.1B-Chat-v1.0-GGUF");
  EXPECT_EQ(refusal("tinyllama", std::nullopt).details()->pull_spec, "tinyllama");
  const auto key = refusal("openai:m", RequestedTask::run(Task::Generate));
  EXPECT_EQ(key.code(), "inference.missing_api_key");
  EXPECT_EQ(key.details()->config_key, "openai.api_key");
}

TEST(FormatSize, DecimalUnitsWithOneDecimal) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 B"},          {949, "949 B"},          {950, "1 kB"},           {1050, "1.1 kB"},
      {949999, "950 kB"},  {950000, "1 MB"},        {45000000, "45 MB"},     {1100000000, "1.1 GB"},
      {4600000000, "4.6 GB"}, {10000000000000, "10000 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(GoogleUrl, ModelNameIsOnePercentEncodedSegment) {
  EXPECT_EQ(google_method_url("http://h", "a/../b?c#d", "generateContent"),
            "http://h/v1beta/models/a%2F..%2Fb%3Fc%23d:generateContent");
  EXPECT_EQ(google_method_url("http://h", "models/gemini-1.5_x~", "embedContent"),
            "http://h/v1beta/models/gemini-1.5_x~:embedContent");
  EXPECT_EQ(google_method_url("http://h/", "models/models/x", "m"), "http://h//v1beta/models/models%2Fx:m");
  EXPECT_EQ(google_method_url("http://h", "mod", "m"), "http://h/v1beta/models/mod:m");
  // The base URL is taken as given: one that already names the API version gets it again.
  EXPECT_EQ(google_method_url("http://h/v1beta", "mod", "m"), "http://h/v1beta/v1beta/models/mod:m");
}

}  // namespace
}  // namespace velmor::inference
