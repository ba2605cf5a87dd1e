/*
 * Decodes the fields of a binary vector artifact from a cursor over bytes in memory, and derives
 * the artifact's object name and checksum. Each reader gets its bytes through take_artifact_bytes,
 * which checks the bounds and advances the cursor, so fields must be read in exactly the order
 * they are stored. The first short or invalid field ends the read with an error that names it or
 * the rule it broke. The identity comes with a vector dimension, and the row reader holds each row
 * to the dimension its caller passes. Checksum and object name both rest on one SHA-256 helper.
 */
#include "engine/data/vector_index/vector_artifact_records.h"

#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "core/json/normalize.h"
#include "core/json/reader.h"
#include "core/panic.h"
#include "core/text/utf8.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/names.h"
#include "engine/validation/payload_limits.h"
#include "engine/validation/text_rules.h"

namespace velmor::engine {
namespace {

std::string labelled(std::string_view before, std::string_view label, std::string_view after) {
  std::string message(before);
  message.append(label);
  message.append(after);
  return message;
}

// The first byte is the lowest: 01 02 00 00 gives 513. The cast comes before the shift because a
// byte would otherwise be promoted to int, too narrow for the shifts of a 64-bit value. The input
// must hold at least sizeof(T) bytes.
template <class T>
T little_endian(storage::BytesView bytes) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace

EngineError vector_artifact_data_loss(std::string_view label) {
  return vector_artifact_error(labelled("flat vector artifact ", label, " length overflowed"));
}

// The returned view points into the cursor's bytes and lives only as long as they do. On failure
// the position stays where it was. A count of 0 gives an empty view, even at the end of the input.
std::expected<storage::BytesView, EngineError> take_artifact_bytes(ArtifactCursor& cursor, std::uint64_t count,
                                                                   std::string_view label) {
  const std::uint64_t position = cursor.position;
  // Tested by subtraction because the sum could wrap: position 10 plus a count of 2^64 - 5 would
  // come to 5 and pass the end check below.
  if (count > std::numeric_limits<std::uint64_t>::max() - position) {
    return std::unexpected(vector_artifact_data_loss(label));
  }
  const std::uint64_t end = position + count;
  if (end > cursor.bytes.size()) {
    return std::unexpected(vector_artifact_error(labelled("flat vector artifact is truncated while reading ", label, "")));
  }
  // Now that end is known to be within the input, the narrowing casts lose nothing.
  cursor.position = static_cast<std::size_t>(end);
  return cursor.bytes.subspan(static_cast<std::size_t>(position), static_cast<std::size_t>(count));
}

std::expected<std::uint8_t, EngineError> read_artifact_u8(ArtifactCursor& cursor, std::string_view label) {
  auto bytes = take_artifact_bytes(cursor, 1, label);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return (*bytes)[0];
}

std::expected<std::uint32_t, EngineError> read_artifact_u32(ArtifactCursor& cursor, std::string_view label) {
  auto bytes = take_artifact_bytes(cursor, 4, label);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return little_endian<std::uint32_t>(*bytes);
}

std::expected<std::uint64_t, EngineError> read_artifact_u64(ArtifactCursor& cursor, std::string_view label) {
  auto bytes = take_artifact_bytes(cursor, 8, label);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return little_endian<std::uint64_t>(*bytes);
}

// A 32-bit byte length, then the text. A length beyond the input fails in take_artifact_bytes
// before anything is copied. Empty text is accepted here; a field that must not be empty needs its
// own check.
std::expected<std::string, EngineError> read_artifact_text(ArtifactCursor& cursor, std::string_view label) {
  auto length = read_artifact_u32(cursor, label);
  if (!length) return std::unexpected(std::move(length.error()));
  auto bytes = take_artifact_bytes(cursor, *length, label);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string text(storage::text_of(*bytes));
  if (!is_valid_utf8(text)) {
    return std::unexpected(vector_artifact_error(labelled("flat vector artifact ", label, " is not valid UTF-8")));
  }
  return text;
}

// A fixed number of raw bytes with no length before them; any byte values are accepted.
std::expected<BranchId, EngineError> read_artifact_branch_id(ArtifactCursor& cursor, std::string_view label) {
  auto bytes = take_artifact_bytes(cursor, BranchId::kSize, label);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  BranchId::Bytes raw{};
  std::memcpy(raw.data(), bytes->data(), raw.size());
  return BranchId(raw);
}

// Returns a view rather than a copy; read_flat_artifact_row parses it in place.
std::expected<storage::BytesView, EngineError> read_artifact_metadata_bytes(ArtifactCursor& cursor) {
  auto length = read_artifact_u32(cursor, "metadata");
  if (!length) return std::unexpected(std::move(length.error()));
  return take_artifact_bytes(cursor, *length, "metadata");
}

// An input shorter than the magic is reported as truncated, not as having a wrong magic.
std::expected<void, EngineError> check_artifact_magic(ArtifactCursor& cursor, std::string_view magic) {
  auto bytes = take_artifact_bytes(cursor, magic.size(), "magic");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (storage::text_of(*bytes) != magic) return std::unexpected(vector_artifact_error("flat vector artifact has invalid magic"));
  return {};
}

// Byte 0 is no metric, so a zeroed field is rejected.
std::expected<VectorMetric, EngineError> artifact_metric_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 1: return VectorMetric::Cosine;
    case 2: return VectorMetric::Euclidean;
    case 3: return VectorMetric::DotProduct;
    default: return std::unexpected(vector_artifact_error("flat vector artifact metric is invalid"));
  }
}

// The inverse of artifact_metric_from_byte as long as Cosine, Euclidean and DotProduct have the
// values 0, 1 and 2. Reordering the enum would change the bytes written.
std::uint8_t artifact_metric_byte(VectorMetric metric) { return static_cast<std::uint8_t>(metric) + 1; }

// Accepts 1 to kMaxArtifactIdentityComponentBytes bytes with no NUL among them. The error carries
// the argument code, unlike the errors for malformed bytes.
std::expected<void, EngineError> check_artifact_identity_component(std::string_view text, std::string_view subject) {
  if (text.empty() || text.size() > kMaxArtifactIdentityComponentBytes || text.find('\0') != std::string_view::npos) {
    return std::unexpected(EngineError::new_error(
        kVectorArtifactArgumentCode, labelled("", subject, " is not a valid vector artifact identity component")));
  }
  return {};
}

// Takes 64 bits, so a wider value can be judged before it is narrowed. The largest dimension
// itself is allowed.
std::expected<void, EngineError> check_artifact_dimension(std::uint64_t dimension) {
  if (dimension == 0 || dimension > kMaxArtifactDimension) {
    return std::unexpected(EngineError::new_error(kVectorArtifactArgumentCode,
                                                  "flat vector artifact dimension is outside the supported range"));
  }
  return {};
}

// The sequence of reads is the stored layout, so moving one would misread everything after it.
// Each text is checked before it is moved into the identity, and errors from the name rules are
// passed on unchanged. Branch ids and generations are taken as they stand.
std::expected<VectorArtifactIdentity, EngineError> read_vector_artifact_identity(ArtifactCursor& cursor) {
  VectorArtifactIdentity identity;
  auto artifact_id = read_artifact_text(cursor, "artifact id");
  if (!artifact_id) return std::unexpected(std::move(artifact_id.error()));
  if (auto ok = check_artifact_identity_component(*artifact_id, "artifact id"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  identity.artifact_id = std::move(*artifact_id);
  auto branch = read_artifact_branch_id(cursor, "branch id");
  if (!branch) return std::unexpected(std::move(branch.error()));
  identity.branch_id = *branch;
  auto space = read_artifact_text(cursor, "space");
  if (!space) return std::unexpected(std::move(space.error()));
  if (auto ok = validate_product_space(*space); !ok) return std::unexpected(std::move(ok.error()));
  identity.space = std::move(*space);
  auto collection = read_artifact_text(cursor, "collection");
  if (!collection) return std::unexpected(std::move(collection.error()));
  if (auto ok = validate_vector_collection_name_str(*collection); !ok) return std::unexpected(std::move(ok.error()));
  identity.collection = std::move(*collection);
  auto collection_generation = read_artifact_u64(cursor, "collection generation");
  if (!collection_generation) return std::unexpected(std::move(collection_generation.error()));
  identity.collection_generation = *collection_generation;
  auto source_id = read_artifact_text(cursor, "source id");
  if (!source_id) return std::unexpected(std::move(source_id.error()));
  if (auto ok = check_artifact_identity_component(*source_id, "artifact source id"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  identity.source_id = std::move(*source_id);
  auto source_branch = read_artifact_branch_id(cursor, "source branch id");
  if (!source_branch) return std::unexpected(std::move(source_branch.error()));
  identity.source_branch_id = *source_branch;
  auto source_generation = read_artifact_u64(cursor, "source generation");
  if (!source_generation) return std::unexpected(std::move(source_generation.error()));
  identity.source_generation = *source_generation;
  auto dimension = read_artifact_u32(cursor, "vector dimension");
  if (!dimension) return std::unexpected(std::move(dimension.error()));
  auto metric_byte = read_artifact_u8(cursor, "metric");
  if (!metric_byte) return std::unexpected(std::move(metric_byte.error()));
  auto metric = artifact_metric_from_byte(*metric_byte);
  if (!metric) return std::unexpected(std::move(metric.error()));
  // The dimension is judged after the metric: a block with both wrong names the metric.
  if (auto ok = check_artifact_dimension(*dimension); !ok) return std::unexpected(std::move(ok.error()));
  identity.vector_dimension = *dimension;
  identity.metric = *metric;
  return identity;
}

std::expected<VectorEntry, EngineError> read_flat_artifact_row(ArtifactCursor& cursor, std::uint64_t dimension) {
  VectorEntry entry;
  auto key = read_artifact_text(cursor, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  if (auto ok = validate_bounded_text(*key, 1024, true, "invalid_argument.engine.vector_key", "vector key"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  entry.key = std::move(*key);
  auto version = read_artifact_u64(cursor, "commit version");
  if (!version) return std::unexpected(std::move(version.error()));
  auto timestamp = read_artifact_u64(cursor, "timestamp");
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));
  auto revision = read_artifact_u64(cursor, "vector revision");
  if (!revision) return std::unexpected(std::move(revision.error()));
  entry.version = *version;
  entry.timestamp = *timestamp;
  entry.vector_revision = *revision;
  auto row_dimension = read_artifact_u32(cursor, "embedding dimension");
  if (!row_dimension) return std::unexpected(std::move(row_dimension.error()));
  // Compared before any value is read, so a row with the wrong dimension fails here and not on
  // bytes misread as floats.
  if (*row_dimension != dimension) {
    return std::unexpected(vector_artifact_error("flat vector artifact row dimension does not match identity"));
  }
  // Values are read one at a time: a short file fails at the value it lacks.
  std::vector<float> embedding;
  for (std::uint32_t i = 0; i < *row_dimension; ++i) {
    auto bits = read_artifact_u32(cursor, "embedding value");
    if (!bits) return std::unexpected(std::move(bits.error()));
    // Memory is reserved only once the first value has arrived, so a row cut off before its values
    // allocates nothing for them.
    if (embedding.empty()) embedding.reserve(*row_dimension);
    // Keeps the stored bit pattern exactly; converting the integer by value would give a different
    // number.
    embedding.push_back(std::bit_cast<float>(*bits));
  }
  // Judged as a whole after the last value, so a truncated embedding is reported as truncated even
  // if an earlier value is out of limits.
  if (!validate_embedding_values(embedding)) {
    return std::unexpected(vector_artifact_error("flat vector artifact embedding violates engine limits"));
  }
  entry.embedding = std::move(embedding);
  auto flag = read_artifact_u8(cursor, "metadata flag");
  if (!flag) return std::unexpected(std::move(flag.error()));
  // 1 means a length and JSON text follow, and 0 means the row ends here with metadata left unset.
  // Other flags are errors, since the reader could not tell where the next row begins.
  if (*flag == 1) {
    auto bytes = read_artifact_metadata_bytes(cursor);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto parsed = json::parse(storage::text_of(*bytes));
    if (!parsed) {
      // The parser's message is kept, whereas a breach of the limits below gets a fixed text.
      return std::unexpected(vector_artifact_error("flat vector artifact metadata cannot be decoded: " + parsed.error().message));
    }
    auto checked = validate_vector_metadata(std::move(*parsed));
    if (!checked) return std::unexpected(vector_artifact_error("flat vector artifact metadata violates engine limits"));
    // Held as stored metadata is: keys in byte order, the last of a repeated key kept.
    json::normalize_dynamic(*checked);
    entry.metadata = std::move(*checked);
  } else if (*flag != 0) {
    return std::unexpected(vector_artifact_error("flat vector artifact metadata flag is invalid"));
  }
  return entry;
}

// A failed digest panics rather than returning an error, so callers get a plain array. The
// reported length is checked as well as the return code.
std::array<std::uint8_t, 32> artifact_sha256(storage::BytesView bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    panic("SHA-256 digest failed");
  }
  return digest;
}

// Hashing gives ids of any length or characters a name of fixed length in lower-case hex, and the
// same id always gives the same name.
std::string vector_artifact_object_name(std::string_view artifact_id) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = artifact_sha256(storage::view_of(artifact_id));
  std::string name;
  // 32 bytes make 64 hex digits, and the suffix adds 4.
  name.reserve(68);
  for (std::uint8_t byte : digest) {
    // High half first: 0xA7 becomes "a7".
    name.push_back(kHex[byte >> 4]);
    name.push_back(kHex[byte & 0xF]);
  }
  name.append(".bin");
  return name;
}

// The first 8 digest bytes, read little-endian. The last 8 bytes of the file are left out because
// they hold the checksum itself: for 100 bytes the hash covers 0 to 91. The file must have at
// least 8 bytes, or the subtraction wraps.
std::uint64_t artifact_file_checksum(storage::BytesView file) {
  const auto digest = artifact_sha256(file.first(file.size() - 8));
  return little_endian<std::uint64_t>(storage::BytesView(digest.data(), 8));
}

// The stored value to compare with artifact_file_checksum; it needs the same minimum of 8 bytes.
std::uint64_t artifact_file_checksum_trailer(storage::BytesView file) {
  return little_endian<std::uint64_t>(file.last(8));
}

}  // namespace velmor::engine
