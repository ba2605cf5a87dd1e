#include "engine/codec/event_records.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/json/decimal_digits.h"
#include "core/json/normalize.h"
#include "core/json/plain_run.h"
#include "core/json/text_cursor.h"
#include "core/json/writer.h"
#include "core/panic.h"
#include "engine/codec/canonical_json.h"
#include "engine/codec/record_envelope.h"
#include "engine/codec/record_kinds.h"
#include "engine/codec/record_reader.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/payload_limits.h"
#include "engine/validation/utf8_text.h"

namespace velmor::engine {
namespace {

constexpr RecordKind kEventMetadataRecord{"event_metadata", "event metadata cannot be encoded",
                                          "stored event metadata"};
constexpr std::string_view kEventNonFiniteText = "a NaN or infinite number has no JSON form";
constexpr std::size_t kHashBytes = 32;

// One SHA-256 pass fed field by field, through the library's direct
// SHA-256 routines (its hardware instructions included) rather than its
// provider interface: at an event's few dozen bytes the interface's
// dispatch, locking and cleanup cost about half as much again as the
// hashing. Those routines are marked for eventual removal; the warning is
// silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class Sha256Stream {
 public:
  Sha256Stream() {
    if (SHA256_Init(&context_) != 1) panic("SHA-256 digest could not be initialised");
  }

  void update(const void* data, std::size_t size) {
    if (size != 0 && SHA256_Update(&context_, data, size) != 1) panic("SHA-256 digest update failed");
  }
  void update_u64_le(std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    update(bytes.data(), bytes.size());
  }
  void update_u32_le(std::uint32_t value) {
    std::array<std::uint8_t, 4> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    update(bytes.data(), bytes.size());
  }

  EventHash finish() {
    EventHash digest{};
    if (SHA256_Final(digest.data(), &context_) != 1) panic("SHA-256 digest could not be finished");
    return digest;
  }

 private:
  SHA256_CTX context_;
};
#pragma GCC diagnostic pop

// Whether every object of the value lists strictly increasing keys (no
// repeats) and every number is finite: then the value's own member order is
// its canonical one and no copy is needed.
struct PayloadShape {
  bool canonical = true;
  bool finite = true;
};

PayloadShape payload_shape(const json::Value& root) {
  PayloadShape shape;
  std::vector<const json::Value*> stack{&root};
  while (!stack.empty()) {
    const json::Value* value = stack.back();
    stack.pop_back();
    switch (value->kind()) {
      case json::Kind::F64:
        if (!std::isfinite(value->as_f64())) shape.finite = false;
        break;
      case json::Kind::Array:
        for (const json::Value& element : value->as_array()) stack.push_back(&element);
        break;
      case json::Kind::Object: {
        const json::Object& members = value->as_object();
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (i > 0 && !(members[i - 1].first < members[i].first)) shape.canonical = false;
          stack.push_back(&members[i].second);
        }
        break;
      }
      default:
        break;
    }
  }
  return shape;
}

// The compact text of a payload as the chain hashes and the record stores it:
// object members in ascending byte order of key, the last of a repeated key
// kept. A stored payload is read back in exactly this form, so the hash a
// reader recomputes is the hash the writer stored. Fails (with the writer's
// message) on a number that has no JSON form.
std::expected<std::string, std::string> canonical_payload_text(const json::Value& payload) {
  const PayloadShape shape = payload_shape(payload);
  if (!shape.finite) return std::unexpected(std::string(kEventNonFiniteText));
  std::string text;
  text.reserve(128);
  if (shape.canonical) {
    json::write_value(text, payload, /*sort_keys=*/false);
  } else {
    json::Value copy = payload;
    json::normalize_dynamic(copy);
    json::write_value(text, copy, /*sort_keys=*/false);
  }
  return text;
}

EventHash hash_event_fields(std::uint64_t sequence, std::string_view event_type, std::uint64_t timestamp,
                            std::string_view payload_text, const EventHash& previous_hash) {
  Sha256Stream stream;
  // A usual event's fields are laid out in one buffer on the stack and
  // digested in one update: each update costs about as much as hashing a
  // short event's bytes.
  constexpr std::size_t kFixedBytes = 8 + 4 + 8 + 4 + kHashBytes;
  std::array<std::uint8_t, 512> message;
  if (event_type.size() + payload_text.size() <= message.size() - kFixedBytes) {
    std::uint8_t* w = message.data();
    // A number's little-endian bytes, stored as one word where that is the
    // machine's own order.
    const auto put_le = [&w]<class Word>(Word value) {
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(w, &value, sizeof value);
        w += sizeof value;
      } else {
        for (std::size_t i = 0; i < sizeof value; ++i) *w++ = static_cast<std::uint8_t>(value >> (8 * i));
      }
    };
    const auto put = [&w](const void* data, std::size_t size) {
      if (size != 0) std::memcpy(w, data, size);
      w += size;
    };
    put_le(sequence);
    put_le(static_cast<std::uint32_t>(event_type.size()));
    put(event_type.data(), event_type.size());
    put_le(timestamp);
    put_le(static_cast<std::uint32_t>(payload_text.size()));
    put(payload_text.data(), payload_text.size());
    put(previous_hash.data(), previous_hash.size());
    stream.update(message.data(), static_cast<std::size_t>(w - message.data()));
    return stream.finish();
  }
  stream.update_u64_le(sequence);
  stream.update_u32_le(static_cast<std::uint32_t>(event_type.size()));
  stream.update(event_type.data(), event_type.size());
  stream.update_u64_le(timestamp);
  stream.update_u32_le(static_cast<std::uint32_t>(payload_text.size()));
  stream.update(payload_text.data(), payload_text.size());
  stream.update(previous_hash.data(), previous_hash.size());
  return stream.finish();
}

constexpr std::uint64_t kMaxHashedLength = std::numeric_limits<std::uint32_t>::max();

// --- reading helpers ------------------------------------------------------

std::uint64_t read_u64_le(storage::BytesView bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return value;
}

void append_u64_le(storage::Bytes& out, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// An integer 0..255.
std::expected<std::uint8_t, json::ParseError> read_u8(RecordReader& reader) {
  auto value = reader.read_u64();
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value > 255) {
    return std::unexpected(
        reader.error_after_value("invalid value: integer `" + std::to_string(*value) + "`, expected u8"));
  }
  return static_cast<std::uint8_t>(*value);
}

// A hash held as an array of exactly 32 byte numbers.
ReadResult read_hash_array(RecordReader& reader, int depth, EventHash& hash) {
  std::size_t count = 0;
  auto element = [&](RecordReader& inner, int /*element_depth*/) -> ReadResult {
    if (count == kHashBytes) return std::unexpected(inner.error_after_value("trailing characters"));
    auto byte = read_u8(inner);
    if (!byte) return std::unexpected(std::move(byte.error()));
    hash[count++] = *byte;
    return {};
  };
  if (auto read = reader.read_list(element, depth); !read) return read;
  if (count < kHashBytes) {
    return std::unexpected(reader.error_after_value("invalid length " + std::to_string(count) +
                                                    ", expected an array of length 32"));
  }
  return {};
}

// The payload rule of a stored record, on the canonical text: a JSON object
// whose compact text fits the payload limit. Returns that text.
std::expected<std::string, EngineError> stored_payload_text(const json::Value& payload) {
  const auto violated = [] {
    return record_check_error(kEventRecord, "stored event payload violates engine limits");
  };
  if (!payload.is_object()) return std::unexpected(violated());
  auto text = canonical_payload_text(payload);
  if (!text || text->size() > kMaxPayloadEncodedBytes) return std::unexpected(violated());
  return std::move(*text);
}

EngineError metadata_error(std::string_view message) { return record_check_error(kEventMetadataRecord, message); }

EngineError metadata_invariants_error() { return metadata_error("stored event metadata violates engine invariants"); }

ReadResult read_summary(RecordReader& reader, int depth, EventTypeSummary& summary) {
  const std::array<RecordField, 5> fields = {
      u64_field("count", summary.count),
      u64_field("first_sequence", summary.first_sequence),
      u64_field("last_sequence", summary.last_sequence),
      u64_field("first_timestamp", summary.first_timestamp),
      u64_field("last_timestamp", summary.last_timestamp),
  };
  return reader.read_record("EventTypeSummary", fields, depth);
}

// The payload's canonical text, the form its hash and its stored value take;
// the lengths are checked where the hash is computed.
std::expected<std::string, EngineError> hashable_payload_text(const json::Value& payload) {
  auto text = canonical_payload_text(payload);
  if (!text) {
    return std::unexpected(
        EngineError::new_error("invalid_argument.engine.event_payload", "event payload cannot be hashed: " + text.error()));
  }
  return std::move(*text);
}

// Appends the version 2 value to `out`: the format byte, both hashes, then
// the body's text, written in place rather than built apart and copied.
void append_version_two(std::string& out, std::uint64_t sequence, std::string_view event_type,
                        std::string_view payload_text, std::uint64_t timestamp, const EventHash& previous_hash,
                        const EventHash& hash) {
  // A type with nothing to escape (every usual one): the whole value laid
  // out at once through a bounded cursor, the text exactly the one the
  // writer below gives. A bulk append builds a record
  // per event, and the writer's many small appends, each checking its room,
  // cost about as much as hashing the event.
  if (json::plain_run(event_type) == event_type.size()) {
    // The literals' bytes below.
    constexpr std::size_t kLiteralBytes = 53;
    const std::size_t most = 1 + previous_hash.size() + hash.size() + event_type.size() + payload_text.size() +
                             2 * json::kLongestU64 + kLiteralBytes;
    const auto bytes = [](const EventHash& h) {
      return std::string_view(reinterpret_cast<const char*>(h.data()), h.size());
    };
    json::append_bounded(out, most, [&](json::TextCursor& text) {
      const char format = static_cast<char>(kEventRecordFormatV2);
      text.raw(std::string_view(&format, 1));
      text.raw(bytes(previous_hash));
      text.raw(bytes(hash));
      text.literal("{\"sequence\":");
      text.u64(sequence);
      text.literal(",\"event_type\":\"");
      text.raw(event_type);
      text.literal("\",\"payload\":");
      text.raw(payload_text);
      text.literal(",\"timestamp\":");
      text.u64(timestamp);
      text.literal("}");
    });
    return;
  }
  out.reserve(out.size() + std::max<std::size_t>(193, kEventRecordHashBlockBytes + event_type.size() +
                                                          payload_text.size() + 80));
  out.push_back(static_cast<char>(kEventRecordFormatV2));
  out.append(reinterpret_cast<const char*>(previous_hash.data()), previous_hash.size());
  out.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  json::ObjectWriter object(out);
  json::write_u64(object.key("sequence"), sequence);
  json::write_string(object.key("event_type"), event_type);
  object.key("payload") += payload_text;
  json::write_u64(object.key("timestamp"), timestamp);
  object.finish();
}

storage::Bytes encode_version_two(std::uint64_t sequence, std::string_view event_type, std::string_view payload_text,
                                  std::uint64_t timestamp, const EventHash& previous_hash, const EventHash& hash) {
  std::string value;
  append_version_two(value, sequence, event_type, payload_text, timestamp, previous_hash, hash);
  const storage::BytesView bytes = storage::view_of(value);
  return storage::Bytes(bytes.begin(), bytes.end());
}

}  // namespace

std::expected<EventHash, EngineError> compute_event_hash(std::uint64_t sequence, std::string_view event_type,
                                                         const json::Value& payload, std::uint64_t timestamp,
                                                         const EventHash& previous_hash) {
  auto text = hashable_payload_text(payload);
  if (!text) return std::unexpected(std::move(text.error()));
  return compute_event_hash(sequence, event_type, std::string_view(*text), timestamp, previous_hash);
}

std::expected<EventHash, EngineError> compute_event_hash(std::uint64_t sequence, std::string_view event_type,
                                                         std::string_view payload_text, std::uint64_t timestamp,
                                                         const EventHash& previous_hash) {
  if (event_type.size() > kMaxHashedLength) {
    return std::unexpected(
        EngineError::new_error("invalid_argument.engine.event_type", "event type is too long to hash"));
  }
  if (payload_text.size() > kMaxHashedLength) {
    return std::unexpected(
        EngineError::new_error("invalid_argument.engine.event_payload", "event payload is too large to hash"));
  }
  return hash_event_fields(sequence, event_type, timestamp, payload_text, previous_hash);
}

std::expected<storage::Bytes, EngineError> encode_stored_event_record(const StoredEventRecord& record) {
  auto payload_text = canonical_payload_text(record.payload);
  if (!payload_text) return std::unexpected(record_encode_error(kEventRecord, payload_text.error()));
  return encode_version_two(record.sequence, record.event_type, *payload_text, record.timestamp, record.previous_hash,
                            record.hash);
}

std::expected<NewEventRecord, EngineError> encode_new_event_record(std::uint64_t sequence, std::string_view event_type,
                                                                   const json::Value& payload, std::uint64_t timestamp,
                                                                   const EventHash& previous_hash) {
  auto text = hashable_payload_text(payload);
  if (!text) return std::unexpected(std::move(text.error()));
  return encode_new_event_record_text(sequence, event_type, *text, timestamp, previous_hash);
}

std::expected<NewEventRecord, EngineError> encode_new_event_record_text(std::uint64_t sequence,
                                                                        std::string_view event_type,
                                                                        std::string_view payload_text,
                                                                        std::uint64_t timestamp,
                                                                        const EventHash& previous_hash) {
  std::string value;
  auto hash = append_new_event_record_text(value, sequence, event_type, payload_text, timestamp, previous_hash);
  if (!hash) return std::unexpected(std::move(hash.error()));
  const storage::BytesView bytes = storage::view_of(value);
  return NewEventRecord{*hash, storage::Bytes(bytes.begin(), bytes.end())};
}

std::expected<EventHash, EngineError> append_new_event_record_text(std::string& out, std::uint64_t sequence,
                                                                   std::string_view event_type,
                                                                   std::string_view payload_text,
                                                                   std::uint64_t timestamp,
                                                                   const EventHash& previous_hash) {
  auto hash = compute_event_hash(sequence, event_type, payload_text, timestamp, previous_hash);
  if (!hash) return std::unexpected(std::move(hash.error()));
  append_version_two(out, sequence, event_type, payload_text, timestamp, previous_hash, *hash);
  return *hash;
}

std::expected<StoredEventRecordBody, json::ParseError> from_json_stored_event_record_body(std::string_view body) {
  StoredEventRecordBody record;
  const std::array<RecordField, 4> fields = {
      u64_field("sequence", record.sequence),
      text_field("event_type", record.event_type),
      dynamic_field("payload", record.payload),
      u64_field("timestamp", record.timestamp),
  };
  auto parsed = parse_record_body(
      body, [&](RecordReader& reader) { return reader.read_record("StoredEventRecordBody", fields, 0); });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return record;
}

std::expected<StoredEventRecordV1, json::ParseError> from_json_stored_event_record_v1(std::string_view body) {
  StoredEventRecordV1 record;
  auto read_previous = [&](RecordReader& reader, int depth) {
    return read_hash_array(reader, depth, record.previous_hash);
  };
  auto read_hash = [&](RecordReader& reader, int depth) { return read_hash_array(reader, depth, record.hash); };
  const std::array<RecordField, 6> fields = {
      u64_field("sequence", record.sequence),
      text_field("event_type", record.event_type),
      dynamic_field("payload", record.payload),
      u64_field("timestamp", record.timestamp),
      custom_field("previous_hash", read_previous),
      custom_field("hash", read_hash),
  };
  auto parsed = parse_record_body(
      body, [&](RecordReader& reader) { return reader.read_record("StoredEventRecordV1", fields, 0); });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return record;
}

std::expected<StoredEventRecord, EngineError> decode_stored_event_record(std::uint64_t row_sequence,
                                                                         storage::BytesView value) {
  if (value.empty() || (value[0] != kEventRecordFormatV1 && value[0] != kEventRecordFormatV2)) {
    return std::unexpected(unknown_record_version(kEventRecord));
  }
  StoredEventRecord record;
  if (value[0] == kEventRecordFormatV2) {
    if (value.size() < kEventRecordHashBlockBytes) {
      return std::unexpected(record_check_error(kEventRecord, "stored event record is shorter than its hash block"));
    }
    std::copy(value.begin() + 1, value.begin() + 33, record.previous_hash.begin());
    std::copy(value.begin() + 33, value.begin() + 65, record.hash.begin());
    auto body = from_json_stored_event_record_body(storage::text_of(value.subspan(kEventRecordHashBlockBytes)));
    if (!body) return std::unexpected(record_decode_error(kEventRecord, body.error()));
    record.sequence = body->sequence;
    record.event_type = std::move(body->event_type);
    record.payload = std::move(body->payload);
    record.timestamp = body->timestamp;
  } else {
    auto body = from_json_stored_event_record_v1(storage::text_of(value.subspan(1)));
    if (!body) return std::unexpected(record_decode_error(kEventRecord, body.error()));
    record.sequence = body->sequence;
    record.event_type = std::move(body->event_type);
    record.payload = std::move(body->payload);
    record.timestamp = body->timestamp;
    record.previous_hash = body->previous_hash;
    record.hash = body->hash;
  }

  if (record.sequence != row_sequence) {
    return std::unexpected(record_check_error(kEventRecord, "stored event sequence does not match its row key"));
  }
  if (!event_type_rule(record.event_type)) {
    return std::unexpected(record_check_error(kEventRecord, "stored event type violates engine limits"));
  }
  auto payload_text = stored_payload_text(record.payload);
  if (!payload_text) return std::unexpected(std::move(payload_text.error()));
  // Both lengths are far below the 32-bit fields after the two rules above.
  const EventHash recomputed =
      hash_event_fields(record.sequence, record.event_type, record.timestamp, *payload_text, record.previous_hash);
  if (recomputed != record.hash) {
    return std::unexpected(record_check_error(kEventRecord, "stored event hash does not match its content"));
  }
  return record;
}

namespace {

// Moves `at` past `literal` when the text continues with it. The length is
// a constant, so the comparison is a few loads rather than a library call.
template <std::size_t N>
bool take_literal(std::string_view text, std::size_t& at, const char (&literal)[N]) {
  constexpr std::size_t length = N - 1;
  if (text.size() - at < length || std::memcmp(text.data() + at, literal, length) != 0) return false;
  at += length;
  return true;
}

// A u64 as write_u64 writes it (digits, no leading zero) running from `at`
// to `end`.
std::optional<std::uint64_t> written_u64(std::string_view text, std::size_t at, std::size_t end) {
  const std::string_view digits = text.substr(at, end - at);
  constexpr std::string_view kLargest = "18446744073709551615";
  if (digits.empty() || (digits[0] == '0' && digits.size() > 1) || digits.size() > kLargest.size() ||
      (digits.size() == kLargest.size() && digits > kLargest)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Microsecond timestamps have sixteen digits from 2001 to 2286.
constexpr std::size_t kTimestampDigits = 16;

// The value of the sixteen digits at `p` as write_u64 writes it (no leading
// zero), none when a byte is not a digit or the first is 0: each eight bytes
// are checked and folded into their value a word at a time.
std::optional<std::uint64_t> sixteen_digits(const char* p) {
  if (p[0] == '0') return std::nullopt;
  const auto eight = [](const char* at) -> std::optional<std::uint64_t> {
    std::uint64_t word = 0;
    std::memcpy(&word, at, 8);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    // Every byte is 0x30..0x39: its high nibble is 3, and still 3 with six
    // added (no byte can carry into the next once the first test holds).
    constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
    constexpr std::uint64_t kThrees = 0x3030303030303030ull;
    if ((word & kHigh) != kThrees || ((word + 0x0606060606060606ull) & kHigh) != kThrees) return std::nullopt;
    word -= kThrees;
    // The first digit is the lowest byte: pairs, then fours, then all eight.
    word = (word * 10 + (word >> 8)) & 0x00FF00FF00FF00FFull;
    word = (word * 100 + (word >> 16)) & 0x0000FFFF0000FFFFull;
    return (word * 10000 + (word >> 32)) & 0xFFFFFFFFull;
  };
  const auto high = eight(p);
  if (!high) return std::nullopt;
  const auto low = eight(p + 8);
  if (!low) return std::nullopt;
  return *high * 100000000ull + *low;
}

// The body exactly as encode_version_two writes it, its type needing no
// escape and its payload an object in stored form, checked as the full
// reader checks it. None when any of that does not hold: the full reader
// then decides, with its value or its error.
std::optional<StoredEventText> written_event_text(std::uint64_t row_sequence, storage::BytesView value,
                                                  std::string& scratch, std::string* passed_type) {
  if (value.size() < kEventRecordHashBlockBytes || value[0] != kEventRecordFormatV2) return std::nullopt;
  const std::string_view body = storage::text_of(value.subspan(kEventRecordHashBlockBytes));
  std::size_t at = 0;
  if (!take_literal(body, at, "{\"sequence\":")) return std::nullopt;
  // The row key gives the sequence, so its text is written and compared
  // rather than found and read: the writer's digits of that number, and
  // only those, pass.
  {
    char digits[json::kLongestU64];
    const std::size_t length = static_cast<std::size_t>(json::write_decimal(digits, row_sequence) - digits);
    if (body.size() - at < length || std::memcmp(body.data() + at, digits, length) != 0) return std::nullopt;
    at += length;
  }
  if (!take_literal(body, at, ",\"event_type\":\"")) return std::nullopt;
  // The type runs to the first byte the writer would have escaped, which
  // must be its closing quote (a type that needs an escape is read in full).
  const std::size_t type_length = json::plain_run(body.substr(at));
  const std::string_view event_type = body.substr(at, type_length);
  at += type_length;
  if (!take_literal(body, at, "\",\"payload\":")) return std::nullopt;
  // The timestamp closes the body: `,"timestamp":<digits>}`.
  constexpr std::string_view kTimestamp = ",\"timestamp\":";
  if (body.size() < at + kTimestamp.size() + 2 || body.back() != '}') return std::nullopt;
  const std::size_t close = body.size() - 1;
  std::size_t digits = close;
  std::optional<std::uint64_t> timestamp;
  // A timestamp of the present era has sixteen digits, read at once; any
  // other run of digits is found and read a digit at a time.
  if (close - at >= kTimestamp.size() + kTimestampDigits && !is_digit(body[close - kTimestampDigits - 1])) {
    timestamp = sixteen_digits(body.data() + close - kTimestampDigits);
  }
  if (timestamp) {
    digits = close - kTimestampDigits;
  } else {
    while (digits > at && is_digit(body[digits - 1])) --digits;
  }
  if (digits - at < kTimestamp.size() + 1 ||
      std::memcmp(body.data() + digits - kTimestamp.size(), kTimestamp.data(), kTimestamp.size()) != 0) {
    return std::nullopt;
  }
  if (!timestamp) timestamp = written_u64(body, digits, close);
  if (!timestamp) return std::nullopt;
  const std::string_view payload = body.substr(at, digits - kTimestamp.size() - at);
  // The writer copies a type as it stands only when it needs no escape; a
  // payload in stored form is UTF-8, sorted without repeats and finite, so
  // it is the canonical text its tree would give.
  // An empty type never passes the rule: an empty `passed_type` is none yet.
  if (passed_type == nullptr || passed_type->empty() || event_type != *passed_type) {
    if (!is_valid_utf8(event_type) || !event_type_rule(event_type)) return std::nullopt;
    if (passed_type != nullptr) passed_type->assign(event_type);
  }
  if (payload.empty() || payload.front() != '{' || !is_stored_form_json(payload, scratch)) return std::nullopt;
  StoredEventText text{row_sequence, event_type, payload, *timestamp, {}, {}};
  std::copy(value.begin() + 1, value.begin() + 33, text.previous_hash.begin());
  std::copy(value.begin() + 33, value.begin() + 65, text.hash.begin());
  if (hash_event_fields(text.sequence, event_type, text.timestamp, payload, text.previous_hash) != text.hash) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::expected<StoredEventText, EngineError> decode_stored_event_text(std::uint64_t row_sequence,
                                                                     storage::BytesView value,
                                                                     StoredEventRecord& fallback,
                                                                     std::string& payload_text,
                                                                     std::string* passed_type) {
  if (auto fast = written_event_text(row_sequence, value, payload_text, passed_type)) return *fast;
  auto record = decode_stored_event_record(row_sequence, value);
  if (!record) return std::unexpected(std::move(record.error()));
  fallback = std::move(*record);
  payload_text.clear();
  json::write_value(payload_text, fallback.payload, /*sort_keys=*/true);
  return StoredEventText{fallback.sequence, fallback.event_type, payload_text, fallback.timestamp,
                         fallback.previous_hash, fallback.hash};
}

storage::Bytes encode_event_log_head(const EventLogHead& head) {
  storage::Bytes value;
  value.reserve(kEventLogHeadBytes);
  value.push_back(kEventMetadataFormatV2);
  append_u64_le(value, head.next_sequence);
  value.push_back(head.last_timestamp ? 0x01 : 0x00);
  append_u64_le(value, head.last_timestamp.value_or(0));
  value.push_back(head.hash_version);
  value.insert(value.end(), head.head_hash.begin(), head.head_hash.end());
  return value;
}

std::expected<StoredEventMetadataV1, json::ParseError> from_json_stored_event_metadata(std::string_view body) {
  StoredEventMetadataV1 metadata;
  auto read_head_hash = [&](RecordReader& reader, int depth) {
    return read_hash_array(reader, depth, metadata.head_hash);
  };
  auto read_hash_version = [&](RecordReader& reader, int /*depth*/) -> ReadResult {
    auto version = read_u8(reader);
    if (!version) return std::unexpected(std::move(version.error()));
    metadata.hash_version = *version;
    return {};
  };
  auto read_summaries = [&](RecordReader& reader, int depth) -> ReadResult {
    return reader.read_map(
        [&](RecordReader& inner, std::string event_type, int entry_depth) -> ReadResult {
          EventTypeSummary summary;
          if (auto read = read_summary(inner, entry_depth, summary); !read) return read;
          // A repeated type keeps the last summary read.
          metadata.summaries.insert_or_assign(std::move(event_type), summary);
          return {};
        },
        depth);
  };
  const std::array<RecordField, 4> fields = {
      u64_field("next_sequence", metadata.next_sequence),
      custom_field("head_hash", read_head_hash),
      custom_field("hash_version", read_hash_version),
      custom_field("summaries", read_summaries),
  };
  auto parsed = parse_record_body(
      body, [&](RecordReader& reader) { return reader.read_record("StoredEventMetadataV1", fields, 0); });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return metadata;
}

std::expected<EventLogHead, EngineError> decode_stored_event_metadata(storage::BytesView value) {
  if (value.empty() || (value[0] != kEventMetadataFormatV1 && value[0] != kEventMetadataFormatV2)) {
    return std::unexpected(unknown_record_version(kEventMetadataRecord));
  }
  EventLogHead head;
  if (value[0] == kEventMetadataFormatV2) {
    if (value.size() != kEventLogHeadBytes) {
      return std::unexpected(metadata_error("stored event metadata has the wrong length"));
    }
    const std::uint8_t flag = value[9];
    if (flag != 0x00 && flag != 0x01) {
      return std::unexpected(metadata_error("stored event metadata has an invalid timestamp flag"));
    }
    head.next_sequence = read_u64_le(value.subspan(1, 8));
    // With the flag clear the timestamp bytes mean nothing, whatever they hold.
    if (flag == 0x01) head.last_timestamp = read_u64_le(value.subspan(10, 8));
    head.hash_version = value[18];
    std::copy(value.begin() + 19, value.end(), head.head_hash.begin());
  } else {
    auto metadata = from_json_stored_event_metadata(storage::text_of(value.subspan(1)));
    if (!metadata) return std::unexpected(record_decode_error(kEventMetadataRecord, metadata.error()));
    for (const auto& [event_type, summary] : metadata->summaries) {
      const bool sound = summary.count != 0 && summary.first_sequence <= summary.last_sequence &&
                         summary.first_timestamp <= summary.last_timestamp &&
                         summary.last_sequence < metadata->next_sequence;
      if (!sound) return std::unexpected(metadata_invariants_error());
      if (!head.last_timestamp || summary.last_timestamp > *head.last_timestamp) {
        head.last_timestamp = summary.last_timestamp;
      }
    }
    head.next_sequence = metadata->next_sequence;
    head.head_hash = metadata->head_hash;
    head.hash_version = metadata->hash_version;
  }
  if (head.hash_version != kEventHashVersion || (head.last_timestamp && head.next_sequence == 0)) {
    return std::unexpected(metadata_invariants_error());
  }
  return head;
}

}  // namespace velmor::engine
