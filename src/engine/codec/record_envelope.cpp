/*
 * Checks the version byte in front of a stored value, hands the JSON text behind it to a caller's
 * callback, and builds the coded errors for values that fail. A whole decode runs in a fixed
 * order: open the envelope, check the body's UTF-8, read the record, then require the end of the
 * text. JSON errors travel as ParseError with their position and become an EngineError in the last
 * step.
 */
#include "engine/codec/record_envelope.h"

#include <algorithm>
#include <string>

#include "engine/codec/record_reader.h"
#include "engine/validation/utf8_text.h"

namespace velmor::engine {
namespace {

std::string code_for(std::string_view prefix, const RecordKind& kind) {
  std::string code(prefix);
  code += kind.subject;
  return code;
}

constexpr std::uint8_t kVersionOne[] = {kRecordFormatV1};

}  // namespace

EngineError unknown_record_version(const RecordKind& kind) {
  return EngineError::new_error(code_for("data_loss.engine.", kind),
                                std::string(kind.reader_words) + " has an unknown format version");
}

EngineError record_decode_error(const RecordKind& kind, const json::ParseError& error) {
  return EngineError::new_error(code_for("data_loss.engine.", kind),
                                std::string(kind.reader_words) + " cannot be decoded: " + error.message);
}

EngineError record_check_error(const RecordKind& kind, std::string_view message) {
  return EngineError::new_error(code_for("data_loss.engine.", kind), std::string(message));
}

EngineError record_encode_error(const RecordKind& kind, std::string_view writer_message) {
  return EngineError::new_error(code_for("invalid_argument.engine.", kind),
                                std::string(kind.writer_words) + ": " + std::string(writer_message));
}

std::expected<OpenedEnvelope, EngineError> open_record_envelope(const RecordKind& kind, storage::BytesView value,
                                                                std::span<const std::uint8_t> versions) {
  // The empty test must come first, since value[0] and subspan(1) need at least one byte. A value
  // of just the version byte opens with an empty body, which read_record then refuses as EOF.
  if (value.empty() || std::find(versions.begin(), versions.end(), value[0]) == versions.end()) {
    return std::unexpected(unknown_record_version(kind));
  }
  return OpenedEnvelope{value[0], storage::text_of(value.subspan(1))};
}

std::expected<OpenedEnvelope, EngineError> open_record_envelope(const RecordKind& kind, storage::BytesView value) {
  return open_record_envelope(kind, value, kVersionOne);
}

std::expected<void, json::ParseError> parse_record_body(
    std::string_view body, FunctionRef<std::expected<void, json::ParseError>(RecordReader&)> read) {
  // Stored bytes may be damaged anywhere; JSON text must be UTF-8 throughout.
  if (const std::size_t bad = first_invalid_utf8(body); bad != std::string_view::npos) {
    // The offset counts from zero, while the position takes in the bad byte itself: a bad byte at
    // offset 4 is passed on as 5.
    return std::unexpected(json::ParseError{"invalid unicode code point" + json::position_suffix(body, bad + 1)});
  }
  RecordReader reader(body);
  // The callback's own error wins. The check for trailing text makes sense only once the record
  // has been read to its end.
  if (auto read_result = read(reader); !read_result) return read_result;
  return reader.finish();
}

std::expected<std::uint8_t, EngineError> decode_record_value(
    const RecordKind& kind, storage::BytesView value, std::span<const std::uint8_t> versions,
    FunctionRef<std::expected<void, json::ParseError>(RecordReader&)> read) {
  auto opened = open_record_envelope(kind, value, versions);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The callback can fill the caller's variables as it goes, so a failure here may leave some of
  // them set. They can be relied on only after success.
  if (auto parsed = parse_record_body(opened->body, read); !parsed) {
    return std::unexpected(record_decode_error(kind, parsed.error()));
  }
  return opened->version;
}

}  // namespace velmor::engine
