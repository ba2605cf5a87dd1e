/*
 * Writes the answers of the kv commands, with keys and values as base64 text. Single reads, writes
 * and deletes compute an upper bound for their text and append it in one go; histories, scan
 * entries and batch items go through RecordFields member by member. The two ways must agree on
 * form, since the hand-written literals carry the quotes, commas and key names that RecordFields
 * would otherwise supply.
 */
#include "executor/output/kv_outputs.h"

#include <string_view>

#include "core/json/base64.h"
#include "core/json/text_cursor.h"
#include "executor/output/optional_field.h"

namespace velmor::executor {

// The point commands' answers are written in one piece each (see
// json::append_bounded): they are most of what a busy handle answers.

WriterResult VersionedBytes::write(std::string& out) const {
  // kShape serves only to count the fixed characters, 36 here. A value of 3 bytes adds 4 base64
  // characters, and the two numbers add their longest width each. A member added to the literals
  // below must be added here too, or the bound becomes too small.
  constexpr std::string_view kShape = R"({"value":"","version":,"timestamp":})";
  const std::size_t most = kShape.size() + json::base64_length(value.size()) + 2 * json::kLongestU64;
  // The bound may exceed the text written, as a version of 7 takes one digit of the width allowed.
  // Base64 text needs no JSON escaping, so its length is known beforehand.
  json::append_bounded(out, most, [&](json::TextCursor& text) {
    text.literal(R"({"value":")");
    text.base64(value);
    text.literal(R"(","version":)");
    text.u64(version);
    text.literal(R"(,"timestamp":)");
    text.u64(timestamp);
    text.literal("}");
  });
  return {};
}

WriterResult KvHistoryItem::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("value", value).field("tombstone", tombstone).field("version", version).field("timestamp", timestamp);
  // Left out when absent, whereas the optional "value" above keeps its key, so a deletion still
  // shows the member.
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

namespace {

// {"key":<key>,"effect":<effect>[,"commit":<commit>]}
void write_key_effect_commit(std::string& out, const Bytes& key, const WriteEffect& effect,
                             const CommitInfo* commit) {
  // The shape counts the 10 characters of the commit key even when there is no commit. The bound
  // is then larger than needed, which is harmless, while the length of the commit's own text is
  // added only if it exists.
  constexpr std::string_view kShape = R"({"key":"","effect":,"commit":})";
  const std::size_t most = kShape.size() + json::base64_length(key.size()) + WriteEffect::kLongestText +
                           (commit != nullptr ? commit->longest_text() : 0);
  json::append_bounded(out, most, [&](json::TextCursor& text) {
    text.literal(R"({"key":")");
    text.base64(key);
    text.literal(R"(","effect":)");
    effect.write_to(text);
    // The comma belongs to the optional part, so the object is well formed with or without a
    // commit.
    if (commit != nullptr) {
      text.literal(R"(,"commit":)");
      commit->write_to(text);
    }
    text.literal("}");
  });
}

}  // namespace

WriterResult KvWriteResult::write(std::string& out) const {
  write_key_effect_commit(out, key, effect, &commit);
  return {};
}

WriterResult KvDeleteResult::write(std::string& out) const {
  // A null pointer stands for no commit and drops the member; a write, by contrast, passes the
  // address of its own commit and so has it in the answer.
  write_key_effect_commit(out, key, effect, commit ? &*commit : nullptr);
  return {};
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

// The key is moved into the result on a hit and on a miss, so the caller can match an answer by
// key as well as by index. With no value, "found" is false and value, version and timestamp are
// empty.
BatchItemResult<KvGetItemResult> kv_batch_get_item(std::uint64_t index, Bytes key,
                                                   std::optional<VersionedBytes> value) {
  BatchItemResult<KvGetItemResult> item;
  item.index = index;
  item.applied = false;
  if (value) {
    item.status = BatchItemStatus::Ok;
    // Moving value->value leaves the version and timestamp beside it readable. The order of the
    // initializers is the member order of KvGetItemResult.
    item.result = KvGetItemResult{std::move(key), true, std::move(value->value), value->version, value->timestamp};
  } else {
    item.status = BatchItemStatus::Miss;
    item.result = KvGetItemResult{std::move(key), false, std::nullopt, std::nullopt, std::nullopt};
  }
  return item;
}

}  // namespace velmor::executor
