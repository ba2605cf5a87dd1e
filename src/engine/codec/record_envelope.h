#pragma once
// StoredRecordEnvelope: the value of every JSON-bodied stored record.
//
//   format version (1 byte) | body: UTF-8 JSON text of one object
//
// No length, checksum or padding: the body runs to the end of the value.
// Version 0x01 is every JSON-bodied record's; a record kind may read further
// versions of its own (its codec says which).
//
// Errors of the codecs are built from a code and a message only: writers use
// "invalid_argument.engine.<subject>", readers "data_loss.engine.<subject>".
// A reader's JSON message (position included) is appended to the record's
// fixed words; a check made after decoding drops the checked rule's error and
// reports its own data-loss message.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

#include "core/json/reader.h"
#include "engine/error/engine_error.h"
#include "engine/codec/function_ref.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

class RecordReader;

inline constexpr std::uint8_t kRecordFormatV1 = 0x01;

// What the messages of one record kind say.
struct RecordKind {
  std::string_view subject;       // last segment of the codes: "json_document"
  std::string_view writer_words;  // "JSON document cannot be encoded"
  std::string_view reader_words;  // "stored JSON document"
};

// The version byte and the body of a stored value, once the version is one
// the kind reads.
struct OpenedEnvelope {
  std::uint8_t version = 0;
  std::string_view body;  // views the value
};

// Fails with "<reader words> has an unknown format version" when the value is
// empty or its first byte is not one of `versions`.
std::expected<OpenedEnvelope, EngineError> open_record_envelope(
    const RecordKind& kind, storage::BytesView value, std::span<const std::uint8_t> versions);
std::expected<OpenedEnvelope, EngineError> open_record_envelope(const RecordKind& kind, storage::BytesView value);

// Reads `body` as one record by the reading rules: `read` reads the record
// (normally with RecordReader::read_record at depth 0); afterwards only
// whitespace may follow ("trailing characters" otherwise). The body must be
// UTF-8. Returns the reader's error, position included.
std::expected<void, json::ParseError> parse_record_body(std::string_view body,
                                                        FunctionRef<std::expected<void, json::ParseError>(RecordReader&)> read);

// A whole stored value: the version check, then the body. Returns the version
// read; the record's post-decode checks come after.
std::expected<std::uint8_t, EngineError> decode_record_value(
    const RecordKind& kind, storage::BytesView value, std::span<const std::uint8_t> versions,
    FunctionRef<std::expected<void, json::ParseError>(RecordReader&)> read);

// "data_loss.engine.<subject>", "<reader words> has an unknown format version".
EngineError unknown_record_version(const RecordKind& kind);
// "data_loss.engine.<subject>", "<reader words> cannot be decoded: <reader message>".
EngineError record_decode_error(const RecordKind& kind, const json::ParseError& error);
// "data_loss.engine.<subject>" with a post-decode check's fixed message.
EngineError record_check_error(const RecordKind& kind, std::string_view message);
// "invalid_argument.engine.<subject>", "<writer words>: <writer message>".
EngineError record_encode_error(const RecordKind& kind, std::string_view writer_message);

}  // namespace velmor::engine
