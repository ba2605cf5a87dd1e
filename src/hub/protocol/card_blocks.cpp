/*
 * Decodes the blocks of a dataset card from JSON through a WireDecoder and writes the sample
 * preview back out. A record has a table of field names, wrapped in a RecordShape, and a reader
 * that passes the shape and a callback to read_record; the callback gets a field's index and fills
 * the matching member. Larger readers are built from smaller ones, down to single namespaces,
 * collections and streams. Errors travel up as unexpected results. write_sample_preview emits its
 * keys in the order of the same tables, so tables, callbacks and writer have to change together.
 */
#include "hub/protocol/card_blocks.h"

#include <array>

#include "core/json/writer.h"
#include "hub/protocol/field_readers.h"

namespace velmor::hub::protocol {

namespace {

// --- features and provenance ---------------------------------------------------

constexpr std::array<FieldShape, 2> kHighlightFields = {{{"name"}, {"is_default"}}};
// The element count in the second text repeats the size of the field array, so adding a field
// means changing both.
constexpr RecordShape kHighlightShape{"struct BranchHighlight", "struct BranchHighlight with 2 elements",
                                      kHighlightFields};
// The two true flags stand on exactly those fields, here and in the other tables, that are read
// through read_optional or read_optional_list.
constexpr std::array<FieldShape, 4> kFeaturesFields = {
    {{"branches"}, {"time_travel_highlights"}, {"multi_primitive_demos"}, {"example_notebook", true, true}}};
constexpr RecordShape kFeaturesShape{"struct VelmorFeatures", "struct VelmorFeatures with 4 elements",
                                     kFeaturesFields};
constexpr std::array<FieldShape, 3> kProvenanceFields = {
    {{"source"}, {"curator"}, {"license_text_url", true, true}}};
constexpr RecordShape kProvenanceShape{"struct Provenance", "struct Provenance with 3 elements", kProvenanceFields};

WireResult<BranchHighlight> read_highlight(WireDecoder& d) {
  return read_record<BranchHighlight>(d, kHighlightShape, [&](BranchHighlight& h, std::size_t i) -> WireResult<void> {
    // Index 0 is `name` and the other index is `is_default`, as listed in kHighlightFields.
    // Reordering that array without this callback would send the name to read_bool.
    if (i == 0) return read_into(d, h.name, read_hub_branch_name);
    return read_into(d, h.is_default, read_bool);
  });
}

// --- schema --------------------------------------------------------------------

constexpr std::array<FieldShape, 4> kSchemaFields = {
    {{"kv", true, true}, {"json", true, true}, {"vectors", true, true}, {"events", true, true}}};
// All four fields carry the flags, in step with the four read_optional calls in
// read_dataset_schema.
constexpr RecordShape kSchemaShape{"struct DatasetSchema", "struct DatasetSchema with 4 elements", kSchemaFields};
constexpr std::array<FieldShape, 1> kKvSchemaFields = {{{"namespaces"}}};
constexpr RecordShape kKvSchemaShape{"struct KvSchema", "struct KvSchema with 1 element", kKvSchemaFields};
constexpr std::array<FieldShape, 3> kNamespaceFields = {{{"prefix"}, {"value_type"}, {"entry_count"}}};
constexpr RecordShape kNamespaceShape{"struct KvNamespace", "struct KvNamespace with 3 elements", kNamespaceFields};
constexpr std::array<FieldShape, 1> kJsonSchemaFields = {{{"fields"}}};
constexpr RecordShape kJsonSchemaShape{"struct JsonSchema", "struct JsonSchema with 1 element", kJsonSchemaFields};
constexpr std::array<FieldShape, 1> kVectorsSchemaFields = {{{"collections"}}};
constexpr RecordShape kVectorsSchemaShape{"struct VectorsSchema", "struct VectorsSchema with 1 element",
                                          kVectorsSchemaFields};
constexpr std::array<FieldShape, 4> kCollectionFields = {{{"name"}, {"dimension"}, {"count"}, {"metric"}}};
constexpr RecordShape kCollectionShape{"struct VectorCollection", "struct VectorCollection with 4 elements",
                                       kCollectionFields};
constexpr std::array<FieldShape, 1> kEventsSchemaFields = {{{"streams"}}};
constexpr RecordShape kEventsSchemaShape{"struct EventsSchema", "struct EventsSchema with 1 element",
                                         kEventsSchemaFields};
constexpr std::array<FieldShape, 2> kStreamFields = {{{"name"}, {"event_shape"}}};
constexpr RecordShape kStreamShape{"struct EventStream", "struct EventStream with 2 elements", kStreamFields};

// The last field is handled by default, so every path returns a result. A fourth name in
// kNamespaceFields without its own case would land there too and be read into entry_count.
WireResult<KvNamespace> read_namespace(WireDecoder& d) {
  return read_record<KvNamespace>(d, kNamespaceShape, [&](KvNamespace& n, std::size_t i) -> WireResult<void> {
    switch (i) {
      case 0: return read_into(d, n.prefix, read_text);
      case 1: return read_into(d, n.value_type, read_text);
      default: return read_into(d, n.entry_count, read_u64);
    }
  });
}

// With one field the index can be ignored. A second name in kKvSchemaFields would need a test of
// the index, or both fields would be read as namespaces. The other single-field schemas below work
// the same way.
WireResult<KvSchema> read_kv_schema(WireDecoder& d) {
  return read_record<KvSchema>(d, kKvSchemaShape,
                               [&](KvSchema& s, std::size_t) { return read_list_into(d, s.namespaces, read_namespace); });
}

// The keys of `fields` are chosen by the card and not known beforehand, so they go through
// read_text_map instead of a RecordShape.
WireResult<JsonSchema> read_json_schema(WireDecoder& d) {
  return read_record<JsonSchema>(d, kJsonSchemaShape,
                                 [&](JsonSchema& s, std::size_t) { return read_into(d, s.fields, read_text_map); });
}

WireResult<VectorCollection> read_collection(WireDecoder& d) {
  return read_record<VectorCollection>(d, kCollectionShape, [&](VectorCollection& c, std::size_t i) -> WireResult<void> {
    switch (i) {
      case 0: return read_into(d, c.name, read_text);
      // dimension is a 32-bit member and count a 64-bit one; the reader has to match the width of
      // the member it fills.
      case 1: return read_into(d, c.dimension, read_u32);
      case 2: return read_into(d, c.count, read_u64);
      default: {
        // read_enum also needs the table of names and so does not have the one-argument form that
        // read_into is given elsewhere. The result is therefore checked and stored by hand, and
        // metric keeps its old value on failure.
        auto m = read_enum<VectorCollectionMetric>(d, kVectorCollectionMetricNames);
        if (!m) return std::unexpected(std::move(m.error()));
        c.metric = *m;
        return {};
      }
    }
  });
}

WireResult<VectorsSchema> read_vectors_schema(WireDecoder& d) {
  return read_record<VectorsSchema>(
      d, kVectorsSchemaShape, [&](VectorsSchema& s, std::size_t) { return read_list_into(d, s.collections, read_collection); });
}

WireResult<EventStream> read_stream(WireDecoder& d) {
  return read_record<EventStream>(d, kStreamShape, [&](EventStream& s, std::size_t i) -> WireResult<void> {
    if (i == 0) return read_into(d, s.name, read_text);
    // An event shape may be any JSON value and is kept as a json::Value. any_value is a member of
    // the decoder, so a lambda turns it into a callable that takes one.
    return read_into(d, s.event_shape, [](WireDecoder& w) { return w.any_value(); });
  });
}

WireResult<EventsSchema> read_events_schema(WireDecoder& d) {
  return read_record<EventsSchema>(d, kEventsSchemaShape,
                                   [&](EventsSchema& s, std::size_t) { return read_list_into(d, s.streams, read_stream); });
}

// --- sample preview ------------------------------------------------------------

constexpr std::array<FieldShape, 5> kPreviewFields = {{{"kv", true, true},
                                                       {"json", true, true},
                                                       {"vectors", true, true},
                                                       {"events", true, true},
                                                       {"branches", true, true}}};
// The position in kPreviewFields is the index read_sample_preview switches on: 0 for kv up to 4
// for branches.
constexpr RecordShape kPreviewShape{"struct SamplePreview", "struct SamplePreview with 5 elements", kPreviewFields};
constexpr std::array<FieldShape, 2> kKvSampleFields = {{{"key"}, {"value_summary"}}};
constexpr RecordShape kKvSampleShape{"struct KvSampleEntry", "struct KvSampleEntry with 2 elements", kKvSampleFields};
constexpr std::array<FieldShape, 2> kJsonSampleFields = {{{"path"}, {"example_value"}}};
constexpr RecordShape kJsonSampleShape{"struct JsonSampleEntry", "struct JsonSampleEntry with 2 elements",
                                       kJsonSampleFields};
constexpr std::array<FieldShape, 4> kVectorSampleFields = {
    {{"collection"}, {"dimension"}, {"example_metadata"}, {"vector_preview"}}};
constexpr RecordShape kVectorSampleShape{"struct VectorSampleEntry", "struct VectorSampleEntry with 4 elements",
                                         kVectorSampleFields};
constexpr std::array<FieldShape, 3> kEventSampleFields = {{{"stream"}, {"timestamp"}, {"event_summary"}}};
constexpr RecordShape kEventSampleShape{"struct EventSampleEntry", "struct EventSampleEntry with 3 elements",
                                        kEventSampleFields};
constexpr std::array<FieldShape, 3> kBranchSampleFields = {{{"name"}, {"created"}, {"is_default"}}};
constexpr RecordShape kBranchSampleShape{"struct BranchSampleEntry", "struct BranchSampleEntry with 3 elements",
                                         kBranchSampleFields};

// Both fields are text, so swapped indices would still decode and put each string in the wrong
// member without any error.
WireResult<KvSampleEntry> read_kv_sample(WireDecoder& d) {
  return read_record<KvSampleEntry>(d, kKvSampleShape, [&](KvSampleEntry& e, std::size_t i) -> WireResult<void> {
    if (i == 0) return read_into(d, e.key, read_text);
    return read_into(d, e.value_summary, read_text);
  });
}

WireResult<JsonSampleEntry> read_json_sample(WireDecoder& d) {
  return read_record<JsonSampleEntry>(d, kJsonSampleShape, [&](JsonSampleEntry& e, std::size_t i) -> WireResult<void> {
    if (i == 0) return read_into(d, e.path, read_text);
    // The example may have any JSON type, unlike the metadata of a vector sample, which
    // read_object_value limits to objects.
    return read_into(d, e.example_value, [](WireDecoder& w) { return w.any_value(); });
  });
}

// any_value alone would also accept a number or a list. The first character decides before
// anything is decoded: `{` goes on, while `[1]` fails as an invalid type with kExpectMap as the
// expectation.
WireResult<json::Value> read_object_value(WireDecoder& d) {
  if (d.peek() != '{') return std::unexpected(d.invalid_type(kExpectMap));
  return d.any_value();
}

WireResult<VectorSampleEntry> read_vector_sample(WireDecoder& d) {
  return read_record<VectorSampleEntry>(d, kVectorSampleShape,
                                        [&](VectorSampleEntry& e, std::size_t i) -> WireResult<void> {
                                          switch (i) {
                                            case 0: return read_into(d, e.collection, read_text);
                                            case 1: return read_into(d, e.dimension, read_u32);
                                            case 2: return read_into(d, e.example_metadata, read_object_value);
                                            default:
                                              // The elements are bare numbers, so no record shape
                                              // is needed; the lambda only adapts the decoder's
                                              // f64 member to the reader form that read_list_into
                                              // takes.
                                              return read_list_into(d, e.vector_preview,
                                                                    [](WireDecoder& w) { return w.f64(); });
                                          }
                                        });
}

WireResult<EventSampleEntry> read_event_sample(WireDecoder& d) {
  return read_record<EventSampleEntry>(d, kEventSampleShape, [&](EventSampleEntry& e, std::size_t i) -> WireResult<void> {
    switch (i) {
      case 0: return read_into(d, e.stream, read_text);
      // Held as a time::DateTime rather than as the card's text, so write_date_time formats it
      // anew on output.
      case 1: return read_into(d, e.timestamp, read_date_time);
      default: return read_into(d, e.event_summary, read_text);
    }
  });
}

WireResult<BranchSampleEntry> read_branch_sample(WireDecoder& d) {
  return read_record<BranchSampleEntry>(d, kBranchSampleShape,
                                        [&](BranchSampleEntry& e, std::size_t i) -> WireResult<void> {
                                          switch (i) {
                                            // The same reader as in read_highlight, so both blocks
                                            // apply one rule to branch names. Collection and
                                            // stream names are read as plain text instead.
                                            case 0: return read_into(d, e.name, read_hub_branch_name);
                                            case 1: return read_into(d, e.created, read_date_time);
                                            default: return read_into(d, e.is_default, read_bool);
                                          }
                                        });
}

// An optional list of entries: null gives none.
template <class T, class Read>
WireResult<void> read_optional_list(WireDecoder& d, std::optional<std::vector<T>>& slot, Read&& read) {
  // The list is built in a local vector and handed over only when complete, so a failing element
  // leaves no half-filled list in slot. An empty list gives a present vector without entries,
  // which is not the same as null.
  return read_optional(d, slot, [&](WireDecoder& w) -> WireResult<std::vector<T>> {
    std::vector<T> out;
    // The error is wrapped again because a WireResult<void> cannot be returned as a WireResult of
    // a vector.
    if (auto r = read_list_into(w, out, read); !r) return std::unexpected(std::move(r.error()));
    return out;
  });
}

// The formatted time goes through write_string and so becomes a quoted JSON string.
void write_date_time(std::string& out, const time::DateTime& value) { json::write_string(out, time::format_rfc3339(value)); }

template <class T, class WriteEntry>
void write_list(json::ObjectWriter& o, std::string_view key, const std::optional<std::vector<T>>& list,
                WriteEntry&& write_entry) {
  // Has to return before o.key, which starts the member. An absent list thus leaves no key at all,
  // while a present but empty one is written as an empty array.
  if (!list) return;
  json::ArrayWriter a(o.key(key));
  // element() gives the buffer to write the next entry into, so write_entry must put exactly one
  // JSON value there per call.
  for (const auto& entry : *list) write_entry(a.element(), entry);
  a.finish();
}

}  // namespace

WireResult<std::map<std::string, std::string>> read_text_map(WireDecoder& d) {
  std::map<std::string, std::string> out;
  // The key arrives while its value is still unread, so the callback has to take that one value
  // from d itself. A value that is not text makes it return the decoder's error.
  auto r = d.map([&](std::string key) -> WireResult<void> {
    auto value = d.text();
    if (!value) return std::unexpected(std::move(value.error()));
    // insert would keep the first value of a repeated key. With insert_or_assign,
    // `{"a":"x","a":"y"}` ends with a as `y`.
    out.insert_or_assign(std::move(key), std::move(*value));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

WireResult<VelmorFeatures> read_velmor_features(WireDecoder& d) {
  return read_record<VelmorFeatures>(d, kFeaturesShape, [&](VelmorFeatures& f, std::size_t i) -> WireResult<void> {
    switch (i) {
      // Highlights are records and need a reader per element, while the two text lists below have
      // read_text_list, which returns a whole list and so fits read_into.
      case 0: return read_list_into(d, f.branches, read_highlight);
      case 1: return read_into(d, f.time_travel_highlights, read_text_list);
      case 2: return read_into(d, f.multi_primitive_demos, read_text_list);
      default: return read_optional(d, f.example_notebook, read_text);
    }
  });
}

WireResult<Provenance> read_provenance(WireDecoder& d) {
  return read_record<Provenance>(d, kProvenanceShape, [&](Provenance& p, std::size_t i) -> WireResult<void> {
    switch (i) {
      case 0: return read_into(d, p.source, read_text);
      case 1: return read_into(d, p.curator, read_text);
      // The only member of the three that is a std::optional, matching the flags in
      // kProvenanceFields.
      default: return read_optional(d, p.license_text_url, read_text);
    }
  });
}

// A block that is null leaves its member without a value. A present one descends step by step: for
// events through read_events_schema, then read_list_into, then read_stream for each stream.
WireResult<DatasetSchema> read_dataset_schema(WireDecoder& d) {
  return read_record<DatasetSchema>(d, kSchemaShape, [&](DatasetSchema& s, std::size_t i) -> WireResult<void> {
    switch (i) {
      case 0: return read_optional(d, s.kv, read_kv_schema);
      case 1: return read_optional(d, s.json, read_json_schema);
      case 2: return read_optional(d, s.vectors, read_vectors_schema);
      default: return read_optional(d, s.events, read_events_schema);
    }
  });
}

// A further list needs an entry struct, a shape and a reader, a name in kPreviewFields, a case
// here before default, and a write_list call in write_sample_preview.
WireResult<SamplePreview> read_sample_preview(WireDecoder& d) {
  return read_record<SamplePreview>(d, kPreviewShape, [&](SamplePreview& p, std::size_t i) -> WireResult<void> {
    switch (i) {
      case 0: return read_optional_list(d, p.kv, read_kv_sample);
      case 1: return read_optional_list(d, p.json, read_json_sample);
      case 2: return read_optional_list(d, p.vectors, read_vector_sample);
      case 3: return read_optional_list(d, p.events, read_event_sample);
      default: return read_optional_list(d, p.branches, read_branch_sample);
    }
  });
}

void write_sample_preview(std::string& out, const SamplePreview& p) {
  // Stays open across the five write_list calls and is finished last. A preview without any lists
  // comes out as an empty object.
  json::ObjectWriter o(out);
  // One entry with key `a` and summary `b` gives the JSON
  // `{"kv":[{"key":"a","value_summary":"b"}]}`. The lambda opens its own object inside the array
  // element and finishes it before the next element starts.
  write_list(o, "kv", p.kv, [](std::string& w, const KvSampleEntry& e) {
    json::ObjectWriter eo(w);
    json::write_string(eo.key("key"), e.key);
    json::write_string(eo.key("value_summary"), e.value_summary);
    eo.finish();
  });
  write_list(o, "json", p.json, [](std::string& w, const JsonSampleEntry& e) {
    json::ObjectWriter eo(w);
    json::write_string(eo.key("path"), e.path);
    json::write_value(eo.key("example_value"), e.example_value);
    eo.finish();
  });
  write_list(o, "vectors", p.vectors, [](std::string& w, const VectorSampleEntry& e) {
    json::ObjectWriter eo(w);
    json::write_string(eo.key("collection"), e.collection);
    // The 32-bit dimension widens to 64 bits without loss, so one integer writer is enough.
    json::write_u64(eo.key("dimension"), e.dimension);
    json::write_value(eo.key("example_metadata"), e.example_metadata);
    // The inner array must be finished before eo, or the entry's object would be closed while its
    // last member is still open.
    json::ArrayWriter numbers(eo.key("vector_preview"));
    for (double v : e.vector_preview) json::write_f64(numbers.element(), v);
    numbers.finish();
    eo.finish();
  });
  write_list(o, "events", p.events, [](std::string& w, const EventSampleEntry& e) {
    json::ObjectWriter eo(w);
    json::write_string(eo.key("stream"), e.stream);
    write_date_time(eo.key("timestamp"), e.timestamp);
    json::write_string(eo.key("event_summary"), e.event_summary);
    eo.finish();
  });
  // Keys follow kBranchSampleFields, so read_branch_sample can take this output back in.
  write_list(o, "branches", p.branches, [](std::string& w, const BranchSampleEntry& e) {
    json::ObjectWriter eo(w);
    json::write_string(eo.key("name"), e.name);
    write_date_time(eo.key("created"), e.created);
    json::write_bool(eo.key("is_default"), e.is_default);
    eo.finish();
  });
  o.finish();
}

}  // namespace velmor::hub::protocol
