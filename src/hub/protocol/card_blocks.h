/*
 * Holds the decoded form of each block as plain structs that own their strings and lists, with one
 * reader per top-level block. Blocks nest by value: DatasetSchema contains the schemas and
 * SamplePreview the lists of sample entries. std::optional marks what may have no value, so an
 * absent list and an empty one stay distinct. Equality is memberwise; a new member joins the
 * comparison by itself, but it also needs a name and an index in its reader.
 */
#pragma once
// The blocks of a dataset card: features with branch highlights, provenance,
// the per-primitive schema and the sample preview.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/time/rfc3339.h"
#include "hub/protocol/wire_decoder.h"
#include "hub/protocol/wire_enums.h"

namespace velmor::hub::protocol {

struct BranchHighlight {
  std::string name;
  bool is_default = false;
  bool operator==(const BranchHighlight&) const = default;
};

struct VelmorFeatures {
  std::vector<BranchHighlight> branches;
  std::vector<std::string> time_travel_highlights;
  std::vector<std::string> multi_primitive_demos;
  std::optional<std::string> example_notebook;
  bool operator==(const VelmorFeatures&) const = default;
};

struct Provenance {
  std::string source;
  std::string curator;
  std::optional<std::string> license_text_url;
  bool operator==(const Provenance&) const = default;
};

struct KvNamespace {
  std::string prefix;
  std::string value_type;
  std::uint64_t entry_count = 0;
  bool operator==(const KvNamespace&) const = default;
};
struct KvSchema {
  std::vector<KvNamespace> namespaces;
  bool operator==(const KvSchema&) const = default;
};
struct JsonSchema {
  std::map<std::string, std::string> fields;  // byte order of the keys
  bool operator==(const JsonSchema&) const = default;
};
struct VectorCollection {
  std::string name;
  std::uint32_t dimension = 0;
  std::uint64_t count = 0;
  // Cosine is only the value of a freshly built struct; read_collection replaces it with the
  // metric it reads.
  VectorCollectionMetric metric = VectorCollectionMetric::Cosine;
  bool operator==(const VectorCollection&) const = default;
};
struct VectorsSchema {
  std::vector<VectorCollection> collections;
  bool operator==(const VectorsSchema&) const = default;
};
struct EventStream {
  std::string name;
  // Free-form JSON. The defaulted comparison below depends on json::Value having an equality of
  // its own.
  json::Value event_shape;
  bool operator==(const EventStream&) const = default;
};
struct EventsSchema {
  std::vector<EventStream> streams;
  bool operator==(const EventsSchema&) const = default;
};
struct DatasetSchema {
  // No value here is not equal to a KvSchema whose namespaces list is empty; the same goes for the
  // other three.
  std::optional<KvSchema> kv;
  std::optional<JsonSchema> json;
  std::optional<VectorsSchema> vectors;
  std::optional<EventsSchema> events;
  bool operator==(const DatasetSchema&) const = default;
};

struct KvSampleEntry {
  std::string key;
  std::string value_summary;
  bool operator==(const KvSampleEntry&) const = default;
};
struct JsonSampleEntry {
  std::string path;
  json::Value example_value;
  bool operator==(const JsonSampleEntry&) const = default;
};
struct VectorSampleEntry {
  std::string collection;
  // Stated on its own in the card; the reader does not derive it from the length of
  // vector_preview.
  std::uint32_t dimension = 0;
  json::Value example_metadata;  // an object
  std::vector<double> vector_preview;
  // Doubles are compared exactly, so a NaN in vector_preview makes an entry unequal even to
  // itself.
  bool operator==(const VectorSampleEntry&) const = default;
};
struct EventSampleEntry {
  std::string stream;
  time::DateTime timestamp;
  std::string event_summary;
  bool operator==(const EventSampleEntry&) const = default;
};
struct BranchSampleEntry {
  std::string name;
  time::DateTime created;
  bool is_default = false;
  bool operator==(const BranchSampleEntry&) const = default;
};
struct SamplePreview {
  // On writing, no value drops the key and an empty vector gives an empty list.
  std::optional<std::vector<KvSampleEntry>> kv;
  std::optional<std::vector<JsonSampleEntry>> json;
  std::optional<std::vector<VectorSampleEntry>> vectors;
  std::optional<std::vector<EventSampleEntry>> events;
  std::optional<std::vector<BranchSampleEntry>> branches;
  bool operator==(const SamplePreview&) const = default;
};

// The readers advance the caller's decoder and return either a whole block or an error, not a
// partly filled block.
WireResult<VelmorFeatures> read_velmor_features(WireDecoder& decoder);
WireResult<Provenance> read_provenance(WireDecoder& decoder);
WireResult<DatasetSchema> read_dataset_schema(WireDecoder& decoder);
WireResult<SamplePreview> read_sample_preview(WireDecoder& decoder);

// A map whose member values are all strings; a repeated key keeps its last value.
WireResult<std::map<std::string, std::string>> read_text_map(WireDecoder& decoder);

// Only the lists a preview holds are written; each entry with all its keys.
void write_sample_preview(std::string& out, const SamplePreview& preview);

}  // namespace velmor::hub::protocol
