#include "executor/command/intake.h"

#include <optional>
#include <utility>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "executor/command/plain_intake.h"
#include "executor/command/readers/reader_table.h"

namespace velmor::executor {

namespace {

using json::ParseError;
using json::Reader;

constexpr std::string_view kTagKey = "type";

// ", expected one of `ping`, `info`, ..." is the same for every unknown tag.
const std::string& expected_tags_text() {
  static const std::string text = [] {
    std::string out = ", expected one of ";
    for (std::size_t i = 0; i < kCommandKindCount; ++i) {
      if (i > 0) out += ", ";
      out += '`';
      out += command_tag(static_cast<CommandKind>(i));
      out += '`';
    }
    return out;
  }();
  return text;
}

std::string unknown_variant_message(std::string_view tag) {
  std::string out = "unknown variant `";
  out += tag;
  out += '`';
  out += expected_tags_text();
  return out;
}

// A failure that belongs to the envelope rather than to a token ("missing
// field", "duplicate field") is placed after the envelope's closing bracket
// when that bracket comes next, otherwise after the whitespace that follows
// the last consumed token.
ParseError envelope_error(Reader& reader, char closer, std::string_view message) {
  if (reader.peek_non_ws() == static_cast<unsigned char>(closer)) reader.advance();
  return reader.error_after_consumed(message);
}

// Reads the tag value at the cursor: a string naming one of the kinds.
std::expected<CommandKind, ParseError> read_tag(Reader& reader) {
  const int c = reader.peek_non_ws();
  if (c < 0) return std::unexpected(reader.error_here("EOF while parsing a value"));
  if (c == '"') {
    auto tag = reader.parse_string();
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (auto kind = command_kind_from_tag(*tag)) return *kind;
    return std::unexpected(reader.error_after_consumed(unknown_variant_message(*tag)));
  }
  // Containers are named without being read; scalars are read first so that
  // their own syntax errors win and the message can show their value.
  if (c == '[' || c == '{') {
    return std::unexpected(reader.error_after_consumed(
        std::string("invalid type: ") + (c == '[' ? "sequence" : "map") + ", expected variant identifier"));
  }
  auto value = reader.parse_value(1);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::unexpected(reader.error_after_consumed("invalid type: " + json::describe_unexpected(*value) +
                                                     ", expected variant identifier"));
}

struct Envelope {
  CommandKind kind;
  json::Value content;
};

// Object form: "type" anywhere among the members, every other member buffered
// in text order. The command object itself is nesting level 1.
std::expected<Envelope, ParseError> read_object_envelope(Reader& reader) {
  reader.advance();  // '{'
  json::Object content;
  std::optional<CommandKind> kind;
  bool first = true;
  for (;;) {
    int c = reader.peek_non_ws();
    if (c < 0) return std::unexpected(reader.error_here("EOF while parsing an object"));
    if (c == '}') break;
    if (first) {
      first = false;
      if (c != '"') return std::unexpected(reader.error_here("key must be a string"));
    } else if (c == ',') {
      reader.advance();
      c = reader.peek_non_ws();
      if (c == '}') return std::unexpected(reader.error_here("trailing comma"));
      if (c < 0) return std::unexpected(reader.error_here("EOF while parsing a value"));
      if (c != '"') return std::unexpected(reader.error_here("key must be a string"));
    } else {
      return std::unexpected(reader.error_here("expected `,` or `}`"));
    }
    auto key = reader.parse_string();
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key == kTagKey) {
      if (kind) return std::unexpected(envelope_error(reader, '}', "duplicate field `type`"));
      if (auto colon = reader.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
      auto tag = read_tag(reader);
      if (!tag) return std::unexpected(std::move(tag.error()));
      kind = *tag;
      continue;
    }
    if (auto colon = reader.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
    auto value = reader.parse_value(1);
    if (!value) return std::unexpected(std::move(value.error()));
    content.emplace_back(std::move(*key), std::move(*value));
  }
  reader.advance();  // '}'
  if (!kind) return std::unexpected(reader.error_after_consumed("missing field `type`"));
  return Envelope{*kind, json::Value(std::move(content))};
}

// Array form: the tag first, the remaining elements buffered in order.
std::expected<Envelope, ParseError> read_array_envelope(Reader& reader) {
  reader.advance();  // '['
  int c = reader.peek_non_ws();
  if (c < 0) return std::unexpected(reader.error_here("EOF while parsing a list"));
  if (c == ']') return std::unexpected(envelope_error(reader, ']', "missing field `type`"));
  auto kind = read_tag(reader);
  if (!kind) return std::unexpected(std::move(kind.error()));
  json::Array content;
  for (;;) {
    c = reader.peek_non_ws();
    if (c < 0) return std::unexpected(reader.error_here("EOF while parsing a list"));
    if (c == ']') break;
    if (c != ',') return std::unexpected(reader.error_here("expected `,` or `]`"));
    reader.advance();
    c = reader.peek_non_ws();
    if (c == ']') return std::unexpected(reader.error_here("trailing comma"));
    if (c < 0) return std::unexpected(reader.error_here("EOF while parsing a value"));
    auto value = reader.parse_value(1);
    if (!value) return std::unexpected(std::move(value.error()));
    content.push_back(std::move(*value));
  }
  reader.advance();  // ']'
  return Envelope{*kind, json::Value(std::move(content))};
}

std::expected<Envelope, ParseError> read_envelope(Reader& reader) {
  const int c = reader.peek_non_ws();
  if (c == '{' || c == '[') {
    // The command object itself takes the first level of the nesting budget.
    if (reader.depth_limit() <= 1) return std::unexpected(reader.error_here("recursion limit exceeded"));
    return c == '{' ? read_object_envelope(reader) : read_array_envelope(reader);
  }
  auto value = reader.parse_value(0);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::unexpected(reader.error_after_consumed("invalid type: " + json::describe_unexpected(*value) +
                                                     ", expected internally tagged enum Command"));
}

}  // namespace

std::expected<CommandKind, std::string> visit_command_tag(std::string_view tag) {
  if (auto kind = command_kind_from_tag(tag)) return *kind;
  return std::unexpected(unknown_variant_message(tag));
}

namespace {

std::expected<Command, std::string> read_with(Reader& reader) {
  auto envelope = read_envelope(reader);
  if (!envelope) return std::unexpected(std::move(envelope.error().message));
  // The kind's reader runs before the check for trailing text, so its message
  // wins over a trailing-characters failure.
  auto command = read_command_fields(envelope->kind, std::move(envelope->content));
  if (!command) return command;
  if (reader.peek_non_ws() >= 0) return std::unexpected(reader.error_here("trailing characters").message);
  return command;
}

}  // namespace

std::expected<Command, std::string> deserialize_command(std::string_view text) {
  Reader reader(text);
  return read_with(reader);
}

CommandReading read_command_text(std::string_view text) {
  if (auto plain = read_plain_command(text)) return CommandReading{std::move(*plain), false};
  Reader reader(text);
  auto command = read_with(reader);
  // A text read whole met every number token it holds; a refused one may not
  // have reached them all.
  const bool scan = !command || reader.saw_wide_integer();
  return CommandReading{std::move(command), scan};
}

}  // namespace velmor::executor
