#include "executor/output/kv_outputs.h"

#include "executor/output/optional_field.h"

namespace velmor::executor {

WriterResult VersionedBytes::write(std::string& out) const {
  return RecordFields(out).field("value", value).field("version", version).field("timestamp", timestamp).finish();
}

WriterResult KvHistoryItem::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("value", value).field("tombstone", tombstone).field("version", version).field("timestamp", timestamp);
  field_if_present(fields, "committed_at", committed_at);
  return fields.finish();
}

WriterResult KvVersionHistory::write(std::string& out) const {
  return RecordFields(out).field("items", items).finish();
}

WriterResult KvEntryRecord::write(std::string& out) const {
  return RecordFields(out)
      .field("key", key)
      .field("value", value)
      .field("version", version)
      .field("timestamp", timestamp)
      .finish();
}

WriterResult KvWriteResult::write(std::string& out) const {
  return RecordFields(out).field("key", key).field("effect", effect).field("commit", commit).finish();
}

WriterResult KvDeleteResult::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("key", key).field("effect", effect);
  field_if_present(fields, "commit", commit);
  return fields.finish();
}

WriterResult KvKeyResult::write(std::string& out) const { return RecordFields(out).field("key", key).finish(); }

WriterResult KvGetItemResult::write(std::string& out) const {
  return RecordFields(out)
      .field("key", key)
      .field("found", found)
      .field("value", value)
      .field("version", version)
      .field("timestamp", timestamp)
      .finish();
}

WriterResult KvExistsItemResult::write(std::string& out) const {
  return RecordFields(out).field("key", key).field("exists", exists).finish();
}

BatchItemResult<KvGetItemResult> kv_batch_get_item(std::uint64_t index, Bytes key,
                                                   std::optional<VersionedBytes> value) {
  BatchItemResult<KvGetItemResult> item;
  item.index = index;
  item.applied = false;
  if (value) {
    item.status = BatchItemStatus::Ok;
    item.result = KvGetItemResult{std::move(key), true, std::move(value->value), value->version, value->timestamp};
  } else {
    item.status = BatchItemStatus::Miss;
    item.result = KvGetItemResult{std::move(key), false, std::nullopt, std::nullopt, std::nullopt};
  }
  return item;
}

}  // namespace velmor::executor
