#pragma once
// Vector index files, as the engine reads them. Two kinds share one layout:
//
//   magic (9 bytes: "VVFLATIDX" or "VVHNSWIDX") | format version (1) |
//   identity block | HNSW only: m, ef construction, ef search (u32 each,
//   at most 65535), seed (u64) | row count (u64) | rows | trailer
//
// The trailer is the first 8 bytes of the SHA-256 of everything before it;
// the same number, read little-endian, is the file checksum a manifest ref
// records. The identity block and the rows are those of
// engine/data/vector_index/vector_artifact_records.h.
//
// A loader never fails: it answers the artifact or one of the statuses
// "missing", "corrupt", "stale" and "over_budget". A file is taken from the
// store's in-memory images first, then from the kind's directory; a file
// larger than the byte limit is refused from its size before it is read.
// The engine writes no index file.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/data/vector_index/vector_artifact_records.h"
#include "engine/data/vector/vector_results.h"
#include "engine/error/engine_error.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

class VectorArtifactStore;

inline constexpr std::string_view kFlatIndexMagic = "VVFLATIDX";
inline constexpr std::string_view kHnswIndexMagic = "VVHNSWIDX";
inline constexpr std::uint8_t kVectorIndexFormatVersion = 1;

enum class ArtifactLoadStatus : std::uint8_t { Loaded = 0, Missing = 1, Corrupt = 2, Stale = 3, OverBudget = 4 };

// "loaded", "missing", "corrupt", "stale", "over_budget".
std::string_view artifact_load_status_name(ArtifactLoadStatus status);

struct HnswArtifactConfig {
  std::uint64_t seed = 0;
  std::uint16_t m = 0;
  std::uint16_t ef_construction = 0;
  std::uint16_t ef_search = 0;

  friend bool operator==(const HnswArtifactConfig&, const HnswArtifactConfig&) = default;
};

// m at least 2, ef construction at least m, ef search at least 1.
bool hnsw_config_is_valid(const HnswArtifactConfig& config);

// Rows sorted by key bytes (stable: equal keys keep their file order).
struct FlatVectorArtifact {
  VectorArtifactIdentity identity;
  std::vector<VectorEntry> rows;
};

struct HnswVectorArtifact {
  VectorArtifactIdentity identity;
  HnswArtifactConfig config;
  std::vector<VectorEntry> rows;
};

// Sort the rows and check each embedding's length against the identity.
std::expected<FlatVectorArtifact, EngineError> build_flat_vector_artifact(VectorArtifactIdentity identity,
                                                                          std::vector<VectorEntry> rows);
std::expected<HnswVectorArtifact, EngineError> build_hnsw_vector_artifact(VectorArtifactIdentity identity,
                                                                          HnswArtifactConfig config,
                                                                          std::vector<VectorEntry> rows);

// Decoding of a whole file, every check in file order; the first failure is
// the answer.
std::expected<FlatVectorArtifact, EngineError> decode_flat_index_file(storage::BytesView file);
std::expected<HnswVectorArtifact, EngineError> decode_hnsw_index_file(storage::BytesView file);

// What a loader answers. `artifact` is present exactly for Loaded; size is
// absent when no bytes were obtained, checksum also when the file is shorter
// than 8 bytes or was refused unread for its size.
template <class Artifact>
struct ArtifactLoad {
  ArtifactLoadStatus status = ArtifactLoadStatus::Missing;
  std::optional<Artifact> artifact;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> checksum;
};

using FlatArtifactLoad = ArtifactLoad<FlatVectorArtifact>;
using HnswArtifactLoad = ArtifactLoad<HnswVectorArtifact>;

FlatArtifactLoad read_flat_index_file(const VectorArtifactStore& store, const VectorArtifactIdentity& expected,
                                      std::uint64_t byte_limit);
HnswArtifactLoad read_hnsw_index_file(const VectorArtifactStore& store, const VectorArtifactIdentity& expected,
                                      std::uint64_t byte_limit);

}  // namespace velmor::engine
