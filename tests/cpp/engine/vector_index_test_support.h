/*
 * Builds flat and HNSW vector index files in memory, and the manifest ref that describes such a
 * file. Builder calls append to one buffer and return the builder, so the order of calls is the
 * order of fields in the file. The two write functions chain magic, a byte of 1, identity, row
 * count and rows, with the HNSW config placed before the count, and end with finish, which adds
 * the trailer. ref_for_file comes last, because it records the size and checksum of the finished
 * bytes.
 */
#pragma once
// A writer of vector index files and manifests for the tests: the engine
// itself writes neither. Files follow the reader's layout exactly; the
// builder also writes any raw field so a test can break one on purpose.

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/writer.h"
#include "engine/data/vector_index/vector_artifact_records.h"
#include "engine/data/vector_index/vector_index_manifest.h"
#include "engine/data/vector_index/vector_index_files.h"
#include "storage/base/bytes.h"

namespace velmor::engine::testing {

// Nothing is checked here: a count, length or field order that disagrees with the rest of the file
// is written as given.
class IndexFileBuilder {
 public:
  IndexFileBuilder& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  // Lowest byte first on any host: 0x01020304 is stored as 04 03 02 01.
  IndexFileBuilder& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  IndexFileBuilder& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  IndexFileBuilder& raw(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  // A four-byte length, then the characters with no terminator: "ab" becomes 02 00 00 00 61 62.
  IndexFileBuilder& text(std::string_view text) { return u32(static_cast<std::uint32_t>(text.size())).raw(text); }
  IndexFileBuilder& branch(const BranchId& id) {
    bytes_.insert(bytes_.end(), id.bytes().begin(), id.bytes().end());
    return *this;
  }
  IndexFileBuilder& identity(const VectorArtifactIdentity& id) {
    text(id.artifact_id).branch(id.branch_id).text(id.space).text(id.collection).u64(id.collection_generation);
    text(id.source_id).branch(id.source_branch_id).u64(id.source_generation);
    return u32(static_cast<std::uint32_t>(id.vector_dimension)).u8(artifact_metric_byte(id.metric));
  }
  IndexFileBuilder& hnsw(const HnswArtifactConfig& c) { return u32(c.m).u32(c.ef_construction).u32(c.ef_search).u64(c.seed); }
  // Floats are written as their bit patterns, so negative zero and NaN survive unchanged. The last
  // field is a presence byte: 0 ends the row, 1 is followed by the metadata as length-prefixed
  // JSON.
  IndexFileBuilder& row(const VectorEntry& e) {
    text(e.key).u64(e.version).u64(e.timestamp).u64(e.vector_revision).u32(static_cast<std::uint32_t>(e.embedding.size()));
    for (float v : e.embedding) u32(std::bit_cast<std::uint32_t>(v));
    if (!e.metadata) return u8(0);
    std::string json;
    json::write_value(json, *e.metadata);
    return u8(1).text(json);
  }
  // The bytes with their checksum trailer.
  storage::Bytes finish() const {
    storage::Bytes file = bytes_;
    // The trailer's eight bytes are added as zeros before the checksum is taken, so the checksum
    // function is given the file at its final length. Work is done on a copy, so the builder can
    // be extended and finished again.
    file.insert(file.end(), 8, 0);
    const std::uint64_t checksum = artifact_file_checksum(file);
    for (int i = 0; i < 8; ++i) file[file.size() - 8 + i] = static_cast<std::uint8_t>(checksum >> (8 * i));
    return file;
  }
  const storage::Bytes& payload() const { return bytes_; }

 private:
  storage::Bytes bytes_;
};

inline storage::Bytes write_flat_index_file(const VectorArtifactIdentity& id, const std::vector<VectorEntry>& rows) {
  IndexFileBuilder b;
  b.raw(kFlatIndexMagic).u8(1).identity(id).u64(rows.size());
  for (const VectorEntry& r : rows) b.row(r);
  return b.finish();
}

inline storage::Bytes write_hnsw_index_file(const VectorArtifactIdentity& id, const HnswArtifactConfig& config,
                                            const std::vector<VectorEntry>& rows) {
  IndexFileBuilder b;
  b.raw(kHnswIndexMagic).u8(1).identity(id).hnsw(config).u64(rows.size());
  for (const VectorEntry& r : rows) b.row(r);
  return b.finish();
}

// The ref a manifest records for a written file.
inline StoredArtifactRef ref_for_file(const VectorArtifactIdentity& id, VectorIndexKind kind,
                                      const storage::Bytes& file, std::uint64_t vector_count,
                                      std::uint64_t covered_commit_version) {
  StoredArtifactRef ref;
  ref.artifact_id = id.artifact_id;
  ref.source_id = id.source_id;
  ref.source_branch_id = id.source_branch_id;
  ref.source_generation = id.source_generation;
  ref.covered_commit_version = covered_commit_version;
  ref.index_kind = kind;
  ref.vector_dimension = id.vector_dimension;
  ref.metric = id.metric;
  // Taken from the caller and not read from the file, so the two can be made to differ.
  ref.vector_count = vector_count;
  ref.derived_bytes = file.size();
  ref.checksum = artifact_file_checksum(file);
  return ref;
}

}  // namespace velmor::engine::testing
