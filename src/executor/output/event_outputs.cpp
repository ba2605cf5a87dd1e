/*
 * Turns the engine's event results into output records and writes those records as JSON objects.
 * The builders copy engine values into the records, turning the binary chain hashes into hex text
 * on the way; the write methods then emit the fields in call order and return the writer's result.
 * Single appends and batch items share one effect value, so both report an appended event alike.
 */
#include "executor/output/event_outputs.h"

#include "executor/batch/write_outcomes.h"
#include "executor/output/result_builders.h"
#include "executor/errors/executor_error.h"

namespace velmor::executor {

WriterResult EventRecordOutput::write(std::string& out) const {
  return RecordFields(out)
      .field("sequence", sequence)
      .field("event_type", event_type)
      .field("payload", payload)
      .field("timestamp", timestamp)
      .field("previous_hash", previous_hash)
      .field("hash", hash)
      .finish();
}

WriterResult VersionedEventOutput::write(std::string& out) const {
  return RecordFields(out).field("event", event).field("version", version).field("timestamp", timestamp).finish();
}

WriterResult EventAppendResult::write(std::string& out) const {
  return RecordFields(out)
      .field("sequence", sequence)
      .field("event_type", event_type)
      .field("effect", effect)
      .field("commit", commit)
      .finish();
}

WriterResult EventCountOutput::write(std::string& out) const { return RecordFields(out).field("count", count).finish(); }

WriterResult EventChainVerificationOutput::write(std::string& out) const {
  return RecordFields(out)
      .field("valid", valid)
      .field("length", length)
      .field("first_invalid", first_invalid)
      .field("error", error)
      .finish();
}

WriterResult EventAppendItemResult::write(std::string& out) const {
  return RecordFields(out).field("sequence", sequence).field("event_type", event_type).finish();
}

// The text is sized first, two digits per byte, so the loop only overwrites positions.
std::string encode_hash_hex(const std::array<std::uint8_t, 32>& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * hash.size(), '0');
  for (std::size_t i = 0; i < hash.size(); ++i) {
    // The high four bits index the first digit and the low four the second: byte 0xa3 at i = 1
    // puts 'a' at position 2 and '3' at position 3.
    text[2 * i] = kDigits[hash[i] >> 4];
    text[2 * i + 1] = kDigits[hash[i] & 0x0f];
  }
  return text;
}

VersionedEventOutput event_output(const engine::VersionedEvent& event) {
  const auto& record = event.event;
  return VersionedEventOutput{
      EventRecordOutput{record.sequence, record.event_type, record.payload, record.timestamp,
                        encode_hash_hex(record.previous_hash), encode_hash_hex(record.hash)},
      event.version, event.timestamp};
}

WriteEffect appended_event_effect() {
  return WriteEffect{.applied = true, .kind = WriteEffectKind::Created, .matched = false, .affected_count = 1};
}

EventAppendResult event_append_output(const engine::EventAppendReceipt& receipt) {
  return EventAppendResult{receipt.sequence, receipt.event_type, appended_event_effect(),
                           commit_info_from_receipt(receipt.commit)};
}

// An item ends in one of three ways: failed, appended, or accepted without an append. An error is
// tested first, so a failed item never reports a sequence, effect or commit, even if the outcome
// carries a sequence.
BatchItemResult<EventAppendItemResult> event_batch_item(std::uint64_t index, const engine::EventAppendOutcome& outcome,
                                                        const std::optional<CommitInfo>& batch_commit) {
  BatchItemResult<EventAppendItemResult> item;
  item.index = index;
  if (outcome.error) {
    const auto& error = *outcome.error;
    item.status = BatchItemStatus::Error;
    item.applied = false;
    item.result = EventAppendItemResult{std::nullopt, std::nullopt};
    // The registry entry of the engine's code, keeping its own message,
    // details and hints.
    item.error = ExecutorError::new_error(error.code, error.message, std::nullopt, error.details, error.hints);
    return item;
  }
  item.status = BatchItemStatus::Ok;
  // Without an error the status is Ok even when no sequence was given; such an item has applied
  // false, and its effect and commit stay as constructed.
  const bool appended = outcome.sequence.has_value();
  item.applied = appended;
  if (appended) {
    item.effect = appended_event_effect();
    // Appended items each carry a copy of the same batch commit; when the batch has none, the
    // item's commit is left unset.
    if (batch_commit) item.commit = *batch_commit;
  }
  item.result = EventAppendItemResult{outcome.sequence, outcome.event_type};
  return item;
}

}  // namespace velmor::executor
