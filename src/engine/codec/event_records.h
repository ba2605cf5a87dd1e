#pragma once
// The stored forms of the event log: the event record of each 'e' row, the
// event hash that chains the records, and the log head of the 'E' "meta" row.
//
// Event record, version 2 (the only one written):
//   0x02 | previous_hash (32) | hash (32) | JSON body
//   body: {"sequence","event_type","payload","timestamp"}
// Event record, version 1 (read only): 0x01 then one JSON object that also
// carries "previous_hash" and "hash" as arrays of 32 byte numbers.
//
// Log head, version 2 (the only one written), exactly 51 bytes:
//   0x02 | next_sequence (u64 LE) | flag (0x00/0x01) | last_timestamp (u64 LE)
//        | hash_version (u8) | head_hash (32)
// Log head, version 1 (read only): 0x01 then {"next_sequence","head_hash",
// "hash_version","summaries"}; the per-type summaries only yield the last
// timestamp and are dropped.
//
// Event hash, hash version 1: SHA-256 over
//   sequence (u64 LE) | type length (u32 LE) | type | timestamp (u64 LE)
//   | payload text length (u32 LE) | payload text | previous hash (32)
// where the payload text is the compact JSON of the payload with every
// object's members in ascending key order. Multi-byte integers of these forms
// are little-endian, unlike the big-endian sequence of the row key.
//
// Record writers fail with "invalid_argument.engine.event_record"; the record
// reader with "data_loss.engine.event_record", the head reader with
// "data_loss.engine.event_metadata". A rule applied after decoding drops the
// rule's own error and reports a fixed data-loss message.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "engine/error/engine_error.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

using EventHash = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kEventRecordFormatV1 = 0x01;
inline constexpr std::uint8_t kEventRecordFormatV2 = 0x02;
inline constexpr std::uint8_t kEventMetadataFormatV1 = 0x01;
inline constexpr std::uint8_t kEventMetadataFormatV2 = 0x02;
inline constexpr std::uint8_t kEventHashVersion = 1;
// Version byte plus the two hashes.
inline constexpr std::size_t kEventRecordHashBlockBytes = 65;
inline constexpr std::size_t kEventLogHeadBytes = 51;

// One event as the codecs take and return it.
struct StoredEventRecord {
  std::string event_type;
  json::Value payload;  // objects sorted by key, last of a repeated key kept
  std::uint64_t sequence = 0;
  std::uint64_t timestamp = 0;  // the event's own timestamp, microseconds
  EventHash previous_hash{};
  EventHash hash{};

  friend bool operator==(const StoredEventRecord&, const StoredEventRecord&) = default;
};

// The state of one log.
struct EventLogHead {
  std::uint64_t next_sequence = 0;
  std::optional<std::uint64_t> last_timestamp;
  EventHash head_hash{};
  std::uint8_t hash_version = kEventHashVersion;

  // The head of a log without events (and of a space without an 'E' row).
  static EventLogHead fresh() { return EventLogHead{}; }

  friend bool operator==(const EventLogHead&, const EventLogHead&) = default;
};

// Version 2 body (the hashes live in the hash block).
struct StoredEventRecordBody {
  std::uint64_t sequence = 0;
  std::string event_type;
  json::Value payload;
  std::uint64_t timestamp = 0;
};

// Version 1 record: the body and both hashes.
struct StoredEventRecordV1 {
  std::uint64_t sequence = 0;
  std::string event_type;
  json::Value payload;
  std::uint64_t timestamp = 0;
  EventHash previous_hash{};
  EventHash hash{};
};

struct EventTypeSummary {
  std::uint64_t count = 0;
  std::uint64_t first_sequence = 0;
  std::uint64_t last_sequence = 0;
  std::uint64_t first_timestamp = 0;
  std::uint64_t last_timestamp = 0;
};

// Version 1 log head.
struct StoredEventMetadataV1 {
  std::uint64_t next_sequence = 0;
  EventHash head_hash{};
  std::uint8_t hash_version = 0;
  std::map<std::string, EventTypeSummary> summaries;
};

// The event hash. The payload is hashed as its compact text with sorted
// members, so member order and whitespace of the caller's text do not matter.
// Fails only on lengths beyond the 32-bit length fields, or a payload with no
// JSON form (a non-finite number).
std::expected<EventHash, EngineError> compute_event_hash(std::uint64_t sequence, std::string_view event_type,
                                                         const json::Value& payload, std::uint64_t timestamp,
                                                         const EventHash& previous_hash);
// The same from the payload's canonical text, which new events already hold
// for their stored value.
std::expected<EventHash, EngineError> compute_event_hash(std::uint64_t sequence, std::string_view event_type,
                                                         std::string_view payload_text, std::uint64_t timestamp,
                                                         const EventHash& previous_hash);

// The version 2 value. Stores the given hashes without recomputing them.
std::expected<storage::Bytes, EngineError> encode_stored_event_record(const StoredEventRecord& record);

// A new event's hash (as compute_event_hash gives it, with its errors) and
// its version 2 value (as encode_stored_event_record writes it with that
// hash), from one canonical text of the payload.
struct NewEventRecord {
  EventHash hash{};
  storage::Bytes value;
};
std::expected<NewEventRecord, EngineError> encode_new_event_record(std::uint64_t sequence, std::string_view event_type,
                                                                   const json::Value& payload, std::uint64_t timestamp,
                                                                   const EventHash& previous_hash);
// The same from the payload's canonical text (the text
// canonical_payload_text gives; a stored-form object is its own).
std::expected<NewEventRecord, EngineError> encode_new_event_record_text(std::uint64_t sequence,
                                                                        std::string_view event_type,
                                                                        std::string_view payload_text,
                                                                        std::uint64_t timestamp,
                                                                        const EventHash& previous_hash);
// The same value appended to `out` (its bytes as chars), for writers that
// gather many records in one buffer; returns the hash. Nothing is appended
// when it fails.
std::expected<EventHash, EngineError> append_new_event_record_text(std::string& out, std::uint64_t sequence,
                                                                   std::string_view event_type,
                                                                   std::string_view payload_text,
                                                                   std::uint64_t timestamp,
                                                                   const EventHash& previous_hash);

// Reads a version 1 or 2 value of the row whose key holds `row_sequence`.
// Checks, in order: version, hash block length, body, sequence against the
// row key, the event type rule, the payload rule, and the stored hash against
// the recomputed one. Whether the record links to its predecessor is left to
// chain verification.
std::expected<StoredEventRecord, EngineError> decode_stored_event_record(std::uint64_t row_sequence,
                                                                         storage::BytesView value);

// An event record as decode_stored_event_record accepts it, with the payload
// as its compact text with sorted members (the text writing the decoded
// payload gives). The views hold while `value` and `fallback` do.
struct StoredEventText {
  std::uint64_t sequence = 0;
  std::string_view event_type;
  std::string_view payload;
  std::uint64_t timestamp = 0;
  EventHash previous_hash{};
  EventHash hash{};
};

// What decode_stored_event_record accepts, with the same checks and errors.
// A version 2 record in the writer's own form, with a payload in stored
// form, is checked without building the payload's tree (the hash is
// recomputed over the stored text, which is the text the writer hashed);
// any other record is decoded into `fallback` and its payload written into
// `payload_text`. A reader of many records may keep `passed_type` from one
// to the next (empty at first): the last event type found to pass the type
// rule, which a record of the same type is not checked against again.
std::expected<StoredEventText, EngineError> decode_stored_event_text(std::uint64_t row_sequence,
                                                                     storage::BytesView value,
                                                                     StoredEventRecord& fallback,
                                                                     std::string& payload_text,
                                                                     std::string* passed_type = nullptr);

// The 51-byte version 2 head; cannot fail.
storage::Bytes encode_event_log_head(const EventLogHead& head);

// Reads a version 1 or 2 head; checks its invariants (hash version 1, no last
// timestamp while next_sequence is 0, and for version 1 each summary's rules).
std::expected<EventLogHead, EngineError> decode_stored_event_metadata(storage::BytesView value);

// Body parsers, trailing whitespace allowed.
std::expected<StoredEventRecordV1, json::ParseError> from_json_stored_event_record_v1(std::string_view body);
std::expected<StoredEventRecordBody, json::ParseError> from_json_stored_event_record_body(std::string_view body);
std::expected<StoredEventMetadataV1, json::ParseError> from_json_stored_event_metadata(std::string_view body);

}  // namespace velmor::engine
