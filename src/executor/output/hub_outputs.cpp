#include "executor/output/hub_outputs.h"

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "executor/output/optional_field.h"
#include "hub/protocol/card_blocks.h"

namespace velmor::executor {

namespace proto = velmor::hub::protocol;

namespace {

// Timestamps read from the hub's RFC 3339 texts always have a normal form.
std::string timestamp(const time::DateTime& t) { return time::format_rfc3339(t); }

HubDatasetSummary convert_summary(const proto::DatasetSummary& s) {
  HubDatasetSummary out;
  out.name = s.name;
  out.description = s.description;
  out.size_bytes = s.size_bytes;
  out.downloads = s.downloads;
  for (proto::PrimitiveType p : s.primitives) out.primitives.emplace_back(proto::wire_name(p));
  out.tasks = s.tasks;
  out.tags = s.tags;
  out.license = s.license;
  out.default_branch = s.default_branch;
  out.last_updated = timestamp(s.last_updated);
  if (s.badge) out.badge = std::string(proto::wire_name(*s.badge));
  return out;
}

// The schema document, keys in ascending byte order at every level.
json::Value schema_value(const proto::DatasetSchema& schema) {
  std::string out;
  json::ObjectWriter top(out);
  if (schema.events) {
    std::string& v = top.key("events");
    json::ObjectWriter events(v);
    json::ArrayWriter streams(events.key("streams"));
    for (const proto::EventStream& s : schema.events->streams) {
      json::ObjectWriter entry(streams.element());
      json::write_value(entry.key("event_shape"), s.event_shape, true);
      json::write_string(entry.key("name"), s.name);
      entry.finish();
    }
    streams.finish();
    events.finish();
  }
  if (schema.json) {
    json::ObjectWriter js(top.key("json"));
    json::ObjectWriter fields(js.key("fields"));
    for (const auto& [k, v] : schema.json->fields) json::write_string(fields.key(k), v);
    fields.finish();
    js.finish();
  }
  if (schema.kv) {
    json::ObjectWriter kv(top.key("kv"));
    json::ArrayWriter namespaces(kv.key("namespaces"));
    for (const proto::KvNamespace& n : schema.kv->namespaces) {
      json::ObjectWriter entry(namespaces.element());
      json::write_u64(entry.key("entry_count"), n.entry_count);
      json::write_string(entry.key("prefix"), n.prefix);
      json::write_string(entry.key("value_type"), n.value_type);
      entry.finish();
    }
    namespaces.finish();
    kv.finish();
  }
  if (schema.vectors) {
    json::ObjectWriter vectors(top.key("vectors"));
    json::ArrayWriter collections(vectors.key("collections"));
    for (const proto::VectorCollection& c : schema.vectors->collections) {
      json::ObjectWriter entry(collections.element());
      json::write_u64(entry.key("count"), c.count);
      json::write_u64(entry.key("dimension"), c.dimension);
      json::write_string(entry.key("metric"), proto::wire_name(c.metric));
      json::write_string(entry.key("name"), c.name);
      entry.finish();
    }
    collections.finish();
    vectors.finish();
  }
  top.finish();
  return *json::parse(out);
}

json::Value preview_value(const proto::SamplePreview& preview) {
  std::string out;
  proto::write_sample_preview(out, preview);
  return *json::parse(out);
}

}  // namespace

std::string_view wire_name(HubCloneStage stage) {
  switch (stage) {
    case HubCloneStage::Resolved: return "resolved";
    case HubCloneStage::ManifestFetched: return "manifest_fetched";
    case HubCloneStage::ObjectFetched: return "object_fetched";
    case HubCloneStage::Importing: return "importing";
    case HubCloneStage::Done: return "done";
  }
  return "done";
}

WriterResult HubInfo::write(std::string& out) const {
  return RecordFields(out)
      .field("protocol_version", protocol_version)
      .field("server_implementation", server_implementation)
      .field("server_version", server_version)
      .field("hash_algorithm", hash_algorithm)
      .field("max_object_size_bytes", max_object_size_bytes)
      .field("max_manifest_size_bytes", max_manifest_size_bytes)
      .field("max_dataset_size_bytes", max_dataset_size_bytes)
      .field("supported_object_content_types", supported_object_content_types)
      .field("telemetry_endpoint_enabled", telemetry_endpoint_enabled)
      .finish();
}

void HubDatasetSummary::write_members(RecordFields& fields) const {
  fields.field("name", name)
      .field("description", description)
      .field("size_bytes", size_bytes)
      .field("downloads", downloads)
      .field("primitives", primitives)
      .field("tasks", tasks)
      .field("tags", tags)
      .field("license", license)
      .field("default_branch", default_branch)
      .field("last_updated", last_updated);
  field_if_present(fields, "badge", badge);
}

WriterResult HubDatasetSummary::write(std::string& out) const {
  RecordFields fields(out);
  write_members(fields);
  return fields.finish();
}

WriterResult HubDatasetPage::write(std::string& out) const {
  return RecordFields(out).field("total", total).field("offset", offset).field("limit", limit).field("items", items).finish();
}

WriterResult HubBranchHighlight::write(std::string& out) const {
  return RecordFields(out).field("name", name).field("is_default", is_default).finish();
}

WriterResult HubVelmorFeatures::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("branches", branches)
      .field("time_travel_highlights", time_travel_highlights)
      .field("multi_primitive_demos", multi_primitive_demos);
  field_if_present(fields, "example_notebook", example_notebook);
  return fields.finish();
}

WriterResult HubProvenance::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("source", source).field("curator", curator);
  field_if_present(fields, "license_text_url", license_text_url);
  return fields.finish();
}

WriterResult HubDatasetCard::write(std::string& out) const {
  RecordFields fields(out);
  summary.write_members(fields);
  fields.field("owner", owner)
      .field("summary_excerpt", summary_excerpt)
      .field("created", created)
      .field("manifest_hash", manifest_hash)
      .field("engine_version_required", engine_version_required)
      .field("format_version", format_version)
      .field("capability_registry_version", capability_registry_version)
      .field("clone_command", clone_command)
      .field("readme", readme);
  if (!quick_start_snippets.empty()) {
    fields.custom("quick_start_snippets", [&](std::string& o) {
      json::ObjectWriter map(o);
      for (const auto& [k, v] : quick_start_snippets) json::write_string(map.key(k), v);
      map.finish();
    });
  }
  if (!frontmatter_extras.empty()) {
    fields.custom("frontmatter_extras", [&](std::string& o) {
      json::ObjectWriter map(o);
      for (const auto& [k, v] : frontmatter_extras) json::write_value(map.key(k), v, true);
      map.finish();
    });
  }
  field_if_present(fields, "sample_preview", sample_preview);
  field_if_present(fields, "schema", schema);
  field_if_present(fields, "velmor_features", velmor_features);
  field_if_present(fields, "citation", citation);
  field_if_present(fields, "provenance", provenance);
  return fields.finish();
}

WriterResult HubRefEntry::write(std::string& out) const {
  return RecordFields(out)
      .field("branch", branch)
      .field("manifest_hash", manifest_hash)
      .field("last_updated", last_updated)
      .finish();
}

WriterResult HubRefList::write(std::string& out) const {
  return RecordFields(out).field("dataset", dataset).field("default_branch", default_branch).field("refs", refs).finish();
}

WriterResult HubYankedEntry::write(std::string& out) const {
  return RecordFields(out)
      .field("dataset", dataset)
      .field("branch", branch)
      .field("manifest_hash", manifest_hash)
      .field("yanked_at", yanked_at)
      .field("reason", reason)
      .finish();
}

WriterResult HubYankedList::write(std::string& out) const {
  return RecordFields(out).field("generated_at", generated_at).field("total", total).field("items", items).finish();
}

WriterResult HubCloneProgress::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("stage", stage).field("dataset", dataset);
  field_if_present(fields, "branch", branch);
  field_if_present(fields, "manifest_hash", manifest_hash);
  field_if_present(fields, "object_count", object_count);
  field_if_present(fields, "total_bytes", total_bytes);
  field_if_present(fields, "index", index);
  field_if_present(fields, "bytes", bytes);
  return fields.finish();
}

WriterResult HubCloneResult::write(std::string& out) const {
  return RecordFields(out)
      .field("dataset", dataset)
      .field("branch", branch)
      .field("dest", dest)
      .field("manifest_hash", manifest_hash)
      .field("object_count", object_count)
      .field("total_bytes", total_bytes)
      .finish();
}

HubInfo convert_hub_info(const proto::InfoResponse& info) {
  return HubInfo{info.protocol_version,
                 info.server_implementation,
                 info.server_version,
                 std::string(proto::wire_name(info.hash_algorithm)),
                 info.max_object_size_bytes,
                 info.max_manifest_size_bytes,
                 info.max_dataset_size_bytes,
                 info.supported_object_content_types,
                 info.telemetry_endpoint_enabled};
}

HubDatasetPage convert_dataset_page(const proto::PaginationEnvelope<proto::DatasetSummary>& page) {
  HubDatasetPage out{page.total, page.offset, page.limit, {}};
  for (const auto& s : page.items) out.items.push_back(convert_summary(s));
  return out;
}

HubDatasetCard convert_dataset_card(const proto::DatasetCard& card) {
  HubDatasetCard out;
  out.summary = convert_summary(card.summary);
  out.owner = card.owner;
  out.summary_excerpt = card.summary_excerpt;
  out.created = timestamp(card.created);
  out.manifest_hash = card.manifest_hash.text();
  out.engine_version_required = card.engine_version_required;
  out.format_version = card.format_version;
  out.capability_registry_version = card.capability_registry_version;
  out.clone_command = card.clone_command;
  out.readme = card.readme;
  out.quick_start_snippets = card.quick_start_snippets;
  out.frontmatter_extras = card.frontmatter_extras;
  if (card.sample_preview) out.sample_preview = preview_value(*card.sample_preview);
  if (card.schema) out.schema = schema_value(*card.schema);
  if (card.velmor_features) {
    HubVelmorFeatures f;
    for (const auto& b : card.velmor_features->branches) f.branches.push_back({b.name, b.is_default});
    f.time_travel_highlights = card.velmor_features->time_travel_highlights;
    f.multi_primitive_demos = card.velmor_features->multi_primitive_demos;
    f.example_notebook = card.velmor_features->example_notebook;
    out.velmor_features = std::move(f);
  }
  out.citation = card.citation;
  if (card.provenance) {
    out.provenance = HubProvenance{card.provenance->source, card.provenance->curator,
                                   card.provenance->license_text_url};
  }
  return out;
}

HubRefList convert_ref_list(const proto::RefList& refs) {
  HubRefList out{refs.dataset, refs.default_branch, {}};
  for (const auto& r : refs.refs) out.refs.push_back({r.branch, r.manifest_hash.text(), timestamp(r.last_updated)});
  return out;
}

HubYankedList convert_yanked_list(const proto::YankedList& list) {
  HubYankedList out{timestamp(list.generated_at), list.total, {}};
  for (const auto& y : list.items) {
    out.items.push_back({y.dataset, y.branch, y.manifest_hash.text(), timestamp(y.yanked_at),
                         std::string(proto::wire_name(y.reason))});
  }
  return out;
}

}  // namespace velmor::executor
