#pragma once
// The byte form in which the rows of one branch travel inside a dataset
// bundle. A branch is cut into sections (one per space and primitive, and one
// per vector collection or graph); a section's payload is a plain sequence of
// frames, each a little-endian u32 length and a record body. There is no
// header, count or checksum: every bundle object is checked against its
// content hash before any payload is decoded.
//
// Decoding turns every section of a branch into import steps sorted by
// (timestamp, section ordinal, record ordinal), the order the import replays
// them in.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/error/engine_error.h"

namespace velmor::engine {

enum class ArtifactModel : std::uint8_t { Kv = 0, Json = 1, Event = 2, Vector = 3, Graph = 4 };

// "kv", "json", "event", "vector", "graph": the bundle's names for the models.
std::string_view artifact_model_text(ArtifactModel model);
std::optional<ArtifactModel> artifact_model_from_text(std::string_view text);

using ArtifactBytes = std::vector<std::uint8_t>;

struct ArtifactSection {
  std::string space;
  ArtifactModel model = ArtifactModel::Kv;
  std::optional<std::string> qualifier;  // the collection or graph name
  std::uint64_t record_count = 0;        // declared; header records included
  ArtifactBytes payload;

  friend bool operator==(const ArtifactSection&, const ArtifactSection&) = default;
};

struct BranchArtifact {
  std::string name;
  std::vector<std::string> spaces;
  std::vector<ArtifactSection> sections;
  std::optional<std::uint64_t> max_row_timestamp_micros;

  friend bool operator==(const BranchArtifact&, const BranchArtifact&) = default;
};

// ---- Writing ----------------------------------------------------------------

// Frames records into one section payload from a reusable body buffer.
class ArtifactSectionWriter {
 public:
  void append_field(std::span<const std::uint8_t> bytes);
  void append_text(std::string_view text);
  void append_u64(std::uint64_t value);
  void append_embedding(std::span<const float> values);
  void append_tag(std::uint8_t tag);
  void write_optional_field(const std::optional<std::string>& bytes);
  // Frames the body built since the last finish into the payload. A body (or
  // any of its fields) beyond the u32 range cannot be represented.
  std::expected<void, EngineError> finish_record();

  std::uint64_t record_count() const { return record_count_; }
  ArtifactBytes take_payload() { return std::move(payload_); }

 private:
  ArtifactBytes body_;
  ArtifactBytes payload_;
  std::uint64_t record_count_ = 0;
  bool oversized_ = false;
};

// Appends the section when it holds at least one record; drops it otherwise.
void push_artifact_section(std::string space, ArtifactModel model, std::optional<std::string> qualifier,
                           ArtifactSectionWriter& writer, std::vector<ArtifactSection>& sections);

// ---- Decoded records --------------------------------------------------------

struct ArtifactKvRecord {
  ArtifactBytes key;
  ArtifactBytes value;
  std::uint64_t timestamp = 0;
};
struct ArtifactJsonRecord {
  std::string document_id;
  std::string document;  // JSON text
  std::uint64_t timestamp = 0;
};
struct ArtifactEventRecord {
  std::uint64_t sequence = 0;
  std::string event_type;
  std::string payload;  // JSON text
  std::uint64_t timestamp = 0;
};
struct ArtifactCollectionRecord {
  std::string config;  // JSON text
  std::uint64_t timestamp = 0;
};
struct ArtifactVectorRecord {
  std::string key;
  std::vector<float> embedding;
  std::optional<std::string> metadata;  // JSON text
  std::uint64_t timestamp = 0;
};
struct ArtifactGraphHeader {
  std::optional<std::string> ontology;  // JSON text
};
struct ArtifactGraphNode {
  std::string node_id;
  std::string data;  // JSON text
  std::uint64_t timestamp = 0;
};
struct ArtifactGraphEdge {
  std::string src;
  std::string edge_type;
  std::string dst;
  std::string data;  // JSON text
  std::uint64_t timestamp = 0;
};

using ArtifactRecord = std::variant<ArtifactKvRecord, ArtifactJsonRecord, ArtifactEventRecord, ArtifactCollectionRecord,
                                    ArtifactVectorRecord, ArtifactGraphHeader, ArtifactGraphNode, ArtifactGraphEdge>;

// ---- Import steps -----------------------------------------------------------

struct ImportKvBatch {
  std::vector<std::pair<ArtifactBytes, ArtifactBytes>> pairs;
};
struct ImportJsonDocument {
  std::string document_id;
  std::string document;
};
struct ImportEvent {
  std::uint64_t sequence = 0;
  std::string event_type;
  std::string payload;
};
struct ImportVectorCollection {
  std::string collection;
  std::string config;
};
struct ImportVector {
  std::string collection;
  std::string key;
  std::vector<float> embedding;
  std::optional<std::string> metadata;
};
struct ImportGraph {
  std::string graph;
  std::optional<std::string> ontology;
  // Set when the section holds no node or edge: its timestamp is then the
  // import clock's to choose.
  bool header_only = false;
};
struct ImportGraphNode {
  std::string graph;
  std::string node_id;
  std::string data;
};
struct ImportGraphEdge {
  std::string graph;
  std::string src;
  std::string edge_type;
  std::string dst;
  std::string data;
};

struct ArtifactImportRecord {
  std::string space;
  std::variant<ImportKvBatch, ImportJsonDocument, ImportEvent, ImportVectorCollection, ImportVector, ImportGraph,
               ImportGraphNode, ImportGraphEdge>
      step;
  std::uint64_t timestamp = 0;
  std::uint64_t section_ordinal = 0;
  std::int64_t record_ordinal = 0;  // -1 for a graph's header step
};

// ---- Reading ----------------------------------------------------------------

// The unread rest of one section.
struct SectionCursor {
  std::span<const std::uint8_t> rest;
  std::uint64_t records_read = 0;
  ArtifactModel model = ArtifactModel::Kv;
};

// The next record, none at the end of the section, or the decoding error.
std::expected<std::optional<ArtifactRecord>, EngineError> decode_section_records(SectionCursor& cursor);
// One branch's import steps, sorted.
std::expected<std::vector<ArtifactImportRecord>, EngineError> decode_artifact_payload(const BranchArtifact& branch);
// Every branch's steps, in bundle order; the first error fails the whole read.
std::expected<std::vector<std::vector<ArtifactImportRecord>>, EngineError> read_artifact_payload(
    std::span<const BranchArtifact> branches);

// "corruption.engine.artifact_payload", "artifact payload section is malformed: <detail>".
EngineError payload_malformed(std::string_view detail);

}  // namespace velmor::engine
