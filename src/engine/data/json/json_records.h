#pragma once
// The stored records of the JSON document primitive, each the value of one
// row in the record envelope (version byte 0x01, then one compact JSON
// object):
//
//   StoredJsonDocument     'j' row  {"id","document_version","updated_at_micros","value"}
//   StoredIndexDefinition  'm' row  {"name","space","field_path","index_type",
//                                    "created_version","created_timestamp"}
//
// Writers fail with "invalid_argument.engine.json_document|json_index";
// readers with "data_loss.engine.json_document|json_index". A reader that
// applies a rule after decoding (id, name, space, path, document limits)
// drops the rule's error and reports its own fixed message.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "engine/codec/canonical_json.h"
#include "engine/error/engine_error.h"
#include "engine/data/json/json_path.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

struct StoredJsonDocument {
  std::string id;
  std::uint64_t document_version = 0;   // 1 on creation, +1 (saturating) per change
  std::uint64_t updated_at_micros = 0;  // wall clock of the last change
  json::Value value;                    // objects sorted by key

  friend bool operator==(const StoredJsonDocument&, const StoredJsonDocument&) = default;
};

enum class JsonIndexType : std::uint8_t { Numeric = 0, Tag = 1, Text = 2 };

// "numeric", "tag", "text".
std::string_view json_index_type_name(JsonIndexType type);

struct StoredIndexDefinition {
  std::string name;
  std::string space;
  JsonPath field_path;
  JsonIndexType index_type = JsonIndexType::Numeric;
  std::uint64_t created_version = 0;
  std::uint64_t created_timestamp = 0;

  friend bool operator==(const StoredIndexDefinition&, const StoredIndexDefinition&) = default;
};

// The definition as its body reads, before the path text is parsed.
struct StoredIndexDefinitionText {
  std::string name;
  std::string space;
  std::string field_path;
  JsonIndexType index_type = JsonIndexType::Numeric;
  std::uint64_t created_version = 0;
  std::uint64_t created_timestamp = 0;
};

// Documents.
std::expected<storage::Bytes, EngineError> encode_stored_json_document(const StoredJsonDocument& document);
// The full reader: version, body, then the id rule, the id against the row
// key's id (byte for byte), and the document limits.
std::expected<StoredJsonDocument, EngineError> decode_stored_json_document_row(std::string_view row_key_id,
                                                                               storage::BytesView value);
// The value-only reader: the document's value as compact JSON text (members
// sorted); the id, version and time are dropped unchecked, and so are the
// limits.
std::expected<std::string, EngineError> decode_stored_json_document(storage::BytesView value);
// The body after the version byte, trailing whitespace allowed.
std::expected<StoredJsonDocument, json::ParseError> decode_json_document_body(std::string_view body);

// A document whose value is held as its stored-form text (see
// canonical_json.h) rather than as a tree.
struct StoredJsonDocumentText {
  std::uint64_t document_version = 0;
  std::string_view value;  // views the stored value or the reader's DocumentTextSpace
};
// Working space of the document text readers, kept across the records of
// one scan: the text of a value the full reader wrote, and the stored-form
// check, which keeps the layout of the last value it accepted (the documents
// of one space often share one).
struct DocumentTextSpace {
  std::string text;
  StoredFormCheck stored_form;
};
// What the full reader accepts, with the value as the compact JSON text with
// sorted members that writing the full reader's tree gives. A record in the
// writer's own form is checked (id rule, id against the row key, limits)
// and its value viewed in place without building the tree; any other record
// goes through the full reader, its value written into `space.text`.
std::expected<StoredJsonDocumentText, EngineError> decode_stored_json_document_text(std::string_view row_key_id,
                                                                                   storage::BytesView value,
                                                                                   DocumentTextSpace& space);
// The same, for a `row_key_id` the caller has already held to the document
// id rule (view_json_row_key does): a scan checks each id once, not twice.
std::expected<StoredJsonDocumentText, EngineError> decode_checked_id_json_document_text(std::string_view row_key_id,
                                                                                       storage::BytesView value,
                                                                                       DocumentTextSpace& space);
// Whether `id` is non-empty printable ASCII without a quote or a backslash,
// no longer than the id rule allows: such an id passes the id rule, is valid
// UTF-8, and is written into a record as it stands.
bool plain_json_document_id(std::string_view id);
// The same as decode_checked_id_json_document_text, for a `row_key_id` that
// plain_json_document_id accepts.
std::expected<StoredJsonDocumentText, EngineError> decode_plain_id_json_document_text(std::string_view row_key_id,
                                                                                     storage::BytesView value,
                                                                                     DocumentTextSpace& space);
// The record encode_stored_json_document writes for a document whose value
// is `value_text`, text that is_stored_form_json accepts.
storage::Bytes encode_stored_json_document_text(std::string_view id, std::uint64_t document_version,
                                                std::uint64_t updated_at_micros, std::string_view value_text);
// The same record in two steps, for a writer that makes it where it is kept:
// its length for a value of `value_size` bytes, then its bytes written at
// `out` (exactly that many).
std::size_t stored_json_document_text_size(std::string_view id, std::uint64_t document_version,
                                           std::uint64_t updated_at_micros, std::size_t value_size);
// The same for an id of `id_size` bytes that json::plain_run takes whole
// (written between quotes as it stands), without looking at its bytes.
std::size_t stored_json_plain_id_document_text_size(std::size_t id_size, std::uint64_t document_version,
                                                    std::uint64_t updated_at_micros, std::size_t value_size);
void write_stored_json_document_text(std::uint8_t* out, std::string_view id, std::uint64_t document_version,
                                     std::uint64_t updated_at_micros, std::string_view value_text);

// Index definitions.
std::expected<storage::Bytes, EngineError> encode_stored_index_definition(const StoredIndexDefinition& definition);
// Version, body, then the name rule, the space rule and the path (in that
// order).
std::expected<StoredIndexDefinition, EngineError> decode_stored_index_definition(storage::BytesView value);
std::expected<StoredIndexDefinitionText, json::ParseError> from_json_stored_index_definition(std::string_view body);

}  // namespace velmor::engine
