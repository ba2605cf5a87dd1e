#pragma once
// The kind-independent pieces of a vector index file: the identity block, one
// stored row, the metric byte and the file name of an artifact.
//
// All numbers are little-endian; a text is a u32 byte length and that many
// UTF-8 bytes. Identity block, in order: artifact id (text), branch id (16
// bytes), space (text), collection (text), collection generation (u64),
// source id (text), source branch id (16 bytes), source generation (u64),
// vector dimension (u32), metric (u8: 1 cosine, 2 euclidean, 3 dot_product).
// Row: key (text), commit version, timestamp, vector revision (u64 each),
// embedding dimension (u32), the f32 values, a metadata flag (u8, 0 or 1) and,
// with flag 1, a u32 length and that many bytes of one JSON object.
//
// Every reader takes its bytes through an ArtifactCursor under a label that
// names the field in messages. Messages say "flat vector artifact" for both
// kinds of file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/branch_id.h"
#include "engine/codec/vector_records.h"
#include "engine/data/vector/vector_results.h"
#include "engine/error/engine_error.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

inline constexpr std::string_view kVectorArtifactCode = "data_loss.engine.vector_artifact";
// A vector artifact that cannot be read back as written.
inline EngineError vector_artifact_error(std::string message) {
  return EngineError::new_error(kVectorArtifactCode, std::move(message));
}
inline constexpr std::string_view kVectorArtifactArgumentCode = "invalid_argument.engine.vector_artifact";
inline constexpr std::size_t kMaxArtifactIdentityComponentBytes = 1024;
inline constexpr std::uint64_t kMaxArtifactDimension = 32768;

// Which collection state an index file was built from. Equal when all ten
// fields are equal.
struct VectorArtifactIdentity {
  std::string artifact_id;
  BranchId branch_id;
  std::string space;
  std::string collection;
  std::uint64_t collection_generation = 0;
  std::string source_id;
  BranchId source_branch_id;
  std::uint64_t source_generation = 0;
  std::uint64_t vector_dimension = 0;
  VectorMetric metric = VectorMetric::Cosine;

  friend bool operator==(const VectorArtifactIdentity&, const VectorArtifactIdentity&) = default;
};

// A read position over the bytes of a file (the payload before its trailer).
struct ArtifactCursor {
  storage::BytesView bytes;
  std::size_t position = 0;

  bool at_end() const { return position == bytes.size(); }
};

// "flat vector artifact {label} length overflowed".
EngineError vector_artifact_data_loss(std::string_view label);

// The next `count` bytes; "... is truncated while reading {label}" past the end.
std::expected<storage::BytesView, EngineError> take_artifact_bytes(ArtifactCursor& cursor, std::uint64_t count,
                                                                   std::string_view label);
std::expected<std::uint8_t, EngineError> read_artifact_u8(ArtifactCursor& cursor, std::string_view label);
std::expected<std::uint32_t, EngineError> read_artifact_u32(ArtifactCursor& cursor, std::string_view label);
std::expected<std::uint64_t, EngineError> read_artifact_u64(ArtifactCursor& cursor, std::string_view label);
// A u32 length and that many bytes of UTF-8.
std::expected<std::string, EngineError> read_artifact_text(ArtifactCursor& cursor, std::string_view label);
std::expected<BranchId, EngineError> read_artifact_branch_id(ArtifactCursor& cursor, std::string_view label);
// A u32 length and that many bytes, labelled "metadata".
std::expected<storage::BytesView, EngineError> read_artifact_metadata_bytes(ArtifactCursor& cursor);
// The 9 magic bytes; "flat vector artifact has invalid magic" when they differ.
std::expected<void, EngineError> check_artifact_magic(ArtifactCursor& cursor, std::string_view magic);

// 1 cosine, 2 euclidean, 3 dot_product; the byte of a metric.
std::expected<VectorMetric, EngineError> artifact_metric_from_byte(std::uint8_t byte);
std::uint8_t artifact_metric_byte(VectorMetric metric);

// An artifact id or source id: 1 to 1024 bytes without a NUL byte, else
// "{subject} is not a valid vector artifact identity component".
std::expected<void, EngineError> check_artifact_identity_component(std::string_view text, std::string_view subject);
// 1 to 32768, else "flat vector artifact dimension is outside the supported range".
std::expected<void, EngineError> check_artifact_dimension(std::uint64_t dimension);

std::expected<VectorArtifactIdentity, EngineError> read_vector_artifact_identity(ArtifactCursor& cursor);
std::expected<VectorEntry, EngineError> read_flat_artifact_row(ArtifactCursor& cursor, std::uint64_t dimension);

// The lower-case hex SHA-256 of the artifact id's bytes, then ".bin".
std::string vector_artifact_object_name(std::string_view artifact_id);

// SHA-256 of `bytes`.
std::array<std::uint8_t, 32> artifact_sha256(storage::BytesView bytes);

// The file checksum: the first 8 bytes of the SHA-256 of every byte but the
// last 8, read as a little-endian u64. The caller ensures at least 8 bytes.
std::uint64_t artifact_file_checksum(storage::BytesView file);
// The last 8 bytes as a little-endian u64 (at least 8 bytes).
std::uint64_t artifact_file_checksum_trailer(storage::BytesView file);

}  // namespace velmor::engine
