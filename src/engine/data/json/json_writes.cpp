// The write side of the JSON document service: set at a path, delete a path
// or whole documents, and the one commit step every JSON write goes through.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/json/plain_run.h"
#include "core/json/reader.h"
#include "core/panic.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/row_key_decoding.h"
#include "engine/persistence/scan_bounds.h"

#include "engine/control/database.h"
#include "engine/data/bulk_commit.h"
#include "engine/data/data_commit.h"
#include "engine/data/branch_resolution.h"
#include "engine/data/json/json_clock.h"
#include "engine/data/json/json_document_rows.h"
#include "engine/data/json/json_index_rows.h"
#include "engine/data/json/json_path_ops.h"
#include "engine/data/json/json_service.h"
#include "engine/space/space_mutations.h"

namespace velmor::engine {
namespace {

constexpr std::uint64_t kMaxDocumentVersion = UINT64_MAX;

// The live document row at the head, or none.
std::expected<std::optional<EngineRow>, EngineError> read_live_document_row(const DataScope& scope,
                                                                            const BranchRecord& record,
                                                                            std::string_view id) {
  auto row = read_point_row(scope.database.storage(), json_document_row_key(scope, record, id), AsOfPoint::latest());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->is_tombstone) return std::optional<EngineRow>{};
  return std::move(*row);
}

// The document row put, then its index entry changes.
std::expected<void, EngineError> append_document_put(std::vector<RowMutation>& mutations, const DataScope& scope,
                                                     const BranchRecord& record, const StoredJsonDocument& document,
                                                     const json::Value* old_value,
                                                     std::span<const StoredIndexDefinition> definitions) {
  auto encoded = encode_stored_json_document(document);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  mutations.push_back(RowMutation::put(json_document_row_key(scope, record, document.id), std::move(*encoded)));
  for (RowMutation& entry :
       plan_json_index_updates(scope.space, record, document.id, old_value, &document.value, definitions)) {
    mutations.push_back(std::move(entry));
  }
  return {};
}

}  // namespace

void stamp_now_micros(StoredJsonDocument& document) {
  if (document.document_version < kMaxDocumentVersion) ++document.document_version;
  document.updated_at_micros = json_now_micros();
}

std::expected<CommitReceipt, EngineError> commit_json_mutations(const DataScope& scope, const BranchRecord& record,
                                                                std::vector<RowMutation> mutations) {
  if (mutations.empty()) {
    return std::unexpected(
        EngineError::new_error("invalid_argument.engine.json_batch", "JSON batch must contain at least one mutation"));
  }
  return commit_data_mutations(scope, record, std::move(mutations));
}

std::expected<JsonSetOutcome, EngineError> json_set_at_path(const DataScope& scope, const BranchRecord& record,
                                                            std::string_view id, const JsonPath& path,
                                                            json::Value value) {
  auto row = read_live_document_row(scope, record, id);
  if (!row) return std::unexpected(std::move(row.error()));

  JsonSetOutcome outcome;
  if (!*row) {
    outcome.document = StoredJsonDocument{std::string(id), 1, json_now_micros(), json::Value(json::Object{})};
  } else {
    auto document = decode_json_document_value(id, **row);
    if (!document) return std::unexpected(std::move(document.error()));
    outcome.document = std::move(*document);
    outcome.old_value = outcome.document.value;
  }
  if (auto applied = apply_json_set_entry(outcome.document.value, path, std::move(value)); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  if (outcome.old_value) stamp_now_micros(outcome.document);
  return outcome;
}

std::expected<JsonBatchSetResult, EngineError> put_json_documents(const DataScope& scope,
                                                                  std::vector<JsonDocumentPut> documents) {
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  auto definitions = json_index_definitions_for_write(scope, *record);
  if (!definitions) return std::unexpected(std::move(definitions.error()));
  if (documents.empty()) return JsonBatchSetResult{};

  // The documents as they will be stored, each beside the value it replaces.
  struct Pending {
    StoredJsonDocument document;
    std::optional<json::Value> old_value;
  };
  JsonBatchSetResult result;
  result.results.reserve(documents.size());
  std::vector<Pending> pending;
  pending.reserve(documents.size());
  for (JsonDocumentPut& put : documents) {
    auto row = read_live_document_row(scope, *record, put.id);
    if (!row) return std::unexpected(std::move(row.error()));
    Pending next;
    if (!*row) {
      next.document = StoredJsonDocument{std::move(put.id), 1, json_now_micros(), std::move(put.value)};
    } else {
      auto stored = decode_json_document_value(put.id, **row);
      if (!stored) return std::unexpected(std::move(stored.error()));
      next.document = std::move(*stored);
      next.old_value = std::exchange(next.document.value, std::move(put.value));
      stamp_now_micros(next.document);
    }
    result.results.push_back(JsonSetEntryResult{next.document.document_version, !next.old_value.has_value()});
    pending.push_back(std::move(next));
  }
  // The first attempt encodes every document before anything is committed,
  // so an encoding failure writes none of them; parts are encoded again.
  auto receipt = commit_in_fitting_parts(std::span<const Pending>(pending), [&](std::span<const Pending> part) {
    std::vector<RowMutation> mutations;
    mutations.reserve(part.size());
    for (const Pending& p : part) {
      if (auto appended = append_document_put(mutations, scope, *record, p.document,
                                              p.old_value ? &*p.old_value : nullptr, **definitions);
          !appended) {
        return std::expected<CommitReceipt, EngineError>(std::unexpected(std::move(appended.error())));
      }
    }
    return commit_json_mutations(scope, *record, std::move(mutations));
  });
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  result.receipt = *receipt;
  return result;
}

namespace {

// The least and the greatest id of a non-empty batch: its first and last
// when its ids ascend (a file written in key order), which one comparison
// an id finds out; else by a search.
struct IdBounds {
  const JsonDocumentTextPut* least;
  const JsonDocumentTextPut* greatest;
};

IdBounds id_bounds(std::span<const JsonDocumentTextPut> documents) {
  const auto by_id = [](const JsonDocumentTextPut& a, const JsonDocumentTextPut& b) {
    return json_document_id_less(a.id, b.id);
  };
  if (std::ranges::is_sorted(documents, by_id)) return IdBounds{&documents.front(), &documents.back()};
  const auto [least, greatest] = std::ranges::minmax_element(documents, by_id);
  return IdBounds{&*least, &*greatest};
}

// The live document rows of the batch's ids at the head, by id: one range
// read from the smallest id to the largest, with a page bounded by the batch
// size so that a batch scattered over many stored documents reads each id
// past the page by itself instead.
std::expected<std::map<std::string, EngineRow, std::less<>>, EngineError> read_live_document_rows(
    const DataScope& scope, const BranchRecord& record, std::span<const JsonDocumentTextPut> documents,
    const IdBounds& bounds) {
  std::map<std::string, EngineRow, std::less<>> live;
  const JsonDocumentTextPut* least = bounds.least;
  const JsonDocumentTextPut* greatest = bounds.greatest;
  const storage::Bytes from = json_document_key(scope.space, least->id);
  const storage::Bytes upper = key_successor(json_document_key(scope.space, greatest->id));
  const std::uint64_t page = 2 * documents.size() + 16;
  auto rows = scan_range_rows(scope.database.storage(), record.storage_branch_id, EngineStorageSpace::JsonDocumentRows,
                              from, upper, AsOfPoint::latest(), page);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (EngineRow& row : *rows) {
    if (row.is_tombstone) continue;
    auto id = decode_json_row_key(scope.space, row.key);
    if (!id) return std::unexpected(std::move(id.error()));
    live.emplace(std::move(*id), std::move(row));
  }
  if (rows->size() < page) return live;
  // The page ended inside the range: ids after its last key are read one by one.
  const storage::Bytes last = rows->back().key;
  for (const JsonDocumentTextPut& put : documents) {
    if (!(last < json_document_key(scope.space, put.id))) continue;
    auto row = read_live_document_row(scope, record, put.id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) live.emplace(put.id, std::move(**row));
  }
  return live;
}

// The bytes of a varint: seven bits a byte, the last without its high bit.
// Most of a piece's numbers (its version, time, sizes) take one byte, told
// by one compare.
std::size_t varint_size(std::uint64_t v) {
  return v < 0x80 ? 1 : static_cast<std::size_t>(std::bit_width(v) + 6) / 7;
}

// What a packed table keeps of a document record whose text lies in memory
// the composer holds: the version, which of the group's write times the
// record holds (the composer keeps those times, one a batch, rather than
// every piece a time of its own: eight bytes a document against one or two),
// the id's length, then the text's length and where it lies,
//   varint version | varint time number | varint (id length << 1 | 1 when
//   the id follows) | [id] | varint text length | text place,
// the place being the number of the text buffer it lies in and its offset
// there (two varints, four or five bytes for most texts) when the composer
// is given the buffers, else the text's address (8 bytes),
// and the record made from it on every read, the same bytes the record
// written whole holds. The id is the row key's last bytes, so the piece
// leaves it out and the composer reads it from the key, unless its escaped
// form in the key differs from it (it holds 0x00) or it is longer than
// kIdFromKeyBytes.
class DocumentRecordComposer final : public storage::RowValueComposer {
 public:
  // Where a text lies: in buffer `buffer` of those the composer is given,
  // `offset` bytes in.
  struct Place {
    std::uint32_t buffer = 0;
    std::uint64_t offset = 0;
  };

  // `buffers`, when not empty, the text buffers every piece names its text's
  // place in (they lie in memory `texts` holds); else every piece holds
  // its text's address.
  DocumentRecordComposer(std::shared_ptr<const void> texts, std::uint64_t bytes, std::vector<std::uint64_t> times,
                         std::vector<const char*> buffers)
      : texts_(std::move(texts)), bytes_(bytes), times_(std::move(times)), buffers_(std::move(buffers)) {}

  // Whether the piece of a document whose id is `id` keeps the id; `plain`
  // when json::plain_run takes the id whole, which rules a 0x00 byte out.
  static bool id_kept_in_piece(std::string_view id, bool plain) {
    return id.size() > kIdFromKeyBytes || (!plain && std::memchr(id.data(), 0, id.size()) != nullptr);
  }
  // `inline_id` is id_kept_in_piece of put.id.
  static std::size_t piece_size(const JsonDocumentTextPut& put, std::uint64_t version, std::uint64_t time_number,
                                const std::optional<Place>& place, bool inline_id) {
    return varint_size(version) + varint_size(time_number) + varint_size(put.id.size() << 1 | 1) +
           (inline_id ? put.id.size() : 0) + varint_size(put.text.size()) +
           (place ? varint_size(place->buffer) + varint_size(place->offset) : sizeof(const char*));
  }
  // The piece of `put`, written at the group's time number `time_number`;
  // `place` given exactly when the composer is given buffers.
  static void write_piece(const JsonDocumentTextPut& put, std::uint64_t version, std::uint64_t time_number,
                          const std::optional<Place>& place, bool inline_id, std::uint8_t* out) {
    out = put_varint(out, version);
    out = put_varint(out, time_number);
    out = put_varint(out, put.id.size() << 1 | (inline_id ? 1 : 0));
    if (inline_id) {
      std::memcpy(out, put.id.data(), put.id.size());
      out += put.id.size();
    }
    out = put_varint(out, put.text.size());
    if (place) {
      out = put_varint(out, place->buffer);
      put_varint(out, place->offset);
      return;
    }
    const char* address = put.text.data();
    std::memcpy(out, &address, sizeof address);
  }

  std::size_t size(const storage::RowKeyParts& key, std::span<const std::uint8_t> piece) const override {
    IdBuffer id;
    const Parts parts = read(key, piece, id);
    return stored_json_document_text_size(parts.id, parts.version, parts.now, parts.text.size());
  }
  void write(const storage::RowKeyParts& key, std::span<const std::uint8_t> piece, std::uint8_t* out) const override {
    IdBuffer id;
    const Parts parts = read(key, piece, id);
    write_stored_json_document_text(out, parts.id, parts.version, parts.now, parts.text);
  }
  std::uint64_t held_bytes() const override {
    return bytes_ + times_.capacity() * sizeof(std::uint64_t) + buffers_.capacity() * sizeof(const char*);
  }

 private:
  // The longest id read back from its row key; ids are rarely longer.
  static constexpr std::size_t kIdFromKeyBytes = 256;
  using IdBuffer = std::array<char, kIdFromKeyBytes>;

  struct Parts {
    std::uint64_t version = 0;
    std::uint64_t now = 0;
    std::string_view id;
    std::string_view text;
  };

  static std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) *out++ = static_cast<std::uint8_t>(v | 0x80);
    *out++ = static_cast<std::uint8_t>(v);
    return out;
  }
  // The piece was written by write_piece: no bound checks on the way back.
  static const std::uint8_t* get_varint(const std::uint8_t* in, std::uint64_t& v) {
    v = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t b = *in++;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return in;
    }
  }
  // The id is copied from the key into `id` when the piece leaves it out.
  Parts read(const storage::RowKeyParts& key, std::span<const std::uint8_t> piece, IdBuffer& id) const {
    Parts parts;
    const std::uint8_t* in = get_varint(piece.data(), parts.version);
    std::uint64_t time_number = 0;
    in = get_varint(in, time_number);
    parts.now = times_[time_number];
    std::uint64_t field = 0;
    in = get_varint(in, field);
    const std::size_t id_size = field >> 1;
    if ((field & 1) != 0) {
      parts.id = std::string_view(reinterpret_cast<const char*>(in), id_size);
      in += id_size;
    } else {
      if (id_size > key.size() || id_size > id.size()) panic("a document piece's id is longer than its row key");
      key.copy_last(id_size, reinterpret_cast<std::uint8_t*>(id.data()));
      parts.id = std::string_view(id.data(), id_size);
    }
    std::uint64_t size = 0;
    in = get_varint(in, size);
    const char* address = nullptr;
    if (!buffers_.empty()) {
      std::uint64_t buffer = 0, offset = 0;
      in = get_varint(in, buffer);
      get_varint(in, offset);
      address = buffers_[buffer] + offset;
    } else {
      std::memcpy(&address, in, sizeof address);
    }
    parts.text = std::string_view(address, size);
    return parts;
  }

  std::shared_ptr<const void> texts_;
  std::uint64_t bytes_;
  std::vector<std::uint64_t> times_;
  std::vector<const char*> buffers_;  // where each text buffer starts
};

// The records of a group of stored-form documents, each written by storage
// straight into the table that keeps it instead of into a buffer first; or,
// `as_pieces`, what a packed table keeps of each for DocumentRecordComposer.
// Row i is document i of the group's list.
class DocumentRecordWriter final : public storage::RowValueWriter {
 public:
  // `buffers`, when the pieces name their texts' places: the buffers the
  // texts lie in (each text in one of them).
  // `ids_plain`: every id is known to be one json::plain_run takes whole.
  DocumentRecordWriter(std::span<const JsonDocumentTextPut> documents, bool as_pieces,
                       std::span<const storage::BytesView> buffers, bool ids_plain)
      : documents_(documents),
        as_pieces_(as_pieces),
        buffers_(buffers.size() < kMaxBuffers ? buffers : std::span<const storage::BytesView>()),
        ids_known_plain_(ids_plain) {}
  void reserve(std::size_t documents) { rows_.reserve(documents); }
  // Rows added after a `now` share it until the next.
  void set_now(std::uint64_t now) {
    if (!nows_.empty() && nows_.back() == now) return;
    nows_.push_back(now);
    // The record's length is linear in its id's and its value's: what
    // stays is worked out once per time, not once per row and asking.
    plain_heads_.push_back(stored_json_plain_id_document_text_size(0, 1, now, 0));
  }
  // The next document's version. False when its text lies in none of the
  // buffers: the pieces then hold addresses (drop_buffers).
  bool add(std::uint64_t document_version) {
    const std::size_t row = rows_.size();
    const std::string_view id = documents_[row].id;
    // One look at the id answers both questions asked of it.
    const bool plain = ids_known_plain_ || ((ids_plain_ || as_pieces_) && json::plain_run(id) == id.size());
    ids_plain_ = ids_plain_ && plain;
    std::uint32_t buffer = 0;
    const bool placed = buffers_.empty() || find_buffer(documents_[row].text, buffer);
    const bool inline_id = as_pieces_ && DocumentRecordComposer::id_kept_in_piece(id, plain);
    rows_.push_back(Row{document_version, static_cast<std::uint32_t>(nows_.size() - 1), buffer, inline_id, 0});
    if (as_pieces_) note_piece(row);
    return placed;
  }
  void drop_buffers() {
    buffers_ = {};
    if (as_pieces_) {
      for (std::size_t row = 0; row < rows_.size(); ++row) note_piece(row);
    }
  }
  // The buffers' starts, for the composer: none when the pieces hold addresses.
  std::vector<const char*> buffer_starts() const {
    std::vector<const char*> starts;
    starts.reserve(buffers_.size());
    for (const storage::BytesView buffer : buffers_) starts.push_back(reinterpret_cast<const char*>(buffer.data()));
    return starts;
  }
  std::size_t added() const { return rows_.size(); }
  std::uint64_t version(std::size_t row) const { return rows_[row].version; }
  // The times rows were written at, in the order set_now took them.
  const std::vector<std::uint64_t>& times() const { return nows_; }

  // Each worked out when asked rather than held: a group holds one row here
  // for every document it writes, so each byte of a row is a megabyte a
  // million documents.
  std::size_t size(std::size_t row) const override {
    if (!as_pieces_) return value_size(row);
    if (rows_[row].piece != kLongPiece) return rows_[row].piece;
    return piece_size(row);
  }
  std::size_t value_size(std::size_t row) const override {
    const Row& r = rows_[row];
    const JsonDocumentTextPut& put = documents_[row];
    // Asked of every row twice as the group is committed (its charge, then
    // its table's estimate): the ids' bytes are looked at once, in add.
    if (ids_plain_) {
      // A version of one digit is written in as many bytes as version 1.
      if (r.version < 10) return plain_heads_[r.now] + put.id.size() + put.text.size();
      return stored_json_plain_id_document_text_size(put.id.size(), r.version, nows_[r.now], put.text.size());
    }
    return stored_json_document_text_size(put.id, r.version, nows_[r.now], put.text.size());
  }
  void write(std::size_t row, std::uint8_t* out) const override {
    const Row& r = rows_[row];
    const JsonDocumentTextPut& put = documents_[row];
    if (as_pieces_) {
      DocumentRecordComposer::write_piece(put, r.version, r.now, place(row), r.inline_id, out);
    } else {
      write_stored_json_document_text(out, put.id, r.version, nows_[r.now], put.text);
    }
  }

 private:
  static constexpr std::size_t kMaxBuffers = std::size_t{1} << 23;  // numbered in a row's 23 bits
  // A piece this long or longer is sized when asked (one whose id it keeps).
  static constexpr std::uint32_t kLongPiece = 255;
  struct Row {
    std::uint64_t version;
    std::uint32_t now;          // in nows_
    std::uint32_t buffer : 23;     // in buffers_, when there are any
    std::uint32_t inline_id : 1;  // the piece keeps the id (id_kept_in_piece)
    std::uint32_t piece : 8;      // the piece's size, below kLongPiece
  };
  static_assert(sizeof(Row) == 16);

  std::size_t piece_size(std::size_t row) const {
    return DocumentRecordComposer::piece_size(documents_[row], rows_[row].version, rows_[row].now, place(row),
                                              rows_[row].inline_id);
  }
  void note_piece(std::size_t row) {
    rows_[row].piece = static_cast<std::uint32_t>(std::min<std::size_t>(piece_size(row), kLongPiece));
  }

  std::optional<DocumentRecordComposer::Place> place(std::size_t row) const {
    if (buffers_.empty()) return std::nullopt;
    const Row& r = rows_[row];
    const std::string_view text = documents_[row].text;
    if (text.empty()) return DocumentRecordComposer::Place{r.buffer, 0};
    return DocumentRecordComposer::Place{
        r.buffer, static_cast<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(text.data()) - buffers_[r.buffer].data())};
  }
  // The buffer `text` lies in whole: a group's texts come in its batches'
  // order, as their buffers do, so the one the last text lay in or the next
  // is nearly always it.
  bool find_buffer(std::string_view text, std::uint32_t& found) {
    if (text.empty()) return true;
    const auto holds = [&](std::size_t b) {
      if (b >= buffers_.size()) return false;
      const auto* begin = reinterpret_cast<const char*>(buffers_[b].data());
      return text.data() >= begin && text.size() <= buffers_[b].size() &&
             static_cast<std::size_t>(text.data() - begin) <= buffers_[b].size() - text.size();
    };
    std::optional<std::size_t> hit;
    if (holds(last_)) {
      hit = last_;
    } else if (last_ + 1 < buffers_.size() && holds(last_ + 1)) {
      hit = last_ + 1;
    } else {
      for (std::size_t b = 0; b < buffers_.size() && !hit; ++b) {
        if (holds(b)) hit = b;
      }
    }
    if (!hit) return false;
    found = last_ = static_cast<std::uint32_t>(*hit);
    return true;
  }

  std::span<const JsonDocumentTextPut> documents_;
  bool as_pieces_;
  std::span<const storage::BytesView> buffers_;
  std::uint32_t last_ = 0;  // the buffer the last text lay in
  bool ids_known_plain_;  // told so by the caller: no id need be looked at
  bool ids_plain_ = true;  // whether json::plain_run takes every id added whole
  std::vector<std::uint64_t> nows_;  // the times rows were written at
  // Per time: the length of a record with a plain empty id, version 1 and
  // an empty value.
  std::vector<std::size_t> plain_heads_;
  std::vector<Row> rows_;
};

}  // namespace

std::expected<JsonBatchSetResult, EngineError> put_json_document_texts(const DataScope& scope,
                                                                       std::vector<JsonDocumentTextPut> documents) {
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  auto definitions = json_index_definitions_for_write(scope, *record);
  if (!definitions) return std::unexpected(std::move(definitions.error()));
  if (documents.empty()) return JsonBatchSetResult{};
  if (!(*definitions)->empty()) {
    // Index entries are planned from trees.
    std::vector<JsonDocumentPut> puts;
    puts.reserve(documents.size());
    for (JsonDocumentTextPut& document : documents) {
      auto value = json::parse(document.text);
      if (!value) panic("a stored-form JSON text did not parse: " + value.error().message);
      puts.push_back(JsonDocumentPut{std::string(document.id), std::move(*value)});
    }
    return put_json_documents(scope, std::move(puts));
  }
  auto live = read_live_document_rows(scope, *record, documents, id_bounds(documents));
  if (!live) return std::unexpected(std::move(live.error()));

  JsonBatchSetResult result;
  result.results.reserve(documents.size());
  // One write, one clock reading for all its documents.
  const std::uint64_t now = json_now_micros();
  for (const JsonDocumentTextPut& put : documents) {
    std::uint64_t document_version = 1;
    bool created = true;
    if (auto found = live->find(put.id); found != live->end()) {
      auto stored = decode_json_document_value(put.id, found->second);
      if (!stored) return std::unexpected(std::move(stored.error()));
      document_version = stored->document_version < kMaxDocumentVersion ? stored->document_version + 1
                                                                         : stored->document_version;
      created = false;
    }
    result.results.push_back(JsonSetEntryResult{document_version, created});
  }
  // Built in storage's form: no engine mutation per document to make and convert.
  const storage::Bytes space{storage_space_id(EngineStorageSpace::JsonDocumentRows)};
  const std::span<const JsonDocumentTextPut> all(documents);
  auto receipt = commit_in_fitting_parts(all, [&](std::span<const JsonDocumentTextPut> part) {
    const auto first = static_cast<std::size_t>(part.data() - all.data());
    std::vector<storage::CommitMutation> puts;
    puts.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
      const JsonDocumentTextPut& put = part[i];
      storage::Bytes encoded =
          encode_stored_json_document_text(put.id, result.results[first + i].document_version, now, put.text);
      puts.push_back(storage::CommitMutation::put(space, json_document_key(scope.space, put.id), std::move(encoded)));
    }
    return commit_storage_puts(scope, *record, std::move(puts));
  });
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  result.receipt = *receipt;
  return result;
}

std::expected<void, EngineError> put_json_document_text_batches(const DataScope& scope,
                                                                std::span<const JsonDocumentTextPut> documents,
                                                                std::span<const std::size_t> ends,
                                                                std::shared_ptr<const void> texts_keeper,
                                                                std::uint64_t texts_kept_bytes,
                                                                std::span<const storage::BytesView> text_buffers,
                                                                bool ids_plain, bool ids_ascending) {
  auto batch_of = [&](std::size_t b) {
    const std::size_t start = b == 0 ? 0 : ends[b - 1];
    return documents.subspan(start, ends[b] - start);
  };
  auto put_one = [&](std::size_t b) -> std::expected<void, EngineError> {
    const auto batch = batch_of(b);
    auto put = put_json_document_texts(scope, std::vector<JsonDocumentTextPut>(batch.begin(), batch.end()));
    if (!put) return std::unexpected(std::move(put.error()));
    return {};
  };
  auto one_by_one = [&]() -> std::expected<void, EngineError> {
    // An empty batch commits nothing; the others go one by one.
    for (std::size_t b = 0; b < ends.size(); ++b) {
      if (batch_of(b).empty()) continue;
      if (auto done = put_one(b); !done) return done;
    }
    return {};
  };
  if (ends.empty() || ends.back() != documents.size()) return one_by_one();
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  auto definitions = json_index_definitions_for_write(scope, *record);
  if (!definitions) return std::unexpected(std::move(definitions.error()));
  if (!(*definitions)->empty()) return one_by_one();
  // Each document's version follows the one an earlier batch of the group
  // writes, else the one at the head. Batches whose ids all sort after every
  // earlier one (a file written in key order) need no look at the earlier
  // ones; from the first that does not, every id written so far is looked up.
  std::unordered_map<std::string_view, std::uint64_t> written;
  bool tracking = false;
  std::optional<std::string_view> highest;
  // Each document's record is made straight where storage keeps it: only
  // its version and time are held here, one entry a document; its id and
  // text are read from the caller's list, and so are the rows' keys.
  DocumentRecordWriter records(documents, texts_keeper != nullptr,
                               texts_keeper != nullptr ? text_buffers : std::span<const storage::BytesView>(),
                               ids_plain);
  bool placed = true;
  records.reserve(documents.size());
  for (std::size_t b = 0; b < ends.size(); ++b) {
    const auto batch = batch_of(b);
    if (batch.empty()) return one_by_one();
    const IdBounds bounds = ids_ascending ? IdBounds{&batch.front(), &batch.back()} : id_bounds(batch);
    auto live = read_live_document_rows(scope, *record, batch, bounds);
    if (!live) return std::unexpected(std::move(live.error()));
    const JsonDocumentTextPut* least = bounds.least;
    const JsonDocumentTextPut* most = bounds.greatest;
    if (!tracking && highest && !(*highest < least->id)) {
      tracking = true;
      written.reserve(records.added() + batch.size());
      for (std::size_t i = 0; i < records.added(); ++i) written[documents[i].id] = records.version(i);
    }
    if (!highest || *highest < most->id) highest = most->id;
    records.set_now(json_now_micros());
    for (const JsonDocumentTextPut& put : batch) {
      std::uint64_t document_version = 1;
      std::optional<std::uint64_t> before;
      const auto earlier = tracking ? written.find(put.id) : written.end();
      if (earlier != written.end()) {
        before = earlier->second;
      } else if (auto found = live->empty() ? live->end() : live->find(put.id); found != live->end()) {
        auto stored = decode_json_document_value(put.id, found->second);
        if (!stored) return std::unexpected(std::move(stored.error()));
        before = stored->document_version;
      }
      if (before) document_version = *before < kMaxDocumentVersion ? *before + 1 : *before;
      if (tracking) written[put.id] = document_version;
      placed = records.add(document_version) && placed;
    }
  }
  const storage::Bytes space{storage_space_id(EngineStorageSpace::JsonDocumentRows)};
  // A document's row key is the space's document prefix and its id as it is.
  const storage::Bytes prefix = build_row_key(RowFamily::JsonDocument, scope.space);
  const auto keys =
      storage::StridedViews::text_fields(&documents.front().id, documents.size(), sizeof(JsonDocumentTextPut));
  BulkBatchRows rows{space, prefix, keys, {}, ends, &records};
  if (texts_keeper != nullptr) {
    if (!placed) records.drop_buffers();
    rows.value_composer = std::make_shared<const DocumentRecordComposer>(std::move(texts_keeper), texts_kept_bytes,
                                                                         records.times(), records.buffer_starts());
  }
  return commit_batches_in_bulk(scope, *record, rows, put_one);
}

std::expected<JsonSetResult, EngineError> json_set_document(const DataScope& scope, std::string_view id,
                                                            const JsonPath& path, json::Value value) {
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  auto definitions = json_index_definitions_for_write(scope, *record);
  if (!definitions) return std::unexpected(std::move(definitions.error()));
  auto outcome = json_set_at_path(scope, *record, id, path, std::move(value));
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  std::vector<RowMutation> mutations;
  const json::Value* old_value = outcome->old_value ? &*outcome->old_value : nullptr;
  if (auto appended = append_document_put(mutations, scope, *record, outcome->document, old_value, **definitions);
      !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  auto receipt = commit_json_mutations(scope, *record, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return JsonSetResult{*receipt, outcome->document.document_version, !outcome->old_value.has_value()};
}

std::expected<JsonDeleteResult, EngineError> json_delete(const DataScope& scope, std::string_view id,
                                                         const JsonPath& path) {
  if (path.is_root()) {
    const std::string ids[] = {std::string(id)};
    auto deleted = delete_json_documents(scope, ids);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return JsonDeleteResult{deleted->receipt, deleted->deleted.front()};
  }

  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  auto row = read_live_document_row(scope, *record, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return JsonDeleteResult{};
  auto document = decode_json_document_value(id, **row);
  if (!document) return std::unexpected(std::move(document.error()));
  const json::Value old_value = document->value;

  auto removed = remove_at_path(document->value, path);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (!*removed) return JsonDeleteResult{};
  stamp_now_micros(*document);

  // Definitions are loaded only once something was removed.
  auto definitions = json_index_definitions_for_write(scope, *record);
  if (!definitions) return std::unexpected(std::move(definitions.error()));
  std::vector<RowMutation> mutations;
  if (auto appended = append_document_put(mutations, scope, *record, *document, &old_value, **definitions);
      !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  auto receipt = commit_json_mutations(scope, *record, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return JsonDeleteResult{*receipt, true};
}

std::expected<JsonDocumentDeletes, EngineError> delete_json_documents(const DataScope& scope,
                                                                      std::span<const std::string> ids) {
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  auto definitions = json_index_definitions_for_write(scope, *record);
  if (!definitions) return std::unexpected(std::move(definitions.error()));

  JsonDocumentDeletes result;
  result.deleted.reserve(ids.size());
  std::vector<RowMutation> mutations;
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) {
      return std::unexpected(EngineError::new_error("invalid_argument.engine.json_batch_duplicate_document",
                                                    "JSON batch contains duplicate document ids"));
    }
    auto row = read_live_document_row(scope, *record, id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) {
      result.deleted.push_back(false);
      continue;
    }
    auto document = decode_json_document_value(id, **row);
    if (!document) return std::unexpected(std::move(document.error()));
    mutations.push_back(RowMutation::del(json_document_row_key(scope, *record, id)));
    for (RowMutation& entry :
         plan_json_index_updates(scope.space, *record, id, &document->value, nullptr, **definitions)) {
      mutations.push_back(std::move(entry));
    }
    result.deleted.push_back(true);
  }
  if (mutations.empty()) return result;
  auto receipt = commit_json_mutations(scope, *record, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  result.receipt = *receipt;
  return result;
}

}  // namespace velmor::engine
