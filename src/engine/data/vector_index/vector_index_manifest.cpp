/*
 * Turns a vector index manifest into checksummed bytes and back, and derives the copy a forked
 * branch needs. Encoding builds the canonical body text, hashes it and wraps both behind a format
 * byte. Decoding parses into structs and runs the same serializer over them to recompute the hash,
 * so the serializer defines the stored checksum as well as the stored text. The read functions
 * fill a caller's struct through field tables, and decoding folds their failures into one manifest
 * error. Decoded refs can then be turned into the identity their file must carry, or copied with
 * lowered version caps.
 */
#include "engine/data/vector_index/vector_index_manifest.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <utility>

#include "engine/codec/record_envelope.h"
#include "core/json/writer.h"
#include "engine/codec/record_kinds.h"
#include "engine/codec/record_reader.h"
#include "engine/codec/record_writer.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/names.h"

namespace velmor::engine {
namespace {

constexpr std::string_view kManifestCode = "data_loss.engine.vector_index_manifest";
constexpr std::string_view kManifestWriteCode = "invalid_argument.engine.vector_index_manifest";
// Both name tables are indexed by enum value: reading casts the position of the matched name
// straight to the enum, so the order must follow the enumerators. Here "hnsw" sits at position 1
// because VectorIndexKind::Hnsw is 1.
constexpr std::array<std::string_view, 2> kIndexKinds = {"flat", "hnsw"};
constexpr std::array<std::string_view, 3> kMetrics = {"cosine", "euclidean", "dot_product"};

EngineError manifest_error(std::string message) { return EngineError::new_error(kManifestCode, std::move(message)); }

// Member names, their order and the number format here are part of the checksummed text. Changing
// any of them makes manifests already stored fail the checksum comparison in
// decode_vector_index_manifest, even though they still parse.
void write_ref(RecordObjectWriter& out, const StoredArtifactRef& ref) {
  out.text("artifact_id", ref.artifact_id);
  out.text("source_id", ref.source_id);
  out.text("source_branch_id", branch_id_to_string(ref.source_branch_id));
  out.u64("source_generation", ref.source_generation);
  out.u64("covered_commit_version", ref.covered_commit_version);
  out.optional_u64("fork_version_cap", ref.fork_version_cap);
  out.unit_enum("index_kind", vector_index_kind_name(ref.index_kind));
  out.u64("vector_dimension", ref.vector_dimension);
  out.unit_enum("metric", vector_metric_name(ref.metric));
  out.u64("vector_count", ref.vector_count);
  out.u64("derived_bytes", ref.derived_bytes);
  out.u64("checksum", ref.checksum);
  out.finish();
}

// A branch id held as its 36-character text; any other text form is refused.
ReadResult read_branch_id_text(RecordReader& reader, int depth, BranchId& target) {
  auto value = reader.read_dynamic(depth);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_string()) {
    return std::unexpected(reader.error_after_value("invalid type: " + json::describe_unexpected(*value) +
                                                    ", expected " + std::string(kBranchIdJsonExpectation)));
  }
  auto parsed = parse_branch_id(value->as_string());
  // The parser's own message becomes the cause, and target is assigned only once parsing has
  // succeeded.
  if (!parsed) return std::unexpected(reader.error_after_value(parsed.error().message()));
  target = *parsed;
  return {};
}

ReadResult read_u16(RecordReader& reader, int depth, std::uint16_t& target) {
  auto value = reader.read_dynamic(depth);
  if (!value) return std::unexpected(std::move(value.error()));
  // The range is tested on the 64-bit value before the cast, which would otherwise wrap: 65535 is
  // accepted, while 65536 would have become 0.
  if (value->is_u64() && value->as_u64() <= std::numeric_limits<std::uint16_t>::max()) {
    target = static_cast<std::uint16_t>(value->as_u64());
    return {};
  }
  // An integer that does not fit, such as 65536 or -1, is an invalid value; anything that is not
  // an integer, such as a string, is an invalid type.
  const std::string kind = value->is_u64() || value->is_i64() ? "invalid value: " : "invalid type: ";
  return std::unexpected(reader.error_after_value(kind + json::describe_unexpected(*value) + ", expected u16"));
}

// A text checked by a name rule as it is read; the rule's message is the cause.
template <class Rule>
ReadResult read_checked_name(RecordReader& reader, std::string& target, Rule rule) {
  auto text = reader.read_text();
  if (!text) return std::unexpected(std::move(text.error()));
  // The rule runs before the move into target, so a refused name never reaches the caller's
  // struct.
  if (auto ok = rule(*text); !ok) return std::unexpected(reader.error_after_value(ok.error().message()));
  target = std::move(*text);
  return {};
}

ReadResult read_ref(RecordReader& reader, int depth, StoredArtifactRef& ref) {
  // Held as optional so that a ref without this member can still be read; it is turned into a
  // plain number after the record is complete.
  std::optional<std::uint64_t> covered;
  auto source_branch = [&](RecordReader& r, int d) { return read_branch_id_text(r, d, ref.source_branch_id); };
  auto kind = [&](RecordReader& r, int d) -> ReadResult {
    auto index = r.read_unit_enum("VectorIndexKind", kIndexKinds, d);
    if (!index) return std::unexpected(std::move(index.error()));
    ref.index_kind = static_cast<VectorIndexKind>(*index);
    return {};
  };
  auto metric = [&](RecordReader& r, int d) -> ReadResult {
    auto index = r.read_unit_enum("VectorMetric", kMetrics, d);
    if (!index) return std::unexpected(std::move(index.error()));
    ref.metric = static_cast<VectorMetric>(*index);
    return {};
  };
  // The table refers to members of ref and to the lambdas above, so those are named locals that
  // outlive the read_record call. Names must match the ones write_ref emits.
  const std::array<RecordField, 12> fields = {
      text_field("artifact_id", ref.artifact_id),
      text_field("source_id", ref.source_id),
      custom_field("source_branch_id", source_branch),
      u64_field("source_generation", ref.source_generation),
      optional_u64_field("covered_commit_version", covered),
      optional_u64_field("fork_version_cap", ref.fork_version_cap),
      custom_field("index_kind", kind),
      u64_field("vector_dimension", ref.vector_dimension),
      custom_field("metric", metric),
      u64_field("vector_count", ref.vector_count),
      u64_field("derived_bytes", ref.derived_bytes),
      u64_field("checksum", ref.checksum),
  };
  if (auto read = reader.read_record("StoredArtifactRef", fields, depth); !read) return read;
  // An absent value becomes 0, and the serializer then writes 0. The stored checksum must
  // therefore have been computed over a body text with 0 in this place for the manifest to be
  // accepted.
  ref.covered_commit_version = covered.value_or(0);
  return {};
}

// Fills body in place, so after a failure it may hold some of the fields and refs. The decoder
// keeps it in a local and returns only the error in that case.
ReadResult read_body(RecordReader& reader, int depth, StoredManifestBody& body) {
  auto branch = [&](RecordReader& r, int d) { return read_branch_id_text(r, d, body.branch_id); };
  auto space = [&](RecordReader& r, int) {
    return read_checked_name(r, body.space, [](const std::string& s) { return validate_product_space(s); });
  };
  auto collection = [&](RecordReader& r, int) {
    return read_checked_name(r, body.collection,
                             [](const std::string& s) { return validate_vector_collection_name_str(s); });
  };
  auto policy = [&](RecordReader& r, int d) { return read_u16(r, d, body.policy_version); };
  auto refs = [&](RecordReader& r, int d) {
    return r.read_list(
        [&](RecordReader& inner, int element_depth) -> ReadResult {
          // Each element gets a fresh ref, so optional members left out of one element cannot
          // inherit values from the previous one. It is appended only after it has been read
          // completely.
          StoredArtifactRef ref;
          if (auto read = read_ref(inner, element_depth, ref); !read) return read;
          body.artifact_refs.push_back(std::move(ref));
          return {};
        },
        d);
  };
  const std::array<RecordField, 9> fields = {
      u64_field("manifest_generation", body.manifest_generation),
      custom_field("branch_id", branch),
      u64_field("branch_generation", body.branch_generation),
      custom_field("space", space),
      custom_field("collection", collection),
      u64_field("collection_generation", body.collection_generation),
      custom_field("policy_version", policy),
      custom_field("artifact_refs", refs),
      u64_field("active_delta_count", body.active_delta_count),
  };
  return reader.read_record("StoredManifestBody", fields, depth);
}

}  // namespace

// The enum value is used directly as the array index, so kind has to be one of the declared
// enumerators.
std::string_view vector_index_kind_name(VectorIndexKind kind) { return kIndexKinds[static_cast<std::size_t>(kind)]; }

// Used both to write a manifest and to verify one, so equal bodies must give identical text. As in
// write_ref, a new, renamed or reordered member changes the checksum of manifests already stored.
std::string serialize_manifest_body(const StoredManifestBody& body) {
  // The envelope carries the format byte itself, so the body text is produced without a version of
  // its own and can be embedded as a JSON value.
  RecordWriter writer = RecordWriter::without_version();
  RecordObjectWriter out = writer.object();
  out.u64("manifest_generation", body.manifest_generation);
  out.text("branch_id", branch_id_to_string(body.branch_id));
  out.u64("branch_generation", body.branch_generation);
  out.text("space", body.space);
  out.text("collection", body.collection);
  out.u64("collection_generation", body.collection_generation);
  out.u64("policy_version", body.policy_version);
  RecordArrayWriter refs = out.array("artifact_refs");
  for (const StoredArtifactRef& ref : body.artifact_refs) {
    RecordObjectWriter member = refs.object();
    write_ref(member, ref);
  }
  // The array has to be closed before the next member of the body is written, since
  // active_delta_count belongs to the outer object.
  refs.finish();
  out.u64("active_delta_count", body.active_delta_count);
  out.finish();
  // Only texts and integers are written: nothing here can fail.
  const storage::Bytes text = std::move(writer).finish_or_panic(kVectorIndexManifestRecord);
  return std::string(storage::text_of(text));
}

// Xors each byte in and then multiplies, with the product wrapping modulo 2^64. An empty text
// returns the starting constant unchanged. The order of the two steps is what makes this the 1a
// variant.
std::uint64_t fnv1a_64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Bytes are taken as unsigned: a signed 0x80 would be widened to 0xFFFFFFFFFFFFFF80 and flip the
  // upper bits of the hash, giving different results between platforms for non-ASCII text.
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::expected<storage::Bytes, EngineError> encode_vector_index_manifest(const StoredManifestBody& body) {
  const std::string text = serialize_manifest_body(body);
  // The envelope is assembled by hand so that the exact text that was hashed is also the text
  // stored. The hex escape ends at the brace, so the first byte is 0x01.
  std::string envelope = "\x01{\"checksum\":";
  json::write_u64(envelope, fnv1a_64(text));
  envelope.append(",\"body\":");
  envelope.append(text);
  envelope.push_back('}');
  // The limit covers the whole value, including the format byte and the checksum member, and
  // matches the decoder's test: exactly 65536 bytes pass in both directions.
  if (envelope.size() > kMaxVectorIndexManifestBytes) {
    return std::unexpected(EngineError::new_error(kManifestWriteCode, "vector index manifest is too large"));
  }
  return storage::bytes_of(envelope);
}

std::expected<void, EngineError> check_manifest_artifact_ref(const StoredArtifactRef& ref) {
  if (ref.artifact_id.empty() || ref.source_id.empty()) {
    return std::unexpected(manifest_error("stored vector index manifest contains an empty artifact identity"));
  }
  if (ref.vector_dimension == 0) {
    return std::unexpected(manifest_error("stored vector index manifest contains an invalid dimension"));
  }
  return {};
}

std::expected<StoredManifestBody, EngineError> decode_vector_index_manifest(storage::BytesView value) {
  if (value.size() > kMaxVectorIndexManifestBytes) {
    return std::unexpected(manifest_error("stored vector index manifest is too large"));
  }
  // The emptiness test comes first because it guards both value[0] and the subspan(1) taken
  // further down.
  if (value.empty() || value[0] != 0x01) {
    return std::unexpected(manifest_error("stored vector index manifest has an unknown format version"));
  }
  StoredManifestBody body;
  std::uint64_t checksum = 0;
  auto read_envelope = [&](RecordReader& reader) -> ReadResult {
    auto body_field = [&](RecordReader& r, int depth) { return read_body(r, depth, body); };
    const std::array<RecordField, 2> fields = {u64_field("checksum", checksum), custom_field("body", body_field)};
    return reader.read_record("StoredManifestEnvelope", fields, 0);
  };
  // Only the bytes after the format byte are JSON. Name rule and range failures inside the body
  // also surface here, as a decoding error.
  if (auto parsed = parse_record_body(storage::text_of(value.subspan(1)), read_envelope); !parsed) {
    return std::unexpected(manifest_error("stored vector index manifest cannot be decoded: " + parsed.error().message));
  }
  // Hashes the re-serialized structs instead of the received bytes. A changed number that still
  // parses, such as a vector_count of 100 turned into 101, gives another text and is caught here.
  if (fnv1a_64(serialize_manifest_body(body)) != checksum) {
    return std::unexpected(manifest_error("stored vector index manifest checksum does not match"));
  }
  // Tested after the checksum, so an unsupported version is reported only for a body that is
  // intact, and with a failed precondition code instead of data loss.
  if (body.policy_version != 1) {
    return std::unexpected(EngineError::new_error("failed_precondition.engine.vector_index_manifest",
                                                  "vector index manifest policy version is not supported"));
  }
  for (const StoredArtifactRef& ref : body.artifact_refs) {
    if (auto ok = check_manifest_artifact_ref(ref); !ok) return std::unexpected(std::move(ok.error()));
  }
  // The set holds views into the ids of body.artifact_refs, so that vector must not change while
  // the set is in use. Insertion reports false for the second occurrence of an id.
  std::set<std::string_view> seen;
  for (const StoredArtifactRef& ref : body.artifact_refs) {
    if (!seen.insert(ref.artifact_id).second) {
      return std::unexpected(manifest_error("stored vector index manifest contains duplicate artifact refs"));
    }
  }
  return body;
}

std::expected<VectorArtifactIdentity, EngineError> expected_artifact_identity(std::string_view space,
                                                                              std::string_view collection,
                                                                              std::uint64_t collection_generation,
                                                                              const StoredArtifactRef& ref,
                                                                              VectorIndexKind expected_kind) {
  // The kind is compared first, so a ref of the wrong kind gets this message even if its ids or
  // dimension would be refused as well.
  if (ref.index_kind != expected_kind) {
    return std::unexpected(EngineError::new_error(kVectorArtifactArgumentCode,
                                                  expected_kind == VectorIndexKind::Flat
                                                      ? "manifest artifact ref is not a flat vector artifact"
                                                      : "manifest artifact ref is not an HNSW vector artifact"));
  }
  if (auto ok = check_artifact_identity_component(ref.artifact_id, "artifact id"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_artifact_identity_component(ref.source_id, "artifact source id"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_artifact_dimension(ref.vector_dimension); !ok) return std::unexpected(std::move(ok.error()));
  // The values are positional. The ref's source branch fills two places, so a ref inherited
  // through a fork still describes the file as its source branch built it, not as the branch now
  // searching.
  return VectorArtifactIdentity{ref.artifact_id,        ref.source_branch_id, std::string(space),
                                std::string(collection), collection_generation, ref.source_id,
                                ref.source_branch_id,   ref.source_generation, ref.vector_dimension,
                                ref.metric};
}

std::vector<StoredArtifactRef> artifact_refs_for_fork(const std::vector<StoredArtifactRef>& refs,
                                                      std::uint64_t fork_version) {
  std::vector<StoredArtifactRef> out;
  out.reserve(refs.size());
  for (const StoredArtifactRef& ref : refs) {
    StoredArtifactRef copy = ref;
    // A cap can only go down along a chain of forks. Forking at 25 turns an absent cap into 25 and
    // a cap of 40 into 25, but leaves a cap of 10 alone.
    copy.fork_version_cap = ref.fork_version_cap ? std::min(*ref.fork_version_cap, fork_version) : fork_version;
    out.push_back(std::move(copy));
  }
  return out;
}

// The refs keep their source_branch_id, which is how classification later counts them as inherited
// on the new branch. The collection generation is carried over too, so the copy is current only
// while the new branch's collection has that same generation.
StoredManifestBody manifest_body_for_branch(const StoredManifestBody& body, const BranchId& branch_id,
                                            std::uint64_t branch_generation, std::uint64_t fork_version) {
  StoredManifestBody copy;
  copy.manifest_generation = 1;
  copy.branch_id = branch_id;
  copy.branch_generation = branch_generation;
  copy.space = body.space;
  copy.collection = body.collection;
  copy.collection_generation = body.collection_generation;
  copy.policy_version = 1;
  copy.artifact_refs = artifact_refs_for_fork(body.artifact_refs, fork_version);
  copy.active_delta_count = body.active_delta_count;
  return copy;
}

}  // namespace velmor::engine
