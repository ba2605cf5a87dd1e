#pragma once
// The manifest of a published dataset version: the bundle's objects with
// their content hashes and sizes, its branches and what it requires of the
// engine. Unlike every other hub record, the manifest family refuses keys it
// does not define.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/rfc3339.h"
#include "hub/protocol/content_hash.h"
#include "hub/protocol/wire_decoder.h"
#include "hub/protocol/wire_enums.h"

namespace velmor::hub::protocol {

inline constexpr std::uint32_t kManifestFormatVersion = 1;

struct EngineCompatibility {
  std::string required_engine_version;
  std::uint32_t capability_registry_version = 0;
  std::vector<std::string> required_capabilities;
  bool operator==(const EngineCompatibility&) const = default;
};

struct BranchEntry {
  std::string name;
  std::string head_commit;  // the hub's name for the head; not necessarily a hash
  bool operator==(const BranchEntry&) const = default;
};

struct ManifestObject {
  ContentHash hash;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> content_type;
  bool operator==(const ManifestObject&) const = default;
};

struct Subject {
  ContentHash hash;
  bool operator==(const Subject&) const = default;
};

struct Manifest {
  std::uint32_t manifest_format_version = kManifestFormatVersion;
  HashAlgorithm bundle_hash_algorithm = HashAlgorithm::Blake3;
  time::DateTime created;
  EngineCompatibility engine_compatibility;
  std::string default_branch;
  std::vector<BranchEntry> branches;
  std::uint64_t total_size_bytes = 0;
  std::uint64_t object_count = 0;
  std::vector<ManifestObject> objects;
  std::optional<ContentHash> schema_hash;
  std::optional<ContentHash> preview_hash;
  std::optional<ContentHash> base_manifest_hash;
  std::optional<Subject> subject;
  bool operator==(const Manifest&) const = default;
};

// Which hash of a manifest failed the algorithm rule.
struct HashField {
  enum class Kind : std::uint8_t { Object, BranchHead, SchemaHash, PreviewHash, BaseManifestHash, SubjectHash };
  Kind kind = Kind::Object;
  std::size_t index = 0;  // Object, BranchHead
  std::string text() const;
  bool operator==(const HashField&) const = default;
};

struct ManifestError {
  enum class Kind : std::uint8_t {
    UnsupportedFormatVersion,
    DefaultBranchMissing,
    DuplicateBranchName,
    DuplicateObjectPath,
    ObjectCountMismatch,
    TotalSizeMismatch,
    SizeSumOverflow,
    EmptyCapability,
    DuplicateCapability,
    HashAlgorithmMismatch,
    CreatedNotUtc,
  };
  Kind kind = Kind::UnsupportedFormatVersion;
  std::uint64_t found = 0;     // format version found; declared count or size
  std::uint64_t actual = 0;    // objects counted or sizes summed
  std::size_t index = 0;       // SizeSumOverflow, EmptyCapability
  std::string name;            // branch name, object path, capability or algorithm
  HashField field;             // HashAlgorithmMismatch
  std::int32_t offset_seconds = 0;  // CreatedNotUtc
  std::string message() const;
  bool operator==(const ManifestError&) const = default;
};

WireResult<Manifest> parse_manifest(std::string_view body);
std::expected<void, ManifestError> validate_manifest(const Manifest& manifest);

}  // namespace velmor::hub::protocol
