/*
 * Turns the hub records into JSON objects, written through RecordFields into the caller's string.
 * Members come out in the order of the calls, optional ones go through field_if_present, and
 * finish() yields the WriterResult that each write hands back. Nested records and lists of records
 * are passed to field like plain values. Where hub_readers.cpp has a reader for a record, its key
 * table holds the same strings as the calls here, so a renamed key has to change in both places.
 */
#include "executor/output/hub_outputs.h"

#include "core/json/writer.h"
#include "executor/output/optional_field.h"

namespace velmor::executor {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// stage added without a name. A value outside the enumerators falls through to the last return.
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

// No member is optional, so the temporary RecordFields can be built, filled and finished in a
// single expression. Records with optional members need a named RecordFields that field_if_present
// can be given between the other calls.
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

// Adds the summary's members to an object that the caller has opened and will finish. It must not
// call finish() itself, because HubDatasetCard::write still adds its own fields to the same object
// afterwards.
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

// The three numbers are written as held; total is not worked out from items, which may be just one
// slice of it.
WriterResult HubDatasetPage::write(std::string& out) const {
  return RecordFields(out).field("total", total).field("offset", offset).field("limit", limit).field("items", items).finish();
}

WriterResult HubBranchHighlight::write(std::string& out) const {
  return RecordFields(out).field("name", name).field("is_default", is_default).finish();
}

// The three lists are passed on even when empty, because read_features reports an absent one as a
// missing field.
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

// The result is one flat object: the summary's members first, then the card's own. The two key
// sets must stay disjoint, because read_card would give a shared key to the card alone and the
// summary would never see it.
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
  // An empty map is left out rather than written as an empty object. Reading that back leaves the
  // card's map empty, so nothing is lost. The std::map yields its keys in ascending order, which
  // keeps the text stable.
  if (!quick_start_snippets.empty()) {
    fields.custom("quick_start_snippets", [&](std::string& o) {
      json::ObjectWriter map(o);
      for (const auto& [k, v] : quick_start_snippets) json::write_string(map.key(k), v);
      map.finish();
    });
  }
  // These values can be of any JSON kind, hence write_value where the snippets above need just
  // write_string.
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

// Stage and dataset are written for every event; the remaining members depend on what the event's
// producer filled in.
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

}  // namespace velmor::executor
