/*
 * Turns a model spec into a resolution that says where the model lives and whether it can be used,
 * then turns that verdict into an error or a download plan. resolve_model_spec takes one of three
 * branches: cloud provider, file path or catalog name. Its result goes to require_ready, which
 * succeeds for a ready model and otherwise words an error, or to plan_model_pull, which chooses
 * between present, fetch and refusal. A model that cannot be used is still a successful
 * resolution, so callers must look at its availability. No state is kept between calls.
 */
#include "inference/model_resolution.h"

#include <sys/stat.h>

#include <cctype>

#include "core/panic.h"

namespace velmor::inference {

// require_ready puts this after a colon and adds a sentence about "those" options behind it, so it
// starts in lower case, ends with a full stop and has to name the choices.
const std::string_view kLocalRemedy =
    "this build runs cloud models only, and a bare model name means a local model. Either name a cloud model "
    "instead \xE2\x80\x94 `openai:<model>`, `google:<model>` or `anthropic:<model>` \xE2\x80\x94 or run `velmor "
    "inference install-local` to add local execution.";

namespace {

// Decides between file and catalog name. The ".gguf" ending is matched with case, and either kind
// of slash is enough, whether or not the file exists.
bool looks_like_path(std::string_view name) {
  if (name.size() >= 5 && name.ends_with(".gguf")) return true;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return true;
  struct stat st{};
  // A bare name that exists relative to the working directory counts as a path too, and so takes
  // precedence over a catalog entry of the same name.
  return ::stat(std::string(name).c_str(), &st) == 0;
}

Availability verdict(AvailabilityKind kind) {
  Availability a;
  a.kind = kind;
  return a;
}

Availability task_not_supported(RequestedTask task) {
  Availability a = verdict(AvailabilityKind::TaskNotSupported);
  a.requested = task;
  return a;
}

// Checks run from the most lasting obstacle to the easiest to remove: task, network, key. Only the
// first one is reported, and has_key is not called when the network is off. The provider must not
// be Local, as the metadata is used below without a null test.
Availability cloud_availability(ProviderKind provider, bool allow_network, const KeyCheck& has_key,
                                std::optional<RequestedTask> task) {
  // With no task the question is only what the spec names, so neither network nor key is looked
  // at.
  if (!task) return verdict(AvailabilityKind::Ready);
  if (task->tokenize || task->task == Task::Rank) return task_not_supported(*task);
  if (task->task == Task::Embed && provider == ProviderKind::Anthropic) return task_not_supported(*task);
  if (!allow_network) return verdict(AvailabilityKind::NetworkDisabled);
  if (!has_key(provider)) {
    const ProviderMetadata* meta = provider_metadata(provider);
    Availability a = verdict(AvailabilityKind::KeyMissing);
    a.env_var = meta->api_key_env;
    a.config_key = std::string(provider_name(provider)) + ".api_key";
    return a;
  }
  return verdict(AvailabilityKind::Ready);
}

// For gpt2 this gives "q4_k_m, q8_0", in table order.
std::string joined_quants(const ModelCatalogEntry& entry) {
  std::string out;
  for (const QuantEntry& q : entry.quants) {
    if (!out.empty()) out += ", ";
    out += q.quant;
  }
  return out;
}

}  // namespace

// With a task, the verdict tells whether that task can run; without one, whether the model is
// there. A local model is therefore never Ready when a task is given.
InferenceResult<ModelResolution> resolve_model_spec(const std::filesystem::path& models_dir, bool allow_network,
                                                    const KeyCheck& has_key, std::string_view spec,
                                                    std::optional<RequestedTask> task) {
  auto parsed = parse_model_spec(spec);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  ModelResolution r;
  // Keeps the provider prefix, which name lacks: for "openai:gpt-4o-mini" requested is the whole
  // text and name is "gpt-4o-mini". Messages use one or the other.
  r.requested = std::string(trim_unicode_space(spec));
  r.name = parsed->model;
  r.provider = parsed->provider;
  if (r.provider != ProviderKind::Local) {
    r.source.kind = ModelSource::Kind::Cloud;
    r.availability = cloud_availability(r.provider, allow_network, has_key, task);
    return r;
  }
  // Must come before the catalog lookup, which would split a path at its colons and report it as
  // unknown.
  if (looks_like_path(r.name)) {
    r.source.kind = ModelSource::Kind::File;
    r.source.path = std::filesystem::path(r.name);
    auto facts = probe_model_file(r.source.path);
    if (!facts) return std::unexpected(std::move(facts.error()));
    // A directory or other special file is treated like a missing one.
    if (!*facts || !(*facts)->is_regular) {
      r.availability = verdict(AvailabilityKind::PathMissing);
    } else {
      r.availability = verdict(task ? AvailabilityKind::LocalExecutionNotBuilt : AvailabilityKind::Ready);
    }
    return r;
  }
  auto match = resolve_catalog_model(models_dir, r.name);
  if (!match) return std::unexpected(std::move(match.error()));
  if (match->kind != CatalogMatch::Kind::Found) {
    r.source.kind = ModelSource::Kind::Uncatalogued;
    // Null for an unknown name, set for a known model with an unknown quant. require_ready chooses
    // its message by this.
    r.source.entry = match->entry;
    r.availability = verdict(AvailabilityKind::NotInCatalog);
    return r;
  }
  r.source.kind = ModelSource::Kind::Catalog;
  r.source.path = match->path;
  r.source.entry = match->entry;
  r.source.quant = match->quant;
  // A requested task is judged before the file's presence, so a model that is not on disk still
  // gets LocalExecutionNotBuilt or TaskNotSupported, and NotDownloaded arises only without a task.
  if (task) {
    if (task->tokenize || task->task == match->entry->task) {
      r.availability = verdict(AvailabilityKind::LocalExecutionNotBuilt);
    } else {
      r.availability = task_not_supported(*task);
    }
  } else if (match->present) {
    r.availability = verdict(AvailabilityKind::Ready);
  } else {
    Availability a = verdict(AvailabilityKind::NotDownloaded);
    a.size_bytes = match->quant->size_bytes;
    // The catalog name replaces whatever alias the user typed.
    a.pull_spec = std::string(match->entry->name);
    const std::string_view label = match->quant->quant;
    const std::string_view default_quant = match->entry->default_quant;
    // Equal lengths are required first, so that indexing default_quant by label's positions stays
    // in range. The loop stops at the first difference.
    bool is_default = label.size() == default_quant.size();
    for (std::size_t i = 0; is_default && i < label.size(); ++i) {
      // The cast matters because tolower is undefined for negative char values.
      is_default = std::tolower(static_cast<unsigned char>(label[i])) ==
                   std::tolower(static_cast<unsigned char>(default_quant[i]));
    }
    // The quant is named only when it differs from the default: "tinyllama:q8_0" keeps its suffix,
    // while "tinyllama:q4_k_m" becomes plain "tinyllama". Either form resolves back to the same
    // file.
    if (!is_default) {
      a.pull_spec += ':';
      a.pull_spec += label;
    }
    r.availability = std::move(a);
  }
  return r;
}

// Copies the download and key fields only for the kind they belong to, leaving them at their
// defaults otherwise.
AvailabilityDetails availability_details(const ModelResolution& resolution) {
  AvailabilityDetails d;
  d.model = resolution.name;
  d.provider = resolution.provider;
  d.availability = resolution.availability.kind;
  if (resolution.availability.kind == AvailabilityKind::NotDownloaded) {
    d.pull_spec = resolution.availability.pull_spec;
    d.size_bytes = resolution.availability.size_bytes;
  }
  if (resolution.availability.kind == AvailabilityKind::KeyMissing) {
    d.key_env_var = std::string(resolution.availability.env_var);
    d.config_key = resolution.availability.config_key;
  }
  return d;
}

std::string key_missing_message(ProviderKind provider, std::string_view env_var) {
  const std::string_view name = provider_name(provider);
  std::string out(env_var);
  out += " is not set: the ";
  out += name;
  out += " API key is missing.";
  // Looked up by name here; without metadata the message ends after its first sentence.
  if (const ProviderMetadata* meta = provider_metadata(name)) {
    out += " Get a key at ";
    out += meta->key_page;
    out += ", then set it with `velmor config set ";
    out += meta->name;
    out += ".api_key <KEY>` or by exporting ";
    out += env_var;
    out += '.';
  }
  return out;
}

std::expected<void, InferenceError> require_ready(const ModelResolution& r) {
  // Built before the switch because every error carries it. The lambdas capture it by reference
  // and move it out, so at most one of them may run per call, and no message may read from it; the
  // texts use r and a instead.
  AvailabilityDetails details = availability_details(r);
  const Availability& a = r.availability;
  const auto unknown = [&](std::string message) {
    return std::unexpected(
        InferenceError::registry_failure(RegistryErrorKind::UnknownModel, std::move(details), std::move(message)));
  };
  const auto unsupported = [&](std::string message) {
    return std::unexpected(
        InferenceError::unsupported(UnsupportedKind::Operation, std::move(details), std::move(message)));
  };
  switch (a.kind) {
    case AvailabilityKind::Ready: return {};
    case AvailabilityKind::NotInCatalog:
      // An entry without a match means the model is known and only the quant is wrong, so the
      // message lists the valid ones.
      if (r.source.entry != nullptr) {
        return unknown("Unknown quant in `" + r.name + "`: `" + std::string(r.source.entry->name) +
                       "` is available as " + joined_quants(*r.source.entry) +
                       ". Run `velmor inference models list` to see every model and quant.");
      }
      return unknown("Unknown model `" + r.name +
                     "`. Run `velmor inference models list` to see the catalog, or pass the path of a GGUF file.");
    case AvailabilityKind::PathMissing:
      return unknown("No model file at `" + r.name +
                     "`. Pass the path of a GGUF file, or a catalog name from `velmor inference models list`.");
    case AvailabilityKind::TaskNotSupported: {
      const std::string_view wanted = a.requested ? a.requested->text() : "generate";
      // A catalog model is refused by its own task, anything else by its provider.
      if (r.source.kind == ModelSource::Kind::Catalog && r.source.entry != nullptr) {
        return unsupported("`" + r.requested + "`'s task is `" + std::string(task_name(r.source.entry->task)) +
                           "`; it cannot " + std::string(wanted) +
                           ". Run `velmor inference models list` to see each model's task.");
      }
      return unsupported("`" + r.requested + "` is served by " + std::string(provider_name(r.provider)) +
                         ", which cannot " + std::string(wanted) + ".");
    }
    case AvailabilityKind::LocalExecutionNotBuilt:
      return unsupported("`" + r.requested + "` is a local model, and this build has no local model execution: " +
                         std::string(kLocalRemedy) + " `velmor inference status` shows which of those are ready.");
    case AvailabilityKind::ProviderNotBuilt:
      return std::unexpected(InferenceError::unsupported(
          UnsupportedKind::Provider, std::move(details),
          "the " + std::string(provider_name(r.provider)) + " provider is not built into this binary"));
    case AvailabilityKind::NetworkDisabled:
      return unsupported("`" + r.requested + "` is a cloud model, and network access is disabled for this runtime");
    case AvailabilityKind::KeyMissing:
      return std::unexpected(InferenceError::provider_failure(ProviderErrorKind::MissingApiKey, std::move(details),
                                                              key_missing_message(r.provider, a.env_var)));
    case AvailabilityKind::NotDownloaded: {
      // The message below dereferences entry and quant. resolve_model_spec sets this kind only in
      // its catalog branch, where both are filled in, so other combinations are a programming
      // error.
      if (r.source.kind != ModelSource::Kind::Catalog || r.source.entry == nullptr || r.source.quant == nullptr) {
        panic("a model outside the catalog cannot be reported as not downloaded");
      }
      std::string message = "Model `" + r.name + "` is not downloaded.\n\nTo download it (" +
                            format_size(a.size_bytes) + ", requires internet):\n  velmor inference models pull " +
                            a.pull_spec + "\n\nOr place the GGUF file at:\n  " + r.source.path.string() +
                            "\n\nExpected file: " + std::string(r.source.quant->file) +
                            "\nSource: " + model_hub_url(*r.source.entry);
      return std::unexpected(InferenceError::registry_failure(RegistryErrorKind::MissingModel, std::move(details),
                                                              std::move(message)));
    }
  }
  return {};
}

// Expects a resolution made without a task. With one, a local model is never Ready or
// NotDownloaded, and the plan ends in a refusal.
InferenceResult<PullPlan> plan_model_pull(const ModelResolution& r, bool allow_network) {
  // Comes before the Ready test, since a cloud model can be Ready and would otherwise be reported
  // as present with an empty path.
  if (r.source.kind == ModelSource::Kind::Cloud) {
    return std::unexpected(InferenceError::unsupported(
        UnsupportedKind::Operation, availability_details(r),
        "`" + r.requested + "` is a cloud model; there is nothing to pull. Only local catalog models are fetched to disk."));
  }
  // Covers an existing file given by path as well as a catalog model already on disk.
  if (r.availability.kind == AvailabilityKind::Ready) return PullPlan{PullPlan::Kind::Present, r.source.path};
  if (r.availability.kind == AvailabilityKind::NotDownloaded && r.source.kind == ModelSource::Kind::Catalog) {
    // The path stays empty; the entry and quant tell the caller what to fetch.
    if (allow_network) return PullPlan{PullPlan::Kind::Fetch, {}, r.source.entry, r.source.quant};
    return std::unexpected(InferenceError::registry_failure(RegistryErrorKind::DownloadDisabled,
                                                            availability_details(r),
                                                            "model download requires network access"));
  }
  // Reuses require_ready for the wording of the remaining refusals. Ready has been handled above,
  // so success here would break the agreement between the two functions.
  auto refused = require_ready(r);
  if (refused) panic("a model that is neither present nor downloadable passed the pull plan");
  return std::unexpected(std::move(refused.error()));
}

}  // namespace velmor::inference
