#pragma once
// The vector index manifest of one collection on one branch: the index files
// currently valid for it. Stored under vector_index_manifest_key(space,
// collection) in the branch's control rows as
//   0x01 | {"checksum":<u64>,"body":<StoredManifestBody>}
// at most 65536 bytes in all. The checksum is FNV-1a 64 over the canonical
// text of the body (compact, members in declaration order, integers plain,
// null for an absent cap), and a reader recomputes it from the body it
// decoded, so whitespace, member order and unknown members of a stored body
// do not matter while every value does.
//
// The engine writes manifests only when a fork copies its parent's; whatever
// builds index files writes the others with the same encoder.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/branch_id.h"
#include "engine/data/vector_index/vector_artifact_records.h"
#include "engine/codec/vector_records.h"
#include "engine/error/engine_error.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

inline constexpr std::size_t kMaxVectorIndexManifestBytes = 65536;

enum class VectorIndexKind : std::uint8_t { Flat = 0, Hnsw = 1 };

// "flat", "hnsw".
std::string_view vector_index_kind_name(VectorIndexKind kind);

struct StoredArtifactRef {
  std::string artifact_id;
  std::string source_id;
  BranchId source_branch_id;
  std::uint64_t source_generation = 0;
  std::uint64_t covered_commit_version = 0;
  std::optional<std::uint64_t> fork_version_cap;
  VectorIndexKind index_kind = VectorIndexKind::Flat;
  std::uint64_t vector_dimension = 0;
  VectorMetric metric = VectorMetric::Cosine;
  std::uint64_t vector_count = 0;
  std::uint64_t derived_bytes = 0;
  std::uint64_t checksum = 0;

  friend bool operator==(const StoredArtifactRef&, const StoredArtifactRef&) = default;
};

struct StoredManifestBody {
  std::uint64_t manifest_generation = 0;
  BranchId branch_id;
  std::uint64_t branch_generation = 0;
  std::string space;
  std::string collection;
  std::uint64_t collection_generation = 0;
  std::uint16_t policy_version = 1;
  std::vector<StoredArtifactRef> artifact_refs;
  std::uint64_t active_delta_count = 0;

  friend bool operator==(const StoredManifestBody&, const StoredManifestBody&) = default;
};

// The canonical text of a body, and its FNV-1a 64 checksum.
std::string serialize_manifest_body(const StoredManifestBody& body);
std::uint64_t fnv1a_64(std::string_view text);

// "invalid_argument.engine.vector_index_manifest" over 65536 bytes.
std::expected<storage::Bytes, EngineError> encode_vector_index_manifest(const StoredManifestBody& body);
// Every check in order: size, format byte, JSON, checksum, policy version,
// each ref (empty identity, dimension 0), duplicate artifact ids.
std::expected<StoredManifestBody, EngineError> decode_vector_index_manifest(storage::BytesView value);
std::expected<void, EngineError> check_manifest_artifact_ref(const StoredArtifactRef& ref);

// The identity the file a ref names must carry, for a collection's space,
// name and generation; "manifest artifact ref is not a flat vector artifact"
// (or "... an HNSW vector artifact") for a ref of the other kind.
std::expected<VectorArtifactIdentity, EngineError> expected_artifact_identity(std::string_view space,
                                                                              std::string_view collection,
                                                                              std::uint64_t collection_generation,
                                                                              const StoredArtifactRef& ref,
                                                                              VectorIndexKind expected_kind);

// Every ref with its cap lowered to the fork version (set to it when absent).
std::vector<StoredArtifactRef> artifact_refs_for_fork(const std::vector<StoredArtifactRef>& refs,
                                                      std::uint64_t fork_version);
// The body of a manifest copied to a branch forked at `fork_version`:
// generation 1, policy 1, the new branch's identity, the refs capped.
StoredManifestBody manifest_body_for_branch(const StoredManifestBody& body, const BranchId& branch_id,
                                            std::uint64_t branch_generation, std::uint64_t fork_version);

}  // namespace velmor::engine
