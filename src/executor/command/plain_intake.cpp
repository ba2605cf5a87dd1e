#include "executor/command/plain_intake.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/json/base64.h"
#include "core/json/plain_run.h"
#include "executor/command/readers/record_reader.h"
#include "executor/command/records/kv_commands.h"

namespace velmor::executor {

namespace {

using readers::detail::member_pointer;

struct PlainField {
  std::string_view name;
  bool required;
  // False when the value is refused: the ordinary reader then says why.
  bool (*read)(CommandBody& record, std::string_view text);
};

template <auto Member>
bool read_text_into(CommandBody& record, std::string_view text) {
  using Owner = typename member_pointer<decltype(Member)>::owner;
  static_cast<Owner&>(record).*Member = std::string(text);
  return true;
}

template <auto Member>
bool read_bytes_into(CommandBody& record, std::string_view text) {
  using Owner = typename member_pointer<decltype(Member)>::owner;
  auto decoded = json::base64_decode(text);
  if (!decoded) return false;
  static_cast<Owner&>(record).*Member = std::move(*decoded);
  return true;
}

template <class R>
constexpr PlainField kScope[] = {
    {"branch", false, &read_text_into<&R::branch>},
    {"space", false, &read_text_into<&R::space>},
    {"key", true, &read_bytes_into<&R::key>},
};

constexpr PlainField kKvPut[] = {
    {"branch", false, &read_text_into<&cmd::KvPut::branch>},
    {"space", false, &read_text_into<&cmd::KvPut::space>},
    {"key", true, &read_bytes_into<&cmd::KvPut::key>},
    {"value", true, &read_bytes_into<&cmd::KvPut::value>},
};

struct PlainKind {
  CommandKind kind;
  std::span<const PlainField> fields;
  std::unique_ptr<CommandBody> (*make)();
};

template <class R>
std::unique_ptr<CommandBody> make_body() {
  return std::make_unique<R>();
}

// The kinds this road takes, found by their tag among these few rather than
// among every kind; every field of theirs left out here (numbers such as
// as_of) sends the text the ordinary way.
const PlainKind* plain_kind(std::string_view tag) {
  static constexpr PlainKind kKinds[] = {
      {CommandKind::KvPut, kKvPut, &make_body<cmd::KvPut>},
      {CommandKind::KvGet, kScope<cmd::KvGet>, &make_body<cmd::KvGet>},
      {CommandKind::KvDelete, kScope<cmd::KvDelete>, &make_body<cmd::KvDelete>},
      {CommandKind::KvExists, kScope<cmd::KvExists>, &make_body<cmd::KvExists>},
  };
  for (const PlainKind& kind : kKinds) {
    if (command_tag(kind.kind) == tag) return &kind;
  }
  return nullptr;
}

constexpr bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  void skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  }
  bool consume(char c) {
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // A string token of plain bytes, as it stands in the text.
  std::optional<std::string_view> plain_string() {
    if (!consume('"')) return std::nullopt;
    const std::size_t start = pos_;
    const std::size_t end = start + json::plain_run(text_.substr(start));
    if (end >= text_.size() || text_[end] != '"') return std::nullopt;
    pos_ = end + 1;
    return text_.substr(start, end - start);
  }
  bool at_end() {
    skip_ws();
    return pos_ == text_.size();
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<Command> read_plain_command(std::string_view text) {
  Cursor cursor(text);
  if (!cursor.consume('{')) return std::nullopt;
  const auto type_key = cursor.plain_string();
  if (!type_key || *type_key != "type" || !cursor.consume(':')) return std::nullopt;
  const auto tag = cursor.plain_string();
  if (!tag) return std::nullopt;
  const PlainKind* plain = plain_kind(*tag);
  if (plain == nullptr) return std::nullopt;

  std::unique_ptr<CommandBody> body = plain->make();
  std::uint32_t given = 0;
  while (!cursor.consume('}')) {
    if (!cursor.consume(',')) return std::nullopt;
    const auto name = cursor.plain_string();
    if (!name || !cursor.consume(':')) return std::nullopt;
    const auto value = cursor.plain_string();
    if (!value) return std::nullopt;
    std::size_t i = 0;
    while (i < plain->fields.size() && plain->fields[i].name != *name) ++i;
    if (i == plain->fields.size()) return std::nullopt;
    const std::uint32_t bit = std::uint32_t{1} << i;
    if ((given & bit) != 0) return std::nullopt;
    given |= bit;
    if (!plain->fields[i].read(*body, *value)) return std::nullopt;
  }
  if (!cursor.at_end()) return std::nullopt;
  for (std::size_t i = 0; i < plain->fields.size(); ++i) {
    if (plain->fields[i].required && (given & (std::uint32_t{1} << i)) == 0) return std::nullopt;
  }
  return Command{plain->kind, std::move(body)};
}

}  // namespace velmor::executor
