#pragma once
// The payloads of the event commands. Both chain hashes are written as 64
// lower-case hexadecimal digits.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "engine/data/event/event_results.h"
#include "executor/output/batch_result.h"
#include "executor/output/commit_info.h"
#include "executor/output/page.h"
#include "executor/output/payload_writer.h"
#include "executor/output/write_effect.h"

namespace velmor::executor {

struct EventRecordOutput {
  std::uint64_t sequence = 0;
  std::string event_type;
  json::Value payload;
  std::uint64_t timestamp = 0;  // the event's own timestamp
  std::string previous_hash;
  std::string hash;

  WriterResult write(std::string& out) const;
};

struct VersionedEventOutput {
  EventRecordOutput event;
  std::uint64_t version = 0;    // the commit that appended the event
  std::uint64_t timestamp = 0;  // that commit's timestamp

  WriterResult write(std::string& out) const;
};

using EventPageOutput = Page<VersionedEventOutput, std::uint64_t>;

struct EventAppendResult {
  std::uint64_t sequence = 0;
  std::string event_type;
  WriteEffect effect;
  CommitInfo commit;

  WriterResult write(std::string& out) const;
};

struct EventCountOutput {
  std::uint64_t count = 0;
  WriterResult write(std::string& out) const;
};

struct EventChainVerificationOutput {
  bool valid = true;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> first_invalid;
  std::optional<std::string> error;

  WriterResult write(std::string& out) const;
};

struct EventAppendItemResult {
  std::optional<std::uint64_t> sequence;
  std::optional<std::string> event_type;

  WriterResult write(std::string& out) const;
};

// 64 lower-case hexadecimal digits, high nibble first.
std::string encode_hash_hex(const std::array<std::uint8_t, 32>& hash);

VersionedEventOutput event_output(const engine::VersionedEvent& event);
// The effect of an appended event: applied, created, not matched, one.
WriteEffect appended_event_effect();
EventAppendResult event_append_output(const engine::EventAppendReceipt& receipt);
BatchItemResult<EventAppendItemResult> event_batch_item(std::uint64_t index, const engine::EventAppendOutcome& outcome,
                                                        const std::optional<CommitInfo>& batch_commit);

}  // namespace velmor::executor
