#pragma once
// Cloning one branch of a published dataset into a new durable database:
// resolve the branch to a manifest, check the engine requirement and the
// manifest, download every object (bounded by its declared size, resumed by
// range after interruptions), import the bundle in a staging directory beside
// the destination, move it into place and record where it came from.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/artifact/artifact_payload.h"
#include "engine/control/remote_origin.h"
#include "hub/client/hub_transport.h"
#include "hub/clone/clone_errors.h"
#include "hub/protocol/manifest.h"

namespace velmor::hub::clone {

inline constexpr const char* kControlDocumentPath = "control/bundle.json";

struct CloneRequest {
  std::string dataset;
  std::filesystem::path dest;
  std::optional<std::string> branch;
};

struct CloneProgress {
  enum class Stage : std::uint8_t { Resolved, ManifestFetched, ObjectFetched, Importing, Done };
  Stage stage = Stage::Resolved;
  std::string branch, manifest_hash;        // Resolved
  std::uint64_t object_count = 0;           // ManifestFetched, ObjectFetched
  std::uint64_t total_bytes = 0;            // ManifestFetched
  std::uint64_t index = 0, bytes = 0;       // ObjectFetched
};

struct CloneOutcome {
  std::string branch;
  std::string manifest_hash;
  std::uint64_t object_count = 0;
  std::uint64_t total_bytes = 0;
};

using CloneProgressSink = std::function<void(CloneProgress)>;
using BundleObjects = std::unordered_map<std::string, std::string>;

std::expected<CloneOutcome, CloneError> clone_dataset(client::HubTransport& transport, const CloneRequest& request,
                                                      const CloneProgressSink& progress);

// Nothing when this engine meets the manifest's requirement.
std::expected<void, CloneError> check_engine_requirement(const protocol::Manifest& manifest);

// The bundle's control document: its branches with their sections' payloads
// assembled from the objects.
std::expected<std::vector<engine::BranchArtifact>, BundleImportError> read_control_document(
    std::string_view body, const BundleObjects& objects);

std::expected<void, BundleImportError> import_bundle(const std::filesystem::path& dest,
                                                     const protocol::Manifest& manifest,
                                                     const BundleObjects& objects);

engine::RemoteOrigin build_remote_origin(std::string hub_url, std::string dataset, std::string branch,
                                         const protocol::Manifest& manifest, std::string manifest_hash,
                                         std::uint64_t fetched_at_micros);
std::expected<void, OriginRecordError> record_clone_origin(const std::filesystem::path& dest,
                                                           const engine::RemoteOrigin& origin);

}  // namespace velmor::hub::clone
