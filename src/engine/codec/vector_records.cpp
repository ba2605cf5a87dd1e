/*
 * Turns vector rows and collection config rows into record bytes and back. Encoding goes through
 * the record writer, except that appended records with finite values are written straight as text
 * in the same layout. Decoding fills a struct through a table of fields, then checks names, the
 * match with the row key and the engine limits. The merge content uses the body reader without
 * those checks. Between calls only a per-thread scratch list of numbers is kept.
 */
#include "engine/codec/vector_records.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/finite_floats.h"
#include "core/json/float_list_text.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "engine/codec/record_envelope.h"
#include "engine/codec/record_kinds.h"
#include "engine/codec/record_reader.h"
#include "engine/codec/record_writer.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/payload_limits.h"

namespace velmor::engine {

namespace {

constexpr std::array<std::uint8_t, 1> kVectorVersionOne = {kRecordFormatV1};
// The position of a name is the numeric value of its VectorMetric, and casts in both directions
// rely on that: "dot_product" stands at 2, as DotProduct does. The names are also the stored text,
// so changing one makes existing rows unreadable.
constexpr std::array<std::string_view, 3> kMetricNames = {"cosine", "euclidean", "dot_product"};

// Reads the envelope and members without applying name, identity or limit rules.
// decode_stored_vector_record_row adds those; vector_record_merge_content does without them.
std::expected<StoredVectorRecord, EngineError> read_vector_record_body(storage::BytesView value) {
  StoredVectorRecord record;
  auto read_embedding = [&](RecordReader& reader, int depth) -> ReadResult {
    // The numbers are read whole into reused room, then narrowed. A
    // magnitude beyond the 32-bit range becomes infinite here and is refused
    // by the value check afterwards.
    thread_local std::vector<double> numbers;
    // The list still holds the numbers of the previous record read on this thread. Clearing drops
    // them but keeps the room.
    numbers.clear();
    if (auto read = reader.read_f64_list(numbers, depth); !read) return read;
    record.embedding.reserve(record.embedding.size() + numbers.size());
    for (const double number : numbers) record.embedding.push_back(narrow_to_f32(number));
    return {};
  };
  auto read_metadata = [&](RecordReader& reader, int depth) -> ReadResult {
    auto read = reader.read_dynamic(depth);
    if (!read) return std::unexpected(std::move(read.error()));
    record.metadata = std::move(*read);
    return {};
  };
  // The fields refer to record directly or through the capturing lambdas, so record must outlive
  // the decode call. Metadata alone is marked optional.
  const std::array<RecordField, 5> fields = {
      text_field("collection", record.collection),
      text_field("key", record.key),
      u64_field("vector_revision", record.vector_revision),
      custom_field("embedding", read_embedding),
      custom_field("metadata", read_metadata, true),
  };
  // The values land in record through those references, so the result is looked at only for its
  // error.
  auto decoded = decode_record_value(kVectorRecord, value, kVectorVersionOne, [&](RecordReader& reader) {
    return reader.read_record("StoredVectorRecord", fields, 0);
  });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return record;
}

void write_vector_record(RecordWriter& writer, std::string_view collection, std::string_view key,
                         std::uint64_t vector_revision, std::span<const float> embedding,
                         const std::optional<json::Value>& metadata) {
  // The order of these calls is the member order in the row. append_record_head spells out the
  // same order by hand, so a change here has to be made there too.
  RecordObjectWriter object = writer.object();
  object.text("collection", collection);
  object.text("key", key);
  object.u64("vector_revision", vector_revision);
  object.f32_list("embedding", embedding);
  if (metadata) {
    object.dynamic("metadata", *metadata);
  } else {
    object.null("metadata");
  }
  object.finish();
}

}  // namespace

// The value is used as an index without a range check, so metric must be one of the three
// enumerators.
std::string_view vector_metric_name(VectorMetric metric) { return kMetricNames[static_cast<std::size_t>(metric)]; }

std::expected<storage::Bytes, EngineError> encode_stored_vector_record(std::string_view collection,
                                                                       std::string_view key,
                                                                       std::uint64_t vector_revision,
                                                                       std::span<const float> embedding,
                                                                       const std::optional<json::Value>& metadata) {
  RecordWriter writer;
  write_vector_record(writer, collection, key, vector_revision, embedding, metadata);
  // write_vector_record returns nothing, so a value the writer refuses shows up only in the result
  // of finish.
  return std::move(writer).finish(kVectorRecord);
}

namespace {

// A record of finite values up to its metadata: the fixed member names as
// they stand rather than each quoted and checked, the values by the writers
// the record writer uses.
void append_record_head(std::string& out, std::string_view collection, std::string_view key,
                        std::uint64_t vector_revision, std::span<const float> embedding) {
  // Leaves the object open after the metadata name; the caller must add one JSON value and the
  // closing brace. Collection "c", key "k", revision 7 and one element 0.5 give the version byte,
  // then {"collection":"c","key":"k","vector_revision":7,"embedding":[0.5],"metadata":
  out.push_back(static_cast<char>(kRecordFormatV1));
  out.append("{\"collection\":");
  json::write_string(out, collection);
  out.append(",\"key\":");
  json::write_string(out, key);
  out.append(",\"vector_revision\":");
  json::write_u64(out, vector_revision);
  out.append(",\"embedding\":[");
  json::append_float_output_list(out, embedding);
  out.append("],\"metadata\":");
}

}  // namespace

std::expected<void, EngineError> append_stored_vector_record(std::string& out, std::string_view collection,
                                                             std::string_view key, std::uint64_t vector_revision,
                                                             std::span<const float> embedding,
                                                             const std::optional<json::Value>& metadata) {
  // The record every import row writes. A value without a JSON form takes
  // the record writer, for its refusal.
  if (all_finite_f32(embedding) && (!metadata || !holds_non_finite(*metadata))) {
    // The finite checks come before the first append, so this branch never has a partial row to
    // take back.
    append_record_head(out, collection, key, vector_revision, embedding);
    if (metadata) {
      // Sorted keys make the bytes depend on the metadata's content and not on the order its
      // members were added.
      json::write_value(out, *metadata, /*sort_keys=*/true);
    } else {
      json::write_null(out);
    }
    out.push_back('}');
    return {};
  }
  // Taken before the buffer is moved into the writer, since the size of out cannot be relied on
  // after that.
  const std::size_t before = out.size();
  RecordWriter writer(std::move(out), kRecordFormatV1);
  write_vector_record(writer, collection, key, vector_revision, embedding, metadata);
  // Copied out before take_buffer uses up the writer. The buffer then goes back to out on both
  // paths, because it also holds the rows appended earlier.
  std::optional<std::string> failure = writer.failure();
  out = std::move(writer).take_buffer();
  if (failure) {
    // Cuts off the partial row: if out held 120 bytes and the writer added 40 before failing, it
    // is 120 bytes again.
    out.resize(before);
    return std::unexpected(record_encode_error(kVectorRecord, *failure));
  }
  return {};
}

std::expected<void, EngineError> append_stored_vector_record(std::string& out, std::string_view collection,
                                                             std::string_view key, std::uint64_t vector_revision,
                                                             std::span<const float> embedding,
                                                             std::string_view metadata_text) {
  if (!all_finite_f32(embedding)) {
    // Refused for its embedding whatever the metadata: the tree's road
    // gives the refusal.
    auto tree = json::parse(metadata_text);
    // Text that does not parse is passed on as absent metadata, which makes no difference because
    // the embedding already decides the outcome.
    std::optional<json::Value> metadata;
    if (tree) metadata = std::move(*tree);
    // The optional selects the tree overload. Its finite check fails on the same embedding, so it
    // takes the record writer, which reports the refusal and restores out.
    return append_stored_vector_record(out, collection, key, vector_revision, embedding, metadata);
  }
  append_record_head(out, collection, key, vector_revision, embedding);
  // The text is not parsed here, so it must already be one whole object in stored form. An empty
  // text would leave "metadata":} in the row.
  out.append(metadata_text);
  out.push_back('}');
  return {};
}

std::expected<StoredVectorRecord, EngineError> decode_stored_vector_record_row(std::string_view row_collection,
                                                                               std::string_view row_key,
                                                                               storage::BytesView value) {
  auto record = read_vector_record_body(value);
  if (!record) return std::unexpected(std::move(record.error()));
  // The name rules run before the comparison with the row key, so a malformed stored name is
  // reported as invalid and not as a mismatch.
  if (!vector_collection_name_rule(record->collection)) {
    return std::unexpected(record_check_error(kVectorRecord, "stored vector record collection name is invalid"));
  }
  if (!vector_key_rule(record->key)) {
    return std::unexpected(record_check_error(kVectorRecord, "stored vector record key is invalid"));
  }
  if (record->collection != row_collection || record->key != row_key) {
    return std::unexpected(
        record_check_error(kVectorRecord, "stored vector record identity does not match its row key"));
  }
  // Elements that narrowing turned into an infinity are refused here: a stored 1e39 is beyond the
  // float range and arrives as infinity.
  if (!validate_embedding_values(record->embedding)) {
    return std::unexpected(record_check_error(kVectorRecord, "stored vector embedding violates engine limits"));
  }
  if (record->metadata) {
    // The validator takes the metadata by move and hands it back, so the result must be stored
    // again below; otherwise the record would keep a moved-from value.
    auto checked = validate_vector_metadata(std::move(*record->metadata));
    if (!checked) {
      return std::unexpected(record_check_error(kVectorRecord, "stored vector metadata violates engine limits"));
    }
    record->metadata = std::move(*checked);
  }
  return record;
}

std::expected<storage::Bytes, EngineError> vector_record_merge_content(storage::BytesView value) {
  auto record = read_vector_record_body(value);
  if (!record) return std::unexpected(std::move(record.error()));
  // Collection, key and revision are left out, so two records that differ only in vector_revision
  // give equal bytes.
  std::string text = "{\"embedding\":[";
  for (std::size_t i = 0; i < record->embedding.size(); ++i) {
    if (i != 0) text.push_back(',');
    // Writes the widened value, not the short float text of the row: a stored 0.1 becomes the
    // nearest float and widens to about 0.10000000149.
    json::write_f64(text, static_cast<double>(record->embedding[i]));
  }
  text.append("],\"metadata\":");
  if (record->metadata) {
    json::write_value(text, *record->metadata, true);
  } else {
    json::write_null(text);
  }
  text.push_back('}');
  // The view points into text, so the bytes are copied into the result while text is still alive.
  const storage::BytesView bytes = storage::view_of(text);
  return storage::Bytes(bytes.begin(), bytes.end());
}

std::expected<storage::Bytes, EngineError> encode_stored_collection_config(std::string_view collection,
                                                                           const VectorCollectionConfig& config) {
  RecordWriter writer;
  RecordObjectWriter object = writer.object();
  object.text("collection", collection);
  // The dimension is written without a range check; decode_stored_collection_config is where one
  // outside the limits is refused.
  object.u64("dimension", config.dimension);
  object.unit_enum("metric", vector_metric_name(config.metric));
  // An absent model adds no member at all, whereas absent metadata in a vector record is written
  // as null.
  if (config.embedding_model) object.text("embedding_model", *config.embedding_model);
  object.finish();
  return std::move(writer).finish(kVectorCollectionConfigRecord);
}

std::expected<VectorCollectionConfig, EngineError> decode_stored_collection_config(std::string_view row_collection,
                                                                                   storage::BytesView value) {
  std::string collection;
  VectorCollectionConfig config;
  auto read_metric = [&](RecordReader& reader, int depth) -> ReadResult {
    // Gives the position of the stored name in kMetricNames, which the cast below takes as the
    // enumerator: "euclidean" is 1, so Euclidean.
    auto metric = reader.read_unit_enum("VectorMetric", kMetricNames, depth);
    if (!metric) return std::unexpected(std::move(metric.error()));
    config.metric = static_cast<VectorMetric>(*metric);
    return {};
  };
  auto read_model = [&](RecordReader& reader, int) -> ReadResult {
    auto text = reader.read_text();
    if (!text) return std::unexpected(std::move(text.error()));
    auto model = validate_embedding_model(std::move(*text));
    // The model rule runs while the member is being read, so its own code and message are carried
    // in the reader's error. The checks after decoding use fixed messages instead.
    if (!model) return std::unexpected(reader.error_after_value(model.error().code() + ": " + model.error().message()));
    config.embedding_model = std::move(*model);
    return {};
  };
  const std::array<RecordField, 4> fields = {
      text_field("collection", collection),
      u64_field("dimension", config.dimension),
      custom_field("metric", read_metric),
      custom_field("embedding_model", read_model, true),
  };
  auto decoded = decode_record_value(kVectorCollectionConfigRecord, value, kVectorVersionOne, [&](RecordReader& reader) {
    return reader.read_record("StoredCollectionConfig", fields, 0);
  });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (!vector_collection_name_rule(collection)) {
    return std::unexpected(record_check_error(kVectorCollectionConfigRecord, "stored vector collection name is invalid"));
  }
  if (collection != row_collection) {
    return std::unexpected(
        record_check_error(kVectorCollectionConfigRecord, "stored vector collection name does not match its row key"));
  }
  // Both limits are themselves allowed. A dimension of 0 is refused here, so a decoded config
  // never carries the struct's default.
  if (config.dimension < kMinEmbeddingDimension || config.dimension > kMaxEmbeddingDimension) {
    return std::unexpected(
        record_check_error(kVectorCollectionConfigRecord, "stored vector collection config violates engine limits"));
  }
  return config;
}

float narrow_to_f32(double value) {
  // Values from the rounding midpoint above the largest float on round to an
  // infinity, as the IEEE conversion does; the cast itself is only defined
  // inside the float range.
  constexpr double kOverflowFrom = 0x1.ffffffp127;
  // The largest float is 0x1.fffffep127 and the next step would be 2 to the 128th; their midpoint
  // rounds to even, which is upwards, hence the inclusive comparison. Anything just below it
  // rounds to the largest float. NaN fails both comparisons and reaches the cast.
  if (value >= kOverflowFrom) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflowFrom) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

std::expected<float, EngineError> check_embedding_f32_underflow(double value) {
  const float narrowed = narrow_to_f32(value);
  // The first test lets a true zero through, of either sign. 1e-50 narrows to 0 and is refused,
  // while 1e-40 survives as a subnormal float and passes.
  if (value != 0.0 && narrowed == 0.0f) {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.vector_embedding",
                                                  "vector embedding value underflows to zero in f32"));
  }
  return narrowed;
}

}  // namespace velmor::engine
