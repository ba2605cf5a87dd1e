/*
 * Writes the vector records as JSON objects through RecordFields, members appearing in the order
 * of the calls. Members passed to field_if_present lose their key when they have no value, while
 * those passed to field keep it. The first member that fails stops all later writing, and finish()
 * hands that failure to the caller, so the calls in between need no checks. Changing the order of
 * calls, or swapping one helper for the other, changes the JSON readers receive.
 */
#include "executor/output/vector_outputs.h"

#include "executor/output/optional_field.h"

namespace velmor::executor {

// The RecordFields object is named because field_if_present takes it by non-const reference; the
// helper returns that same object, so finish() can follow directly.
WriterResult VectorCollectionItem::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("name", name).field("dimension", dimension).field("metric", metric).field("count", count);
  return field_if_present(fields, "embedding_model", embedding_model).finish();
}

WriterResult VectorValue::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("embedding", embedding);
  return field_if_present(fields, "metadata", metadata).finish();
}

// The revision goes through field here, whereas VectorVersionItem may leave it out.
WriterResult VersionedVector::write(std::string& out) const {
  return RecordFields(out)
      .field("key", key)
      .field("data", data)
      .field("version", version)
      .field("timestamp", timestamp)
      .field("vector_revision", vector_revision)
      .finish();
}

// The chain is broken up so that optional members land in their place among the fixed ones. With
// all three optionals empty the object holds key, version, timestamp and tombstone, in that order;
// with only data set, data comes between key and version.
WriterResult VectorVersionItem::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("key", key);
  field_if_present(fields, "data", data);
  fields.field("version", version).field("timestamp", timestamp);
  // Presence decides, not the value: a revision that is set to 0 is still written.
  field_if_present(fields, "vector_revision", vector_revision);
  // Written whether or not data is present, so a reader need not infer a deletion from a missing
  // member.
  fields.field("tombstone", tombstone);
  return field_if_present(fields, "committed_at", committed_at).finish();
}

// The items are wrapped in an object, but no has_more or cursor follows them as in a Page.
WriterResult VectorVersionHistory::write(std::string& out) const {
  return RecordFields(out).field("items", items).finish();
}

WriterResult VectorQueryMatch::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("key", key).field("score", score);
  return field_if_present(fields, "metadata", metadata).finish();
}

WriterResult VectorArtifactSource::write(std::string& out) const {
  return RecordFields(out)
      .field("artifact_id", artifact_id)
      .field("status", status)
      .field("searched", searched)
      .finish();
}

WriterResult VectorIndexDiagnostics::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("collection", collection).field("manifest_status", manifest_status);
  // Left out when there is no generation, so manifest_ref_count then directly follows
  // manifest_status.
  field_if_present(fields, "manifest_generation", manifest_generation);
  fields.field("manifest_ref_count", manifest_ref_count)
      .field("manifest_inherited_ref_count", manifest_inherited_ref_count)
      .field("manifest_owned_ref_count", manifest_owned_ref_count)
      .field("active_delta_count", active_delta_count)
      .field("policy_mode", policy_mode)
      .field("collection_exact_threshold", collection_exact_threshold)
      .field("source_flat_threshold", source_flat_threshold)
      .field("source_hnsw_threshold", source_hnsw_threshold)
      .field("overfetch_factor", overfetch_factor)
      .field("filtered_underfill_fallback", filtered_underfill_fallback)
      .field("active_delta_seal_threshold", active_delta_seal_threshold)
      .field("hnsw_memory_budget_bytes", hnsw_memory_budget_bytes)
      .field("source_candidate_limit", source_candidate_limit)
      .field("resolved_index_kind_summary", resolved_index_kind_summary)
      .field("exact_fallback_count", exact_fallback_count)
      .field("hnsw_graph_builds", hnsw_graph_builds)
      .field("indexed_source_count", indexed_source_count)
      .field("exact_source_count", exact_source_count)
      .field("flat_source_count", flat_source_count)
      .field("hnsw_source_count", hnsw_source_count)
      .field("active_delta_source_count", active_delta_source_count)
      .field("indexed_vector_count", indexed_vector_count)
      .field("derived_bytes", derived_bytes)
      .field("last_query_used_index", last_query_used_index);
  // The reason sits right after last_query_used_index when there is one.
  field_if_present(fields, "last_query_fallback_reason", last_query_fallback_reason);
  // Uses field, not field_if_not_empty, so the key stays even when there are no sources.
  return fields.field("artifact_sources", artifact_sources).finish();
}

// If matches fails to write, diagnostics is skipped and that failure is returned.
WriterResult VectorIndexQueryResult::write(std::string& out) const {
  return RecordFields(out).field("matches", matches).field("diagnostics", diagnostics).finish();
}

WriterResult VectorWriteResult::write(std::string& out) const {
  return RecordFields(out)
      .field("collection", collection)
      .field("key", key)
      .field("effect", effect)
      .field("commit", commit)
      .field("vector_revision", vector_revision)
      .finish();
}

// Unlike VectorWriteResult, commit and vector_revision are each left out on their own when empty;
// effect is still written, so the outcome can be read without them.
WriterResult VectorUpdateResult::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("collection", collection).field("key", key).field("effect", effect);
  field_if_present(fields, "commit", commit);
  return field_if_present(fields, "vector_revision", vector_revision).finish();
}

WriterResult VectorDeleteResult::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("collection", collection).field("key", key).field("effect", effect);
  return field_if_present(fields, "commit", commit).finish();
}

// Names the collection but no key, and like the single delete drops commit when there is none.
WriterResult VectorBulkDeleteResult::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("collection", collection).field("effect", effect);
  return field_if_present(fields, "commit", commit).finish();
}

WriterResult VectorRevisionResult::write(std::string& out) const {
  return RecordFields(out).field("vector_revision", vector_revision).finish();
}

}  // namespace velmor::executor
