/*
 * Writes the answers of the JSON-document commands as records with a fixed member order, and
 * builds some of those answers from engine or command results. Optional members follow two forms:
 * those passed to field keep their key in the record, while those passed to field_if_present
 * vanish when absent. The builders at the end take their texts and documents by value and move
 * them into the result.
 */
#include "executor/output/json_outputs.h"

#include "executor/batch/write_outcomes.h"
#include "executor/output/optional_field.h"

namespace velmor::executor {

WriterResult VersionedDocument::write(std::string& out) const {
  return RecordFields(out)
      .field("value", value)
      .field("version", version)
      .field("timestamp", timestamp)
      .field("document_version", document_version)
      .finish();
}

WriterResult JsonHistoryItem::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("value", value)
      .field("version", version)
      .field("timestamp", timestamp)
      .field("document_version", document_version)
      .field("tombstone", tombstone);
  // Goes last and only when known. The optional "value" and "document_version" above go through
  // field instead, so their keys stay in the record even without a value.
  field_if_present(fields, "committed_at", committed_at);
  return fields.finish();
}

WriterResult JsonEntry::write(std::string& out) const {
  return RecordFields(out)
      .field("key", key)
      .field("value", value)
      .field("version", version)
      .field("timestamp", timestamp)
      .field("document_version", document_version)
      .finish();
}

WriterResult JsonWriteResult::write(std::string& out) const {
  return RecordFields(out).field("key", key).field("effect", effect).field("commit", commit).finish();
}

// The effect is written in both cases; a missing "commit" key is what tells that the delete
// committed nothing.
WriterResult JsonDeleteResult::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("key", key).field("effect", effect);
  field_if_present(fields, "commit", commit);
  return fields.finish();
}

WriterResult JsonIndexDefinition::write(std::string& out) const {
  return RecordFields(out)
      .field("name", name)
      .field("space", space)
      .field("field_path", field_path)
      .field("index_type", engine::json_index_type_name(index_type))
      .field("created_version", created_version)
      .field("created_timestamp", created_timestamp)
      .finish();
}

WriterResult JsonWriteItemResult::write(std::string& out) const {
  return RecordFields(out).field("document_version", document_version).finish();
}

WriterResult JsonGetItemResult::write(std::string& out) const {
  return RecordFields(out)
      .field("found", found)
      .field("value", value)
      .field("version", version)
      .field("timestamp", timestamp)
      .field("document_version", document_version)
      .finish();
}

// Builds one read item of a batch. For index 3 and no document, the item has index 3, status Miss,
// and a result with found false, a null value and no versions. A stored document that is itself
// JSON null gives the same "value", so "found" and the status are what tell the two apart.
BatchItemResult<JsonGetItemResult> json_batch_get_item(std::uint64_t index, std::optional<VersionedDocument> value) {
  BatchItemResult<JsonGetItemResult> item;
  item.index = index;
  // A read changes nothing, so hits and misses alike are marked as not applied.
  item.applied = false;
  if (value) {
    item.status = BatchItemStatus::Ok;
    // The initializers are positional and must follow the member order of JsonGetItemResult. The
    // move empties just the document; the numbers read after it are untouched.
    item.result = JsonGetItemResult{true, std::move(value->value), value->version, value->timestamp,
                                    value->document_version};
  } else {
    item.status = BatchItemStatus::Miss;
    item.result = JsonGetItemResult{false, json::Value(), std::nullopt, std::nullopt, std::nullopt};
  }
  return item;
}

TextPage json_list_page(std::vector<std::string> ids, std::optional<std::string> cursor, bool has_more) {
  // TextPage::make takes has_more before the cursor, the reverse of this function's own order.
  return TextPage::make(std::move(ids), has_more, std::move(cursor));
}

JsonWriteResult json_write_output(std::string key, WriteEffect effect, CommitInfo commit) {
  return JsonWriteResult{std::move(key), effect, commit};
}

// The effect comes from the deleted flag alone, and the commit is passed on as given; the two are
// not checked against each other here.
JsonDeleteResult json_delete_output(std::string key, bool deleted, std::optional<CommitInfo> commit) {
  return JsonDeleteResult{std::move(key), delete_effect(deleted), std::move(commit)};
}

JsonIndexDefinition json_index_definition_from_record(const engine::StoredIndexDefinition& definition) {
  // The parsed field path becomes text here. The values are positional, and version and timestamp
  // share a type, so a swap of those two would compile unnoticed.
  return JsonIndexDefinition{definition.name,       definition.space,           definition.field_path.fmt(),
                             definition.index_type, definition.created_version, definition.created_timestamp};
}

}  // namespace velmor::executor
