/*
 * Parses model specs, looks names up in a constant table of local models, and checks which of
 * their files exist on disk. A spec is first split into provider and model; a local name then goes
 * through resolve_catalog_model, which finds the table row, picks a quant and probes the file
 * under the given models directory. The listing functions walk the same table and share the probe,
 * but report a failed probe as a model that is not there, where resolving returns the error.
 * Pointers handed out refer to the constant tables, so they stay valid for the whole run.
 */
#include "inference/model_catalog.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/json/quote.h"
#include "core/text/utf8.h"

namespace velmor::inference {

namespace {

using namespace std::string_view_literals;

// Alternative names accepted by find_catalog_entry. None holds a colon, so "qwen3-8b:q6_k" splits
// cleanly into alias and quant.
constexpr std::array kMiniLmAliases = {"all-minilm"sv};
constexpr std::array kNomicAliases = {"nomic"sv, "nomic-embed-text"sv};
constexpr std::array kBgeAliases = {"bge"sv};
constexpr std::array kGemmaEmbedAliases = {"embedding-gemma"sv};
// An empty span, because std::array cannot deduce its element type from an empty list.
constexpr std::span<const std::string_view> kNoAliases{};
constexpr std::array kTinyLlamaAliases = {"tiny-llama"sv};
constexpr std::array kQwen17Aliases = {"qwen3-1.7b"sv};
constexpr std::array kGemma3Aliases = {"gemma3-1b"sv, "gemma-3-1b"sv};
constexpr std::array kPhiAliases = {"phi-3.5"sv, "phi3.5-mini"sv};
constexpr std::array kLlamaAliases = {"llama3.1-8b"sv, "llama-3.1-8b"sv};
constexpr std::array kQwen8Aliases = {"qwen3-8b"sv};

// Each row gives the label, the file name joined as is to the models directory, and a size in
// bytes. The size is a rounded figure for display: 45000000 prints as "45 MB". Row order matters
// where a model has several quants, because present_model_listing reports the first one found on
// disk.
constexpr QuantEntry kMiniLmQuants[] = {{"f16", "all-MiniLM-L6-v2.F16.gguf", 45000000}};
constexpr QuantEntry kNomicQuants[] = {{"q8_0", "nomic-embed-text-v1.5.Q8_0.gguf", 260000000}};
constexpr QuantEntry kBgeQuants[] = {{"q8_0", "bge-m3-Q8_0.gguf", 1200000000}};
constexpr QuantEntry kGemmaEmbedQuants[] = {{"q8_0", "embedding-gemma-300M-Q8_0.gguf", 320000000}};
constexpr QuantEntry kGpt2Quants[] = {{"q4_k_m", "gpt2.Q4_K_M.gguf", 113000000},
                                      {"q8_0", "gpt2.Q8_0.gguf", 178000000}};
constexpr QuantEntry kTinyLlamaQuants[] = {{"q4_k_m", "tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf", 670000000},
                                           {"q8_0", "tinyllama-1.1b-chat-v1.0.Q8_0.gguf", 1100000000}};
constexpr QuantEntry kQwen17Quants[] = {{"q8_0", "Qwen3-1.7B-Q8_0.gguf", 2000000000}};
constexpr QuantEntry kGemma3Quants[] = {{"q4_k_m", "gemma-3-1b-it-Q4_K_M.gguf", 780000000},
                                        {"q8_0", "gemma-3-1b-it-Q8_0.gguf", 1400000000}};
constexpr QuantEntry kPhiQuants[] = {{"q4_k_m", "Phi-3.5-mini-instruct-Q4_K_M.gguf", 2400000000},
                                     {"q8_0", "Phi-3.5-mini-instruct-Q8_0.gguf", 4100000000}};
constexpr QuantEntry kLlamaQuants[] = {{"q4_k_m", "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", 4600000000},
                                       {"q5_k_m", "Meta-Llama-3.1-8B-Instruct-Q5_K_M.gguf", 5300000000},
                                       {"q6_k", "Meta-Llama-3.1-8B-Instruct-Q6_K.gguf", 6100000000},
                                       {"q8_0", "Meta-Llama-3.1-8B-Instruct-Q8_0.gguf", 8100000000}};
constexpr QuantEntry kQwen8Quants[] = {{"q4_k_m", "Qwen3-8B-Q4_K_M.gguf", 4700000000},
                                       {"q5_k_m", "Qwen3-8B-Q5_K_M.gguf", 5400000000},
                                       {"q6_k", "Qwen3-8B-Q6_K.gguf", 6200000000},
                                       {"q8_0", "Qwen3-8B-Q8_0.gguf", 8200000000}};

// Lookups return the first row that matches, and listings keep this order. The default quant must
// be one of the row's own labels, or a bare name would resolve to QuantMissing; it need not come
// first, as gpt2 shows with q8_0. A name may hold at most one colon, since resolve_catalog_model
// joins no more than two parts to form a name. The embedding dimension is 0 for the generating
// models.
constexpr ModelCatalogEntry kCatalog[] = {
    {"miniLM", kMiniLmAliases, "velmorlab-org/all-MiniLM-L6-v2-GGUF", "f16", kMiniLmQuants, "bert", 384, Task::Embed},
    {"nomic-embed", kNomicAliases, "velmorlab-org/nomic-embed-text-v1.5-GGUF", "q8_0", kNomicQuants, "nomic-bert",
     768, Task::Embed},
    {"bge-m3", kBgeAliases, "velmorlab-org/BGE-M3-GGUF", "q8_0", kBgeQuants, "xlm-roberta", 1024, Task::Embed},
    {"gemma-embed", kGemmaEmbedAliases, "velmorlab-org/embedding-gemma-300M-GGUF", "q8_0", kGemmaEmbedQuants,
     "gemma3", 768, Task::Embed},
    {"gpt2", kNoAliases, "velmorlab-org/gpt2-GGUF", "q8_0", kGpt2Quants, "gpt2", 0, Task::Generate},
    {"tinyllama", kTinyLlamaAliases, "velmorlab-org/TinyLlama-1.1B-Chat-v1.0-GGUF", "q4_k_m", kTinyLlamaQuants,
     "llama", 0, Task::Generate},
    {"qwen3:1.7b", kQwen17Aliases, "velmorlab-org/Qwen3-1.7B-GGUF", "q8_0", kQwen17Quants, "qwen3", 0,
     Task::Generate},
    {"gemma3:1b", kGemma3Aliases, "velmorlab-org/gemma-3-1b-it-GGUF", "q4_k_m", kGemma3Quants, "gemma3", 0,
     Task::Generate},
    {"phi3.5", kPhiAliases, "velmorlab-org/Phi-3.5-mini-instruct-GGUF", "q4_k_m", kPhiQuants, "phi3", 0,
     Task::Generate},
    {"llama3.1:8b", kLlamaAliases, "velmorlab-org/Meta-Llama-3.1-8B-Instruct-GGUF", "q4_k_m", kLlamaQuants, "llama",
     0, Task::Generate},
    {"qwen3:8b", kQwen8Aliases, "velmorlab-org/Qwen3-8B-GGUF", "q4_k_m", kQwen8Quants, "qwen3", 0, Task::Generate},
};

// Has no trailing slash; model_hub_url adds the separator.
constexpr std::string_view kModelHub = "https://huggingface.co";

// Catalog names and aliases are ASCII, and no non-ASCII character lower-cases
// to an ASCII letter they contain, so ASCII lower-casing finds exactly the
// rows full Unicode lower-casing would.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Both sides are lowered, so neither argument has to be lower case already.
bool equals_ascii_ci(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

// Gives at least one part, and keeps empty ones: "" yields one empty part and "qwen3:8b:" yields
// "qwen3", "8b" and "". The callers' empty-quant handling depends on that last part. The views
// point into name, which must outlive them.
std::vector<std::string_view> split_colons(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = name.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(name.substr(start));
      return parts;
    }
    parts.push_back(name.substr(start, colon - start));
    start = colon + 1;
  }
}

// Puts back the colon that split_colons removed, so "qwen3" and "8b" can be looked up as
// "qwen3:8b".
std::string joined(std::string_view a, std::string_view b) {
  std::string out(a);
  out += ':';
  out += b;
  return out;
}

// Null when the model has no such quant. The result points into the constant tables.
const QuantEntry* find_quant(const ModelCatalogEntry& entry, std::string_view label) {
  for (const QuantEntry& q : entry.quants) {
    if (equals_ascii_ci(q.quant, label)) return &q;
  }
  return nullptr;
}

// Folds an I/O error into "not present", so one unreadable path cannot make a whole listing fail.
bool probe_present(const std::filesystem::path& path) {
  auto facts = probe_model_file(path);
  return facts && is_present(*facts);
}

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

InferenceResult<ProviderKind> parse_provider_kind(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  const std::string lowered = lower_ascii(trimmed);
  if (lowered == "anthropic") return ProviderKind::Anthropic;
  if (lowered == "openai") return ProviderKind::OpenAI;
  if (lowered == "google") return ProviderKind::Google;
  if (lowered == "local") return ProviderKind::Local;
  // The message quotes the trimmed text in its original case, not the lowered copy.
  return std::unexpected(InferenceError::invalid_input("unknown provider: " + json::quote_for_message(trimmed) +
                                                       " (expected: local, anthropic, openai, google)"));
}

InferenceResult<ModelSpec> parse_model_spec(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected(InferenceError::invalid_input("model spec is empty"));
  const std::size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    // A prefix that is no provider is not an error here; its failure is dropped and the whole text
    // becomes a local name. So "qwen3:8b" stays in one piece, while "local:qwen3:8b" gives the
    // local model "qwen3:8b", because only the first colon is a separator.
    if (auto provider = parse_provider_kind(trimmed.substr(0, colon))) {
      const std::string_view model = trim_unicode_space(trimmed.substr(colon + 1));
      if (model.empty()) {
        return std::unexpected(
            InferenceError::invalid_input("model name is empty in spec " + json::quote_for_message(trimmed)));
      }
      return ModelSpec{*provider, std::string(model)};
    }
  }
  return ModelSpec{ProviderKind::Local, std::string(trimmed)};
}

std::span<const ModelCatalogEntry> model_catalog() { return kCatalog; }

std::string model_hub_url(const ModelCatalogEntry& entry) {
  std::string out(kModelHub);
  out += '/';
  out += entry.hf_repo;
  return out;
}

// Does not trim or split; the caller passes a bare name. The table side is lowered too, because
// "miniLM" has capitals of its own.
const ModelCatalogEntry* find_catalog_entry(std::string_view name) {
  const std::string wanted = lower_ascii(name);
  for (const ModelCatalogEntry& entry : kCatalog) {
    if (lower_ascii(entry.name) == wanted) return &entry;
    for (std::string_view alias : entry.aliases) {
      if (lower_ascii(alias) == wanted) return &entry;
    }
  }
  return nullptr;
}

InferenceResult<std::optional<FileFacts>> probe_model_file(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since building the message below may change errno.
    const int err = errno;
    // ENOTDIR means that a parent in the path is a plain file, so the target cannot exist either.
    // Both cases return a successful result holding an empty optional, which callers must keep
    // apart from a failed result.
    if (err == ENOENT || err == ENOTDIR) return std::optional<FileFacts>{};
    return std::unexpected(
        InferenceError::io("cannot read " + lossy_utf8(path.native()) + ": " + os_error_text(err)));
  }
  return std::optional<FileFacts>{FileFacts{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)}};
}

bool is_present(const std::optional<FileFacts>& facts) { return facts && facts->is_regular && facts->length > 0; }

// Splits the name at its colons and decides from the number of parts which of them belong to the
// model name and which is the quant. An unknown name or quant is a successful result told apart by
// kind; only a failed probe gives an error.
InferenceResult<CatalogMatch> resolve_catalog_model(const std::filesystem::path& models_dir, std::string_view name) {
  const std::vector<std::string_view> parts = split_colons(name);
  const ModelCatalogEntry* entry = nullptr;
  std::optional<std::string_view> quant;
  switch (parts.size()) {
    case 1: entry = find_catalog_entry(parts[0]); break;
    case 2:
      if (parts[1].empty()) {
        entry = find_catalog_entry(parts[0]);
      } else if ((entry = find_catalog_entry(joined(parts[0], parts[1]))) == nullptr) {
        entry = find_catalog_entry(parts[0]);
        quant = parts[1];
      }
      break;
    case 3:
      // "qwen3:8b:q6_k" gives the row "qwen3:8b" and quant q6_k. With an empty last part,
      // "qwen3:8b:" falls back to the default quant, and "gpt2:q8_0:" is read again as gpt2 with
      // quant q8_0.
      entry = find_catalog_entry(joined(parts[0], parts[1]));
      if (!parts[2].empty()) {
        quant = parts[2];
      } else if (entry == nullptr) {
        entry = find_catalog_entry(parts[0]);
        quant = parts[1];
      }
      break;
    // Four or more parts fit no catalog name, so the entry stays null and the match stays Missing.
    default: break;
  }
  CatalogMatch match;
  if (entry == nullptr) return match;
  match.entry = entry;
  match.quant = find_quant(*entry, quant.value_or(entry->default_quant));
  if (match.quant == nullptr) {
    // The entry is kept, so that require_ready can list the quants that do exist. The path stays
    // empty and nothing is probed.
    match.kind = CatalogMatch::Kind::QuantMissing;
    return match;
  }
  match.kind = CatalogMatch::Kind::Found;
  match.path = models_dir / match.quant->file;
  auto facts = probe_model_file(match.path);
  if (!facts) return std::unexpected(std::move(facts.error()));
  match.present = is_present(*facts);
  return match;
}

ModelListing model_listing(const std::filesystem::path& models_dir, const ModelCatalogEntry& entry,
                           std::string_view quant) {
  const QuantEntry* chosen = find_quant(entry, quant);
  // An unknown label falls back to the first row instead of failing, which requires every entry to
  // have at least one quant.
  if (chosen == nullptr) chosen = &entry.quants.front();
  const std::filesystem::path path = models_dir / chosen->file;
  ModelListing listing;
  listing.name = entry.name;
  listing.task = entry.task;
  listing.architecture = entry.architecture;
  listing.default_quant = entry.default_quant;
  listing.embedding_dim = entry.embedding_dim;
  listing.is_local = probe_present(path);
  listing.runnable = false;
  if (listing.is_local) listing.local_path = path;
  // The table's figure, not the length of the file on disk.
  listing.size_bytes = chosen->size_bytes;
  listing.hf_repo = entry.hf_repo;
  return listing;
}

std::optional<ModelListing> present_model_listing(const std::filesystem::path& models_dir,
                                                  const ModelCatalogEntry& entry) {
  for (const QuantEntry& q : entry.quants) {
    // Passing the label of the file just found makes model_listing describe that quant, which may
    // differ from the default.
    if (probe_present(models_dir / q.file)) return model_listing(models_dir, entry, q.quant);
  }
  return std::nullopt;
}

std::vector<ModelListing> list_catalog_models(const std::filesystem::path& models_dir) {
  std::vector<ModelListing> out;
  out.reserve(std::size(kCatalog));
  // Looks at the default quant only. If just the q8_0 file of tinyllama is on disk, its row here
  // is not local, yet list_present_models does report the model.
  for (const ModelCatalogEntry& entry : kCatalog) out.push_back(model_listing(models_dir, entry, entry.default_quant));
  return out;
}

std::vector<ModelListing> list_present_models(const std::filesystem::path& models_dir) {
  std::vector<ModelListing> out;
  for (const ModelCatalogEntry& entry : kCatalog) {
    if (auto listing = present_model_listing(models_dir, entry)) out.push_back(std::move(*listing));
  }
  return out;
}

std::filesystem::path default_models_dir() {
  // A value that is not UTF-8 is passed over as if the variable were unset.
  if (const char* dir = std::getenv("VELMOR_MODELS_DIR"); dir != nullptr && is_valid_utf8(dir)) {
    return std::filesystem::path(dir);
  }
  const char* home = std::getenv("HOME");
  // Consulted only when HOME is unset.
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home != nullptr) return std::filesystem::path(home) / ".velmor" / "models";
  return std::filesystem::path(".velmor") / "models";
}

std::string format_size(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  struct Unit {
    std::string_view name;
    double divisor;
  };
  constexpr Unit kUnits[] = {{"GB", 1e9}, {"MB", 1e6}, {"kB", 1e3}};
  for (const Unit& unit : kUnits) {
    // Rounding to one decimal comes before the comparison, so a value just short of a unit moves
    // up to it: 950 bytes is 0.95 kB, rounds to 1.0 and prints "1 kB", while 949 rounds to 0.9 and
    // falls through to "949 B". The units must run from largest to smallest for the first match to
    // be the right one.
    const double v = std::round(b / unit.divisor * 10.0) / 10.0;
    if (v >= 1.0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f", v);
      std::string text(buf);
      // Drops a zero decimal: "45.0" becomes "45", but "4.6" stays.
      if (text.ends_with(".0")) text.resize(text.size() - 2);
      text += ' ';
      text += unit.name;
      return text;
    }
  }
  return std::to_string(bytes) + " B";
}

}  // namespace velmor::inference
