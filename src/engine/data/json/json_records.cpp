#include "engine/data/json/json_records.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json/plain_run.h"
#include "core/same_bytes.h"
#include "core/json/writer.h"
#include "engine/codec/canonical_json.h"
#include "engine/codec/record_envelope.h"
#include "engine/codec/record_kinds.h"
#include "engine/codec/record_reader.h"
#include "engine/codec/record_writer.h"
#include "engine/persistence/key_components.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/names.h"
#include "engine/validation/payload_limits.h"

namespace velmor::engine {
namespace {

constexpr std::array<std::string_view, 3> kIndexTypeNames = {"numeric", "tag", "text"};

std::expected<void, json::ParseError> read_document_record(RecordReader& reader, StoredJsonDocument& document) {
  const std::array<RecordField, 4> fields = {
      text_field("id", document.id),
      u64_field("document_version", document.document_version),
      u64_field("updated_at_micros", document.updated_at_micros),
      dynamic_field("value", document.value),
  };
  return reader.read_record("StoredJsonDocument", fields, 0);
}

std::expected<StoredJsonDocument, EngineError> decode_document_value(storage::BytesView value) {
  auto opened = open_record_envelope(kJsonDocumentRecord, value);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto document = decode_json_document_body(opened->body);
  if (!document) return std::unexpected(record_decode_error(kJsonDocumentRecord, document.error()));
  return std::move(*document);
}

// Moves `at` past `literal` when the body continues with it; the literal's
// length is known where it is written, so the comparison is inlined.
template <std::size_t N>
bool take(std::string_view body, std::size_t& at, const char (&literal)[N]) {
  constexpr std::size_t length = N - 1;
  if (body.size() - at < length || !same_bytes(body.data() + at, literal, length)) return false;
  at += length;
  return true;
}

// An id is a few words long: compared inline rather than by a call.
bool take_text(std::string_view body, std::size_t& at, std::string_view text) {
  if (body.size() - at < text.size() || !same_bytes(body.data() + at, text.data(), text.size())) return false;
  at += text.size();
  return true;
}

// A u64 as write_u64 writes it: digits without a leading zero, no overflow.
// Nineteen digits always fit; only a twentieth needs the range check.
std::optional<std::uint64_t> take_u64(std::string_view body, std::size_t& at) {
  const std::size_t begin = at;
  std::size_t end = at;
  while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
  const std::size_t length = end - begin;
  constexpr std::size_t kAlwaysFits = 19;
  if (length == 0 || length > kAlwaysFits + 1 || (body[begin] == '0' && length > 1)) return std::nullopt;
  std::uint64_t value = 0;
  const std::size_t unchecked_end = begin + (length < kAlwaysFits ? length : kAlwaysFits);
  for (std::size_t i = begin; i < unchecked_end; ++i) value = value * 10 + static_cast<std::uint64_t>(body[i] - '0');
  if (length > kAlwaysFits) {
    const auto digit = static_cast<std::uint64_t>(body[end - 1] - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  at = end;
  return value;
}

// Whether all eight bytes of `word` are decimal digits: their high nibbles
// are all 3, and adding 6 carries none of them out of 0..9.
bool eight_digits(std::uint64_t word) {
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL, kThrees = 0x3030303030303030ULL;
  constexpr std::uint64_t kSixes = 0x0606060606060606ULL;
  return (word & kHigh) == kThrees && ((word + kSixes) & kHigh) == kThrees;
}

// Moves past a u64 as write_u64 writes it, without converting it. A time in
// microseconds has sixteen-odd digits: they are passed eight at a time.
bool skip_u64(std::string_view body, std::size_t& at) {
  std::size_t end = at;
  while (body.size() - end >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, body.data() + end, 8);
    if (!eight_digits(word)) break;
    end += 8;
  }
  while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
  const std::string_view digits = body.substr(at, end - at);
  constexpr std::string_view kLargest = "18446744073709551615";
  if (digits.empty() || (digits[0] == '0' && digits.size() > 1) || digits.size() > kLargest.size() ||
      (digits.size() == kLargest.size() && digits > kLargest)) {
    return false;
  }
  at = end;
  return true;
}

// How far the caller has checked the row key's id.
enum class IdCheck {
  None,     // not at all: the id rule is applied here
  Rule,     // held to the id rule
  Verbatim  // plain_json_document_id accepts it: it also needs no escape
};

// The body exactly as encode_stored_json_document writes it, with the row's
// id (already held to the id rule by the caller) and a value in stored form.
std::optional<StoredJsonDocumentText> stored_form_document(std::string_view body, std::string_view row_key_id,
                                                           StoredFormCheck& stored_form, IdCheck id_check) {
  std::size_t at = 0;
  if (!take(body, at, "{\"id\":\"") || !take_text(body, at, row_key_id) || !take(body, at, "\",\"document_version\":")) {
    return std::nullopt;
  }
  auto version = take_u64(body, at);
  if (!version || !take(body, at, ",\"updated_at_micros\":") || !skip_u64(body, at) ||
      !take(body, at, ",\"value\":") || body.empty() || body.back() != '}' || at >= body.size()) {
    return std::nullopt;
  }
  // The id is copied verbatim only when the writer writes it so.
  if (id_check != IdCheck::Verbatim) {
    for (const char c : row_key_id) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    }
  }
  const std::string_view value = body.substr(at, body.size() - 1 - at);
  if (!stored_form.accepts(value)) return std::nullopt;
  return StoredJsonDocumentText{*version, value};
}

// The document text of a record; the id rule is applied here unless the
// caller has applied it to `row_key_id` already.
std::expected<StoredJsonDocumentText, EngineError> document_text(std::string_view row_key_id, storage::BytesView value,
                                                                DocumentTextSpace& space, IdCheck id_check) {
  auto opened = open_record_envelope(kJsonDocumentRecord, value);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (id_check != IdCheck::None || json_document_id_rule(row_key_id)) {
    if (auto fast = stored_form_document(opened->body, row_key_id, space.stored_form, id_check)) return *fast;
  }
  auto document = decode_stored_json_document_row(row_key_id, value);
  if (!document) return std::unexpected(std::move(document.error()));
  space.text.clear();
  json::write_value(space.text, document->value, /*sort_keys=*/true);
  return StoredJsonDocumentText{document->document_version, space.text};
}

EngineError index_check_error(std::string_view message) {
  return record_check_error(kJsonIndexDefinitionRecord, message);
}

}  // namespace

std::string_view json_index_type_name(JsonIndexType type) {
  return kIndexTypeNames[static_cast<std::size_t>(type)];
}

std::expected<storage::Bytes, EngineError> encode_stored_json_document(const StoredJsonDocument& document) {
  RecordWriter writer;
  auto object = writer.object();
  object.text("id", document.id);
  object.u64("document_version", document.document_version);
  object.u64("updated_at_micros", document.updated_at_micros);
  object.dynamic("value", document.value);
  object.finish();
  return std::move(writer).finish(kJsonDocumentRecord);
}

std::expected<StoredJsonDocument, json::ParseError> decode_json_document_body(std::string_view body) {
  StoredJsonDocument document;
  auto parsed = parse_record_body(body, [&](RecordReader& reader) { return read_document_record(reader, document); });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return document;
}

std::expected<StoredJsonDocument, EngineError> decode_stored_json_document_row(std::string_view row_key_id,
                                                                               storage::BytesView value) {
  auto document = decode_document_value(value);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!json_document_id_rule(document->id)) {
    return std::unexpected(record_check_error(kJsonDocumentRecord, "stored JSON document id is invalid"));
  }
  if (document->id != row_key_id) {
    return std::unexpected(
        record_check_error(kJsonDocumentRecord, "stored JSON document id does not match its row key"));
  }
  if (!validate_json_document_limits(document->value)) {
    return std::unexpected(
        record_check_error(kJsonDocumentRecord, "stored JSON document value violates engine limits"));
  }
  return std::move(*document);
}

std::expected<std::string, EngineError> decode_stored_json_document(storage::BytesView value) {
  auto document = decode_document_value(value);
  if (!document) return std::unexpected(std::move(document.error()));
  // Written again with sorted members; a value read from JSON text always
  // has a JSON form, so this cannot fail.
  std::string text;
  json::write_value(text, document->value, /*sort_keys=*/true);
  return text;
}

std::expected<StoredJsonDocumentText, EngineError> decode_stored_json_document_text(std::string_view row_key_id,
                                                                                   storage::BytesView value,
                                                                                   DocumentTextSpace& space) {
  return document_text(row_key_id, value, space, IdCheck::None);
}

std::expected<StoredJsonDocumentText, EngineError> decode_checked_id_json_document_text(std::string_view row_key_id,
                                                                                       storage::BytesView value,
                                                                                       DocumentTextSpace& space) {
  return document_text(row_key_id, value, space, IdCheck::Rule);
}

namespace {

// Printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainIdByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

#if defined(__SSE2__)
// One bit per byte of the sixteen in `v` that a plain id may not hold:
// compared as signed bytes, 0x80 and up fall below 0x20 with the control
// bytes; then 0x7F, the quote and the backslash.
inline unsigned refused_id_bytes(__m128i v) {
  const __m128i refused =
      _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(refused));
}

std::uint64_t plain_id_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
#endif

}  // namespace

bool plain_json_document_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxJsonDocumentIdBytes) return false;
  std::size_t at = 0;
#if defined(__SSE2__)
  // A scan checks every row's id, most of eight to sixteen bytes: those are
  // looked at as one register of their first and last eight bytes, longer
  // ones sixteen bytes a step, the last step overlapping the one before.
  const char* const bytes = id.data();
  const std::size_t size = id.size();
  if (size >= 8 && size <= 16) {
    return refused_id_bytes(_mm_set_epi64x(static_cast<long long>(plain_id_word(bytes + size - 8)),
                                           static_cast<long long>(plain_id_word(bytes)))) == 0;
  }
  if (size > 16) {
    for (; at + 16 < size; at += 16) {
      if (refused_id_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at))) != 0) return false;
    }
    return refused_id_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + size - 16))) == 0;
  }
#endif
  for (; at < id.size(); ++at) {
    if (!kPlainIdByte[static_cast<unsigned char>(id[at])]) return false;
  }
  return true;
}

std::expected<StoredJsonDocumentText, EngineError> decode_plain_id_json_document_text(std::string_view row_key_id,
                                                                                     storage::BytesView value,
                                                                                     DocumentTextSpace& space) {
  return document_text(row_key_id, value, space, IdCheck::Verbatim);
}

namespace {

// The pieces of a stored-form document record around its id, counters and value.
constexpr std::string_view kDocumentIdHead = "{\"id\":";
constexpr std::string_view kDocumentVersionHead = ",\"document_version\":";
constexpr std::string_view kUpdatedAtHead = ",\"updated_at_micros\":";
constexpr std::string_view kValueHead = ",\"value\":";

// The digits std::to_chars writes for `v`: its bit length gives the count
// or one more, which one power of ten settles.
std::size_t decimal_digits(std::uint64_t v) {
  static constexpr auto kPowers = [] {
    std::array<std::uint64_t, 20> powers{};
    std::uint64_t p = 1;
    for (auto& power : powers) {
      power = p;
      p *= 10;
    }
    return powers;
  }();
  const auto guess = static_cast<std::size_t>((std::bit_width(v | 1) * 1233) >> 12);
  return guess + ((v | 1) >= kPowers[guess] ? 1 : 0);
}

// The id as json::write_string writes it: in quotes, escaped when it must be.
std::string_view quoted_id(std::string_view id, std::string& scratch) {
  scratch.clear();
  json::write_string(scratch, id);
  return scratch;
}

std::uint8_t* put_text(std::uint8_t* out, std::string_view text) {
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

std::uint8_t* put_decimal(std::uint8_t* out, std::uint64_t v) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, v);
  return put_text(out, std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
}

// The records of one write share its time: their sixteen-odd digits are
// rendered once for as long as the time stays the same.
std::uint8_t* put_micros(std::uint8_t* out, std::uint64_t micros) {
  struct Rendered {
    std::uint64_t value = 0;
    std::size_t size = 1;
    char digits[24] = {'0'};
  };
  thread_local Rendered last;
  if (micros != last.value) {
    const auto written = std::to_chars(last.digits, last.digits + sizeof last.digits, micros);
    last.size = static_cast<std::size_t>(written.ptr - last.digits);
    last.value = micros;
  }
  return put_text(out, std::string_view(last.digits, last.size));
}

}  // namespace

namespace {

std::size_t document_text_size(std::size_t quoted_id_size, std::uint64_t document_version,
                               std::uint64_t updated_at_micros, std::size_t value_size) {
  return 1 + kDocumentIdHead.size() + quoted_id_size + kDocumentVersionHead.size() + decimal_digits(document_version) +
         kUpdatedAtHead.size() + decimal_digits(updated_at_micros) + kValueHead.size() + value_size + 1;
}

}  // namespace

std::size_t stored_json_document_text_size(std::string_view id, std::uint64_t document_version,
                                           std::uint64_t updated_at_micros, std::size_t value_size) {
  if (json::plain_run(id) == id.size()) {
    return document_text_size(id.size() + 2, document_version, updated_at_micros, value_size);
  }
  thread_local std::string scratch;
  return document_text_size(quoted_id(id, scratch).size(), document_version, updated_at_micros, value_size);
}

std::size_t stored_json_plain_id_document_text_size(std::size_t id_size, std::uint64_t document_version,
                                                    std::uint64_t updated_at_micros, std::size_t value_size) {
  return document_text_size(id_size + 2, document_version, updated_at_micros, value_size);
}

void write_stored_json_document_text(std::uint8_t* out, std::string_view id, std::uint64_t document_version,
                                     std::uint64_t updated_at_micros, std::string_view value_text) {
  *out++ = kRecordFormatV1;
  out = put_text(out, kDocumentIdHead);
  if (json::plain_run(id) == id.size()) {
    *out++ = '"';
    out = put_text(out, id);
    *out++ = '"';
  } else {
    thread_local std::string scratch;
    out = put_text(out, quoted_id(id, scratch));
  }
  out = put_text(out, kDocumentVersionHead);
  out = put_decimal(out, document_version);
  out = put_text(out, kUpdatedAtHead);
  out = put_micros(out, updated_at_micros);
  out = put_text(out, kValueHead);
  out = put_text(out, value_text);
  *out = '}';
}

storage::Bytes encode_stored_json_document_text(std::string_view id, std::uint64_t document_version,
                                                std::uint64_t updated_at_micros, std::string_view value_text) {
  storage::Bytes out(stored_json_document_text_size(id, document_version, updated_at_micros, value_text.size()));
  write_stored_json_document_text(out.data(), id, document_version, updated_at_micros, value_text);
  return out;
}

std::expected<storage::Bytes, EngineError> encode_stored_index_definition(const StoredIndexDefinition& definition) {
  RecordWriter writer;
  auto object = writer.object();
  object.text("name", definition.name);
  object.text("space", definition.space);
  object.text("field_path", definition.field_path.fmt());
  object.unit_enum("index_type", json_index_type_name(definition.index_type));
  object.u64("created_version", definition.created_version);
  object.u64("created_timestamp", definition.created_timestamp);
  object.finish();
  return std::move(writer).finish(kJsonIndexDefinitionRecord);
}

std::expected<StoredIndexDefinitionText, json::ParseError> from_json_stored_index_definition(std::string_view body) {
  StoredIndexDefinitionText definition;
  auto read_type = [&](RecordReader& reader, int depth) -> ReadResult {
    auto variant = reader.read_unit_enum("JsonIndexType", kIndexTypeNames, depth);
    if (!variant) return std::unexpected(std::move(variant.error()));
    definition.index_type = static_cast<JsonIndexType>(*variant);
    return {};
  };
  const std::array<RecordField, 6> fields = {
      text_field("name", definition.name),
      text_field("space", definition.space),
      text_field("field_path", definition.field_path),
      custom_field("index_type", read_type),
      u64_field("created_version", definition.created_version),
      u64_field("created_timestamp", definition.created_timestamp),
  };
  auto parsed = parse_record_body(
      body, [&](RecordReader& reader) { return reader.read_record("StoredIndexDefinition", fields, 0); });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return definition;
}

std::expected<StoredIndexDefinition, EngineError> decode_stored_index_definition(storage::BytesView value) {
  auto opened = open_record_envelope(kJsonIndexDefinitionRecord, value);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto text = from_json_stored_index_definition(opened->body);
  if (!text) return std::unexpected(record_decode_error(kJsonIndexDefinitionRecord, text.error()));
  if (!validate_json_index_name_str(text->name)) return std::unexpected(index_check_error("stored JSON index name is invalid"));
  if (!validate_product_space(text->space)) return std::unexpected(index_check_error("stored JSON index space is invalid"));
  auto path = JsonPath::parse(text->field_path);
  if (!path) return std::unexpected(index_check_error("stored JSON index field path is invalid"));
  return StoredIndexDefinition{std::move(text->name),   std::move(text->space),   std::move(*path),
                               text->index_type,        text->created_version,    text->created_timestamp};
}

}  // namespace velmor::engine
