/*
 * Defines the byte format of artifact sections, both for writing and for reading. On the writing
 * side, append calls build up one record body, finish_record frames it with a 32-bit length, and
 * push_artifact_section turns the finished payload into a section. On the reading side,
 * decode_section_records cuts one framed record off a cursor and has its fields read in the fixed
 * order of the section's model. decode_artifact_payload turns those records into import steps
 * sorted by time, and read_artifact_payload does so for each branch. Both sides must agree on
 * field order, tags and little-endian numbers.
 */
#include "engine/artifact/artifact_payload.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/text/utf8.h"

namespace velmor::engine {

namespace {

constexpr std::string_view kArtifactPayloadCode = "corruption.engine.artifact_payload";
// Held in 64 bits, so that sizes above the 32-bit range can be compared with it before they are
// narrowed.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Lowest byte first, whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
void put_u32(ArtifactBytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Element readers over the unread rest of one record body. The first
// failure sticks: later reads return empty values and consume nothing, so a
// record is decoded in one straight pass and checked once at its end.
class BodyReader {
 public:
  // Keeps a view and copies nothing, so the payload must outlive the reader. What the read methods
  // return are copies.
  explicit BodyReader(std::span<const std::uint8_t> body) : rest_(body) {}

  bool empty() const { return rest_.empty(); }
  const std::optional<EngineError>& failure() const { return failure_; }

  // Returns 0 on failure, which is also a valid value; only failure() tells the two apart.
  std::uint32_t u32() {
    if (!need(4, "record body is truncated")) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(rest_[i]) << (8 * i);
    rest_ = rest_.subspan(4);
    return v;
  }

  std::uint64_t u64() {
    if (!need(8, "record body is truncated")) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(rest_[i]) << (8 * i);
    rest_ = rest_.subspan(8);
    return v;
  }

  std::uint8_t tag() {
    if (!need(1, "record body is truncated")) return 0;
    const std::uint8_t t = rest_[0];
    rest_ = rest_.subspan(1);
    return t;
  }

  // The bytes 02 00 00 00 61 62 63 give the field 61 62 and leave 63 unread. The length is
  // compared with what is left before anything is allocated, so an inflated length costs no
  // memory.
  ArtifactBytes field() {
    const std::uint32_t len = u32();
    if (!need(len, "field is truncated")) return {};
    ArtifactBytes out(rest_.begin(), rest_.begin() + len);
    rest_ = rest_.subspan(len);
    return out;
  }

  std::string text() {
    ArtifactBytes bytes = field();
    // The text is returned even when it is invalid; the recorded failure is what makes the caller
    // discard the record.
    if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) fail("string field is not UTF-8");
    return std::string(bytes.begin(), bytes.end());
  }

  // A byte field carrying JSON text; its bytes are passed on unparsed.
  std::string json_text() {
    ArtifactBytes bytes = field();
    return std::string(bytes.begin(), bytes.end());
  }

  // Tag 0 means absent and tag 1 means that a field follows, which keeps an absent value apart
  // from an empty one. Other tags are refused.
  std::optional<std::string> optional() {
    const std::uint8_t t = tag();
    if (failure_ || t == 0) return std::nullopt;
    if (t != 1) {
      fail("unknown option tag");
      return std::nullopt;
    }
    return json_text();
  }

  std::vector<float> embedding() {
    const std::uint32_t count = u32();
    // Multiplied in 64 bits: a count of 0x40000000 times 4 would wrap to 0 in 32 bits and pass the
    // check.
    if (!need(static_cast<std::uint64_t>(count) * 4, "embedding field is truncated")) return {};
    std::vector<float> out(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t bits = 0;
      // The 32-bit index cannot wrap here, because a record body is shorter than 4 GiB and the
      // count has been checked against it.
      for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(rest_[i * 4 + b]) << (8 * b);
      // Copies the bit pattern unchanged; whether the numbers are acceptable is decided by the
      // embedding validator during replay.
      std::memcpy(&out[i], &bits, sizeof bits);
    }
    rest_ = rest_.subspan(static_cast<std::size_t>(count) * 4);
    return out;
  }

  void fail(std::string_view detail) {
    // The first failure is kept, since later ones may only follow from it.
    if (!failure_) failure_ = payload_malformed(detail);
  }

 private:
  // Each read passes through here before it touches or consumes bytes, which is what makes a
  // failure stick.
  bool need(std::uint64_t bytes, std::string_view detail) {
    if (failure_) return false;
    if (bytes > rest_.size()) {
      fail(detail);
      return false;
    }
    return true;
  }

  std::span<const std::uint8_t> rest_;
  std::optional<EngineError> failure_;
};

// The order of the reads is the format, so swapping two lines changes what is accepted. The index
// is the record's zero-based position in its section.
ArtifactRecord decode_body(BodyReader& r, ArtifactModel model, std::uint64_t index) {
  switch (model) {
    case ArtifactModel::Kv: {
      ArtifactKvRecord rec;
      rec.key = r.field();
      rec.value = r.field();
      rec.timestamp = r.u64();
      return rec;
    }
    case ArtifactModel::Json: {
      ArtifactJsonRecord rec;
      rec.document_id = r.text();
      rec.document = r.json_text();
      rec.timestamp = r.u64();
      return rec;
    }
    case ArtifactModel::Event: {
      ArtifactEventRecord rec;
      rec.sequence = r.u64();
      rec.event_type = r.text();
      rec.payload = r.json_text();
      rec.timestamp = r.u64();
      return rec;
    }
    case ArtifactModel::Vector: {
      // The first record of a vector section is the collection's config; all later ones are
      // vectors.
      if (index == 0) {
        ArtifactCollectionRecord rec;
        rec.config = r.json_text();
        rec.timestamp = r.u64();
        return rec;
      }
      ArtifactVectorRecord rec;
      rec.key = r.text();
      rec.embedding = r.embedding();
      rec.metadata = r.optional();
      rec.timestamp = r.u64();
      return rec;
    }
    case ArtifactModel::Graph: {
      // The first record of a graph section is its header and has no tag. A graph without an
      // ontology has a header body of the single byte 0.
      if (index == 0) return ArtifactGraphHeader{r.optional()};
      const std::uint8_t tag = r.tag();
      if (tag == 1) {
        ArtifactGraphEdge rec;
        rec.src = r.text();
        rec.edge_type = r.text();
        rec.dst = r.text();
        rec.data = r.json_text();
        rec.timestamp = r.u64();
        return rec;
      }
      // Decoding carries on as if this were a node, but after the failure the reads return empty
      // values and the caller rejects the record.
      if (tag != 0) r.fail("unknown graph record tag");
      ArtifactGraphNode rec;
      rec.node_id = r.text();
      rec.data = r.json_text();
      rec.timestamp = r.u64();
      return rec;
    }
  }
  // Reached only by a model value outside the enumeration, because every case above returns. The
  // header is a filler that the caller drops on seeing the failure.
  r.fail("unknown section model");
  return ArtifactGraphHeader{};
}

}  // namespace

EngineError payload_malformed(std::string_view detail) {
  return EngineError::new_error(kArtifactPayloadCode, "artifact payload section is malformed: " + std::string(detail));
}

std::string_view artifact_model_text(ArtifactModel model) {
  switch (model) {
    case ArtifactModel::Kv: return "kv";
    case ArtifactModel::Json: return "json";
    case ArtifactModel::Event: return "event";
    case ArtifactModel::Vector: return "vector";
    case ArtifactModel::Graph: return "graph";
  }
  return "";
}

// Compares with the texts of artifact_model_text, so the two directions cannot drift apart. A new
// model has to be added to this list as well, or its text is not recognized.
std::optional<ArtifactModel> artifact_model_from_text(std::string_view text) {
  for (auto m : {ArtifactModel::Kv, ArtifactModel::Json, ArtifactModel::Event, ArtifactModel::Vector,
                 ArtifactModel::Graph}) {
    if (artifact_model_text(m) == text) return m;
  }
  return std::nullopt;
}

// ---- Writer -----------------------------------------------------------------

void ArtifactSectionWriter::append_field(std::span<const std::uint8_t> bytes) {
  // Only remembered here, so appends need no error check of their own. The cast below would cut
  // 2^32 + 5 down to 5, and finish_record must therefore drop the record.
  if (bytes.size() > kMaxU32) oversized_ = true;
  put_u32(body_, static_cast<std::uint32_t>(bytes.size()));
  body_.insert(body_.end(), bytes.begin(), bytes.end());
}

void ArtifactSectionWriter::append_text(std::string_view text) {
  append_field(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void ArtifactSectionWriter::append_u64(std::uint64_t value) {
  for (int i = 0; i < 8; ++i) body_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void ArtifactSectionWriter::append_embedding(std::span<const float> values) {
  // The prefix counts values, not bytes. A count that fits can still take more than 32 bits' worth
  // of bytes, which the body size check in finish_record catches.
  if (values.size() > kMaxU32) oversized_ = true;
  put_u32(body_, static_cast<std::uint32_t>(values.size()));
  for (float v : values) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    put_u32(body_, bits);
  }
}

void ArtifactSectionWriter::append_tag(std::uint8_t tag) { body_.push_back(tag); }

// The counterpart of BodyReader::optional: a tag byte, then the field only if there is a value.
void ArtifactSectionWriter::write_optional_field(const std::optional<std::string>& bytes) {
  if (!bytes) {
    append_tag(0);
    return;
  }
  append_tag(1);
  append_text(*bytes);
}

// Closes the current record. On failure the body and the flag are reset while payload and count
// stay as they were, so the writer can go on with the next record.
std::expected<void, EngineError> ArtifactSectionWriter::finish_record() {
  if (oversized_ || body_.size() > kMaxU32) {
    body_.clear();
    oversized_ = false;
    return std::unexpected(EngineError::new_error(
        "internal.engine.persistence", "artifact record does not fit a 32-bit length"));
  }
  // The length covers the body only, not its own four bytes.
  put_u32(payload_, static_cast<std::uint32_t>(body_.size()));
  payload_.insert(payload_.end(), body_.begin(), body_.end());
  body_.clear();
  ++record_count_;
  return {};
}

void push_artifact_section(std::string space, ArtifactModel model, std::optional<std::string> qualifier,
                           ArtifactSectionWriter& writer, std::vector<ArtifactSection>& sections) {
  // A section without records is left out altogether.
  if (writer.record_count() == 0) return;
  // Braced initializers are evaluated left to right, so the count is read before the payload is
  // taken from the writer.
  sections.push_back(ArtifactSection{std::move(space), model, std::move(qualifier), writer.record_count(),
                                     writer.take_payload()});
}

// ---- Reader -----------------------------------------------------------------

std::expected<std::optional<ArtifactRecord>, EngineError> decode_section_records(SectionCursor& cursor) {
  auto& rest = cursor.rest;
  // An empty optional marks the regular end of the section, as opposed to an error.
  if (rest.empty()) return std::optional<ArtifactRecord>();
  if (rest.size() < 4) return std::unexpected(payload_malformed("record body is truncated"));
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(rest[i]) << (8 * i);
  // Subtracting on the left is sound because at least four bytes are present, and it avoids adding
  // to a length that may be close to the limit.
  if (rest.size() - 4 < length) return std::unexpected(payload_malformed("record body is truncated"));
  BodyReader body(rest.subspan(4, length));
  rest = rest.subspan(4 + static_cast<std::size_t>(length));
  ArtifactRecord record = decode_body(body, cursor.model, cursor.records_read);
  if (body.failure()) return std::unexpected(*body.failure());
  // A body must be used up exactly. Leftover bytes mean that writer and reader disagree about the
  // format, even if all fields could be read.
  if (!body.empty()) return std::unexpected(payload_malformed("record carries trailing bytes"));
  ++cursor.records_read;
  return std::optional<ArtifactRecord>(std::move(record));
}

// Reads the sections in order and returns one sorted list of steps for the branch. Any malformed
// record discards the whole result.
std::expected<std::vector<ArtifactImportRecord>, EngineError> decode_artifact_payload(const BranchArtifact& branch) {
  std::vector<ArtifactImportRecord> steps;
  for (std::size_t s = 0; s < branch.sections.size(); ++s) {
    const ArtifactSection& section = branch.sections[s];
    const std::string qualifier = section.qualifier.value_or("");
    SectionCursor cursor{section.payload, 0, section.model};
    std::optional<ArtifactImportRecord> kv_run;
    std::optional<ArtifactGraphHeader> header;
    std::optional<std::uint64_t> smallest_graph_timestamp;
    auto step = [&](auto variant, std::uint64_t timestamp, std::int64_t ordinal) {
      steps.push_back(ArtifactImportRecord{section.space, std::move(variant), timestamp, s, ordinal});
    };
    for (;;) {
      // Taken before the decode call, which advances the counter on success.
      const auto ordinal = static_cast<std::int64_t>(cursor.records_read);
      auto next = decode_section_records(cursor);
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) break;
      ArtifactRecord& record = **next;
      if (auto* kv = std::get_if<ArtifactKvRecord>(&record)) {
        // Only neighbours with equal timestamps are joined: timestamps 10, 10, 20, 10 give batches
        // of two, one and one pairs. A batch keeps the ordinal of its first record.
        if (kv_run && kv_run->timestamp == kv->timestamp) {
          std::get<ImportKvBatch>(kv_run->step).pairs.emplace_back(std::move(kv->key), std::move(kv->value));
          continue;
        }
        if (kv_run) steps.push_back(std::move(*kv_run));
        ImportKvBatch batch;
        batch.pairs.emplace_back(std::move(kv->key), std::move(kv->value));
        kv_run = ArtifactImportRecord{section.space, std::move(batch), kv->timestamp, s, ordinal};
      } else if (auto* json = std::get_if<ArtifactJsonRecord>(&record)) {
        step(ImportJsonDocument{std::move(json->document_id), std::move(json->document)}, json->timestamp, ordinal);
      } else if (auto* event = std::get_if<ArtifactEventRecord>(&record)) {
        step(ImportEvent{event->sequence, std::move(event->event_type), std::move(event->payload)}, event->timestamp,
             ordinal);
      } else if (auto* config = std::get_if<ArtifactCollectionRecord>(&record)) {
        step(ImportVectorCollection{qualifier, std::move(config->config)}, config->timestamp, ordinal);
      } else if (auto* vector = std::get_if<ArtifactVectorRecord>(&record)) {
        step(ImportVector{qualifier, std::move(vector->key), std::move(vector->embedding), std::move(vector->metadata)},
             vector->timestamp, ordinal);
      } else if (auto* h = std::get_if<ArtifactGraphHeader>(&record)) {
        // Held back until the section ends, because the graph's timestamp depends on the nodes and
        // edges still to come.
        header = std::move(*h);
      } else if (auto* node = std::get_if<ArtifactGraphNode>(&record)) {
        smallest_graph_timestamp = std::min(smallest_graph_timestamp.value_or(node->timestamp), node->timestamp);
        step(ImportGraphNode{qualifier, std::move(node->node_id), std::move(node->data)}, node->timestamp, ordinal);
      } else if (auto* edge = std::get_if<ArtifactGraphEdge>(&record)) {
        smallest_graph_timestamp = std::min(smallest_graph_timestamp.value_or(edge->timestamp), edge->timestamp);
        step(ImportGraphEdge{qualifier, std::move(edge->src), std::move(edge->edge_type), std::move(edge->dst),
                             std::move(edge->data)},
             edge->timestamp, ordinal);
      }
    }
    // The last run has no successor to push it out, so it is added here.
    if (kv_run) steps.push_back(std::move(*kv_run));
    if (header) {
      // With nodes at 30 and 20 the graph is dated 20, and the ordinal -1 places it before the
      // node at 20. Without nodes or edges it is marked header-only, and its 0 is a placeholder
      // that import_artifact_bundle replaces with the clock.
      step(ImportGraph{qualifier, std::move(header->ontology), !smallest_graph_timestamp.has_value()},
           smallest_graph_timestamp.value_or(0), -1);
    }
  }
  // Ties fall back to section and then record position, so records with one timestamp keep their
  // order in the bundle.
  std::stable_sort(steps.begin(), steps.end(), [](const ArtifactImportRecord& a, const ArtifactImportRecord& b) {
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    if (a.section_ordinal != b.section_ordinal) return a.section_ordinal < b.section_ordinal;
    return a.record_ordinal < b.record_ordinal;
  });
  return steps;
}

std::expected<std::vector<std::vector<ArtifactImportRecord>>, EngineError> read_artifact_payload(
    std::span<const BranchArtifact> branches) {
  std::vector<std::vector<ArtifactImportRecord>> out;
  out.reserve(branches.size());
  for (const auto& branch : branches) {
    auto steps = decode_artifact_payload(branch);
    if (!steps) return std::unexpected(std::move(steps.error()));
    // A branch without steps still gets an empty list, since callers match lists to branches by
    // position.
    out.push_back(std::move(*steps));
  }
  return out;
}

}  // namespace velmor::engine
