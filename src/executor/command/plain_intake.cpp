#include "executor/command/plain_intake.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/base64.h"
#include "core/json/plain_run.h"
#include "core/json/quick_number.h"
#include "executor/command/readers/record_reader.h"
#include "core/json/reader.h"
#include "executor/command/readers/value_readers.h"
#include "executor/command/records/graph_analytics_commands.h"
#include "executor/command/records/kv_commands.h"
#include "executor/command/records/vector_commands.h"

namespace velmor::executor {

namespace {

// The members of a single-key kv command as they stand in the text, each
// given at most once.
struct PointMembers {
  std::string_view branch;
  std::string_view space;
  std::string_view key;
  std::string_view value;
  unsigned given = 0;
};

constexpr unsigned kBranchGiven = 1;
constexpr unsigned kSpaceGiven = 2;
constexpr unsigned kKeyGiven = 4;
constexpr unsigned kValueGiven = 8;

// Whether `text` is the literal `name`: a comparison of a size known while
// compiling, which the compiler writes out in place.
template <std::size_t N>
bool is_literal(std::string_view text, const char (&name)[N]) {
  return text.size() == N - 1 && __builtin_memcmp(text.data(), name, N - 1) == 0;
}

// Notes member `name` with its value; false for a member the command does
// not take (`value` only for kv_put) or one given twice.
bool note_point_member(PointMembers& members, std::string_view name, std::string_view value, bool takes_value) {
  std::string_view* slot = nullptr;
  unsigned bit = 0;
  if (is_literal(name, "key")) {
    slot = &members.key, bit = kKeyGiven;
  } else if (takes_value && is_literal(name, "value")) {
    slot = &members.value, bit = kValueGiven;
  } else if (is_literal(name, "space")) {
    slot = &members.space, bit = kSpaceGiven;
  } else if (is_literal(name, "branch")) {
    slot = &members.branch, bit = kBranchGiven;
  }
  if (slot == nullptr || (members.given & bit) != 0) return false;
  members.given |= bit;
  *slot = value;
  return true;
}

// The record of a single-key kv command from its members: the names copied,
// the key (and value) decoded. False when a byte field is not canonical
// base64: the ordinary reader then says why.
template <class R>
bool fill_point_record(R& record, const PointMembers& members) {
  if ((members.given & kBranchGiven) != 0) record.branch.emplace(members.branch);
  if ((members.given & kSpaceGiven) != 0) record.space.emplace(members.space);
  auto key = json::base64_decode(members.key);
  if (!key) return false;
  record.key = std::move(*key);
  if constexpr (requires { record.value; }) {
    auto value = json::base64_decode(members.value);
    if (!value) return false;
    record.value = std::move(*value);
  }
  return true;
}

// The single-key kv kinds this road takes, by their tag.
std::optional<CommandKind> point_kind(std::string_view tag) {
  if (is_literal(tag, "kv_put")) return CommandKind::KvPut;
  if (is_literal(tag, "kv_get")) return CommandKind::KvGet;
  if (is_literal(tag, "kv_delete")) return CommandKind::KvDelete;
  if (is_literal(tag, "kv_exists")) return CommandKind::KvExists;
  return std::nullopt;
}

template <class R>
std::optional<PointCommand> make_point_command(const PointMembers& members) {
  PointCommand command;
  if (!fill_point_record(command.record.emplace<R>(), members)) return std::nullopt;
  return command;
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
    const std::string_view rest(text_.data() + pos_, text_.size() - pos_);
    const std::size_t length = json::plain_run(rest);
    if (length == rest.size() || rest[length] != '"') return std::nullopt;
    pos_ += length + 1;
    return std::string_view(rest.data(), length);
  }
  bool at_end() {
    skip_ws();
    return pos_ == text_.size();
  }
  std::size_t pos() const { return pos_; }
  std::string_view text() const { return text_; }
  void seek(std::size_t pos) { pos_ = pos; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The plain text members of a command (its branch, its space and, last, the
// one text it names its target by), each filled at most once.
struct TextMember {
  std::string_view name;
  std::optional<std::string>* optional = nullptr;
  std::string* required = nullptr;
  bool given = false;
};

template <class R>
std::array<TextMember, 3> text_members(R& record, std::string_view target_name, std::string& target) {
  return {{{"branch", &record.branch}, {"space", &record.space}, {target_name, nullptr, &target}}};
}

// Reads the value of member `name` when it is one of `members` not given
// yet and a plain string; false otherwise (the text then goes the ordinary
// way).
bool read_text_member(Cursor& cursor, std::string_view name, std::span<TextMember> members) {
  for (TextMember& member : members) {
    if (member.name != name) continue;
    const auto value = cursor.plain_string();
    if (member.given || !value) return false;
    if (member.optional != nullptr) {
      member.optional->emplace(*value);
    } else {
      member.required->assign(*value);
    }
    member.given = true;
    return true;
  }
  return false;
}

// One number token where a value is due, taken as a double as the ordinary
// reader takes it: a common literal straight from the text, any other by the
// shared value reader. False for anything else (a value of another type, a
// number the reader refuses, an integer beyond both 64-bit ranges).
bool read_plain_number(Cursor& cursor, json::Reader& numbers, double& out) {
  cursor.skip_ws();
  const std::size_t at = cursor.pos();
  if (at >= cursor.text().size()) return false;
  const char c = cursor.text()[at];
  if (c != '-' && (c < '0' || c > '9')) return false;
  if (const auto quick = json::read_quick_number(cursor.text(), at)) {
    out = quick->value;
    cursor.seek(quick->end);
    return true;
  }
  numbers.advance(at - numbers.pos());
  auto value = numbers.parse_value(0);
  if (!value || numbers.saw_wide_integer()) return false;
  auto number = readers::read_f64(*value);
  if (!number) return false;
  out = *number;
  cursor.seek(numbers.pos());
  return true;
}

// The numbers of one embedding: `[` number (`,` number)* `]`, each taken as
// a double as the ordinary reader takes it: common literals straight from
// the text in one pass, any other by the shared value reader. A number the reader refuses, or an integer beyond both 64-bit
// ranges (which needs the integer range scan), sends the text the ordinary
// way.
bool read_plain_numbers(Cursor& cursor, json::Reader& numbers, std::vector<double>& out, std::size_t& width) {
  if (!cursor.consume('[')) return false;
  // Embeddings of a batch are mostly of one width: the last one's is
  // reserved up front.
  out.reserve(width);
  if (cursor.consume(']')) return true;
  for (;;) {
    // The common numbers, and the commas between them, in one call; a
    // number it leaves is read here.
    const json::QuickListStop stop = json::read_quick_number_list(cursor.text(), cursor.pos(), out);
    cursor.seek(stop.pos);
    if (!stop.after_number) {
      numbers.advance(cursor.pos() - numbers.pos());
      const int c = numbers.peek_non_ws();
      if (c != '-' && (c < '0' || c > '9')) return false;
      auto value = numbers.parse_value(0);
      if (!value || numbers.saw_wide_integer()) return false;
      auto number = readers::read_f64(*value);
      if (!number) return false;
      out.push_back(*number);
      cursor.seek(numbers.pos());
    }
    if (cursor.consume(']')) {
      width = out.size();
      return true;
    }
    if (!cursor.consume(',')) return false;
  }
}

// One entry: exactly the members "key" (plain text) and "vector", in either
// order; "metadata" or anything else goes the ordinary way.
bool read_plain_vector_entry(Cursor& cursor, json::Reader& numbers, BatchVectorEntry& entry, std::size_t& width) {
  if (!cursor.consume('{')) return false;
  bool key = false;
  bool vector = false;
  for (bool first = true; !cursor.consume('}'); first = false) {
    if (!first && !cursor.consume(',')) return false;
    const auto name = cursor.plain_string();
    if (!name || !cursor.consume(':')) return false;
    if (*name == "key" && !key) {
      const auto text = cursor.plain_string();
      if (!text) return false;
      entry.key = std::string(*text);
      key = true;
    } else if (*name == "vector" && !vector) {
      if (!read_plain_numbers(cursor, numbers, entry.vector, width)) return false;
      vector = true;
    } else {
      return false;
    }
  }
  return key && vector;
}

// vector_batch_upsert after its tag: "branch", "space" and "collection" as
// plain texts and "entries" as a list of plain entries, each at most once,
// "collection" and "entries" required. Embeddings are read straight into
// their records rather than into a buffered tree of numbers first.
std::optional<Command> read_plain_vector_batch_upsert(Cursor& cursor, std::string_view text) {
  auto body = std::make_unique<cmd::VectorBatchUpsert>();
  json::Reader numbers(text);
  std::size_t width = 0;
  auto members = text_members(*body, "collection", body->collection);
  bool entries = false;
  while (!cursor.consume('}')) {
    if (!cursor.consume(',')) return std::nullopt;
    const auto name = cursor.plain_string();
    if (!name || !cursor.consume(':')) return std::nullopt;
    if (*name == "entries" && !entries) {
      entries = true;
      if (!cursor.consume('[')) return std::nullopt;
      if (cursor.consume(']')) continue;
      for (;;) {
        if (!read_plain_vector_entry(cursor, numbers, body->entries.emplace_back(), width)) return std::nullopt;
        if (cursor.consume(']')) break;
        if (!cursor.consume(',')) return std::nullopt;
      }
      continue;
    }
    if (!read_text_member(cursor, *name, members)) return std::nullopt;
  }
  if (!cursor.at_end() || !members.back().given || !entries) return std::nullopt;
  return Command{CommandKind::VectorBatchUpsert, std::move(body)};
}

// An unsigned integer written plainly (`0` or a digit run without a leading
// zero, at most 19 digits, so it fits 64 bits), ending where a member ends.
bool read_plain_u64(Cursor& cursor, std::uint64_t& out) {
  cursor.skip_ws();
  const std::string_view text = cursor.text();
  std::size_t at = cursor.pos();
  const std::size_t start = at;
  std::uint64_t value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    ++at;
  }
  const std::size_t digits = at - start;
  if (digits == 0 || digits > 19 || (digits > 1 && text[start] == '0')) return false;
  if (at < text.size() && text[at] != ',' && text[at] != '}' && !is_ws(text[at])) return false;
  out = value;
  cursor.seek(at);
  return true;
}

// A list of plain objects, each read by `read_one` into a new element.
template <class T, class ReadOne>
bool read_plain_list(Cursor& cursor, std::vector<T>& out, ReadOne&& read_one) {
  if (!cursor.consume('[')) return false;
  if (cursor.consume(']')) return true;
  for (;;) {
    if (!read_one(out.emplace_back())) return false;
    if (cursor.consume(']')) return true;
    if (!cursor.consume(',')) return false;
  }
}

// A bulk node holding just "node_id" (plain text); properties, a binding or
// an object type go the ordinary way.
bool read_plain_bulk_node(Cursor& cursor, GraphBulkNode& node) {
  if (!cursor.consume('{')) return false;
  const auto name = cursor.plain_string();
  if (!name || *name != "node_id" || !cursor.consume(':')) return false;
  const auto id = cursor.plain_string();
  if (!id || !cursor.consume('}')) return false;
  node.node_id = std::string(*id);
  return true;
}

// A bulk edge of "src", "edge_type" and "dst" (plain texts, required) and
// "weight" (a number, optional), each at most once, in any order;
// "properties" or anything else goes the ordinary way.
bool read_plain_bulk_edge(Cursor& cursor, json::Reader& numbers, GraphBulkEdge& edge) {
  if (!cursor.consume('{')) return false;
  unsigned given = 0;
  for (bool first = true; !cursor.consume('}'); first = false) {
    if (!first && !cursor.consume(',')) return false;
    const auto name = cursor.plain_string();
    if (!name || !cursor.consume(':')) return false;
    if (*name == "weight") {
      double weight = 0;
      if ((given & 8u) != 0 || !read_plain_number(cursor, numbers, weight)) return false;
      edge.weight = weight;
      given |= 8u;
      continue;
    }
    std::string* target = nullptr;
    unsigned bit = 0;
    if (*name == "src") {
      target = &edge.src;
      bit = 1u;
    } else if (*name == "edge_type") {
      target = &edge.edge_type;
      bit = 2u;
    } else if (*name == "dst") {
      target = &edge.dst;
      bit = 4u;
    } else {
      return false;
    }
    const auto text = cursor.plain_string();
    if ((given & bit) != 0 || !text) return false;
    target->assign(text->data(), text->size());
    given |= bit;
  }
  return (given & 7u) == 7u;
}

// graph_bulk_insert after its tag: "branch", "space" and "graph" as plain
// texts, "chunk_size" as a plain unsigned integer, "nodes" and "edges" as
// lists of plain bulk nodes and edges, each at most once, "graph" required.
// A load's texts are nearly all node and edge objects, read here straight
// into their records.
std::optional<Command> read_plain_graph_bulk_insert(Cursor& cursor, std::string_view text) {
  auto body = std::make_unique<cmd::GraphBulkInsert>();
  json::Reader numbers(text);
  auto members = text_members(*body, "graph", body->graph);
  bool nodes = false;
  bool edges = false;
  bool chunk = false;
  while (!cursor.consume('}')) {
    if (!cursor.consume(',')) return std::nullopt;
    const auto name = cursor.plain_string();
    if (!name || !cursor.consume(':')) return std::nullopt;
    if (*name == "nodes" && !nodes) {
      nodes = true;
      if (!read_plain_list(cursor, body->nodes,
                           [&](GraphBulkNode& node) { return read_plain_bulk_node(cursor, node); })) {
        return std::nullopt;
      }
      continue;
    }
    if (*name == "edges" && !edges) {
      edges = true;
      if (!read_plain_list(cursor, body->edges,
                           [&](GraphBulkEdge& edge) { return read_plain_bulk_edge(cursor, numbers, edge); })) {
        return std::nullopt;
      }
      continue;
    }
    if (*name == "chunk_size" && !chunk) {
      std::uint64_t size = 0;
      if (!read_plain_u64(cursor, size)) return std::nullopt;
      body->chunk_size = size;
      chunk = true;
      continue;
    }
    if (!read_text_member(cursor, *name, members)) return std::nullopt;
  }
  if (!cursor.at_end() || !members.back().given) return std::nullopt;
  return Command{CommandKind::GraphBulkInsert, std::move(body)};
}

// The members of a single-key kv command after its tag, read into its record.
std::optional<PointCommand> read_point_members(Cursor& cursor, CommandKind kind) {
  // Every field of theirs left out here (numbers such as as_of) sends the
  // text the ordinary way.
  const bool takes_value = kind == CommandKind::KvPut;
  PointMembers members;
  while (!cursor.consume('}')) {
    if (!cursor.consume(',')) return std::nullopt;
    const auto name = cursor.plain_string();
    if (!name || !cursor.consume(':')) return std::nullopt;
    const auto value = cursor.plain_string();
    if (!value || !note_point_member(members, *name, *value, takes_value)) return std::nullopt;
  }
  if (!cursor.at_end()) return std::nullopt;
  const unsigned required = takes_value ? kKeyGiven | kValueGiven : kKeyGiven;
  if ((members.given & required) != required) return std::nullopt;
  switch (kind) {
    case CommandKind::KvPut: return make_point_command<cmd::KvPut>(members);
    case CommandKind::KvGet: return make_point_command<cmd::KvGet>(members);
    case CommandKind::KvDelete: return make_point_command<cmd::KvDelete>(members);
    case CommandKind::KvExists: return make_point_command<cmd::KvExists>(members);
    default: return std::nullopt;
  }
}

// The tag of a text that opens as `{"type":"<tag>"`, the cursor after it.
std::optional<std::string_view> read_leading_tag(Cursor& cursor) {
  if (!cursor.consume('{')) return std::nullopt;
  const auto type_key = cursor.plain_string();
  if (!type_key || !is_literal(*type_key, "type") || !cursor.consume(':')) return std::nullopt;
  return cursor.plain_string();
}

}  // namespace

CommandKind PointCommand::kind() const {
  return std::visit(
      [](const auto& record) -> CommandKind {
        using R = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<R, cmd::KvPut>) return CommandKind::KvPut;
        if constexpr (std::is_same_v<R, cmd::KvGet>) return CommandKind::KvGet;
        if constexpr (std::is_same_v<R, cmd::KvDelete>) return CommandKind::KvDelete;
        return CommandKind::KvExists;
      },
      record);
}

std::optional<PointCommand> read_point_command(std::string_view text) {
  Cursor cursor(text);
  const auto tag = read_leading_tag(cursor);
  if (!tag) return std::nullopt;
  const auto kind = point_kind(*tag);
  if (!kind) return std::nullopt;
  return read_point_members(cursor, *kind);
}

std::optional<Command> read_plain_command(std::string_view text) {
  Cursor cursor(text);
  const auto tag = read_leading_tag(cursor);
  if (!tag) return std::nullopt;
  if (const auto kind = point_kind(*tag)) {
    auto point = read_point_members(cursor, *kind);
    if (!point) return std::nullopt;
    return std::visit(
        [&](auto& record) {
          using R = std::decay_t<decltype(record)>;
          return Command{*kind, std::make_unique<R>(std::move(record))};
        },
        point->record);
  }
  if (*tag == command_tag(CommandKind::VectorBatchUpsert)) return read_plain_vector_batch_upsert(cursor, text);
  if (*tag == command_tag(CommandKind::GraphBulkInsert)) return read_plain_graph_bulk_insert(cursor, text);
  return std::nullopt;
}

}  // namespace velmor::executor
