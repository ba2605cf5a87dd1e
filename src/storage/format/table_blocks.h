#pragma once
// The payloads inside the frames of a table object.
//
// Data block, plain: u32 entry_count | entries: u32 key_len | InternalKey
//   | u32 row_len | stored row. Keys strictly ascending; each row's physical
//   key and version equal its key's.
// Data block, compact (what builders write now): u32 kCompactDataBlockTag
//   | u32 entry_count | entries: varint key_len | InternalKey | varint row_len
//   | compact row (storage_row_codec.h), whose key and version are its
//   InternalKey's. Varints are LEB128, at most five bytes, never padded. The
//   readers take either layout; the tag is above any entry count, so a reader
//   of the plain layout alone refuses a compact block ("entry_count").
// Index block: u32 version (1) | u32 entry_count | entries: u32 first_len
//   | first key | u32 last_len | last key | u64 block_offset
//   | u32 block_frame_len | u32 row_count.
// Properties block: u32 version (1 or 2) | u64 row_count | u32 data_block_count
//   | u64 commit_min | u64 commit_max | u32 min_len | min key | u32 max_len
//   | max key; version 2 adds the key facts: u64 key_count | u64 live_key_count
//   | u64 expiring_key_count.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "storage/errors/storage_format_error.h"
#include "storage/keys/storage_row.h"

namespace velmor::storage {

inline constexpr std::uint32_t kMaxBlockEntries = 1'048'576;
inline constexpr std::uint32_t kMaxInternalKeyLen = 65'536;
inline constexpr std::uint32_t kMaxRowLen = 67'108'864;
inline constexpr std::uint32_t kCompactDataBlockTag = 0xFFFF0002;

// Writes `v` as a LEB128 varint into `out` (room for five bytes); returns the
// byte count.
inline std::size_t put_block_varint(std::uint8_t* out, std::uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

struct EncodedDataBlock {
  Bytes payload;
  Bytes first_key;
  Bytes last_key;
  std::uint64_t entry_count = 0;
};

enum class DataBlockLayout { Plain, Compact };

// Rows with their InternalKeys, in order.
std::expected<EncodedDataBlock, StorageFormatError> encode_data_block(std::span<const KeyedRow> entries,
                                                                      DataBlockLayout layout = DataBlockLayout::Plain);
// The same payload appended to `out` after what it already holds, without a
// buffer of its own; the returned payload is empty. On refusal `out` is left
// as it was.
std::expected<EncodedDataBlock, StorageFormatError> append_data_block(std::span<const KeyedRow> entries, Bytes& out,
                                                                      DataBlockLayout layout = DataBlockLayout::Plain);
// Every entry decoded and checked (framing, key, row, order).
std::expected<std::vector<KeyedRow>, StorageFormatError> verify_data_block_rows(BytesView payload);

// What a checked data block's rows say of it. The keys are copies: a
// compressed block's payload lives only as long as its decoded frame.
struct DataBlockSummary {
  Bytes first_key;
  Bytes last_key;
  std::uint32_t row_count = 0;
  std::uint64_t commit_min = UINT64_MAX;
  std::uint64_t commit_max = 0;
};
// Every check of verify_data_block_rows, with the same error first. Each
// decoded row is appended to `rows` when given; otherwise one scratch row
// takes them in turn, so checking a block allocates nothing per row.
std::expected<DataBlockSummary, StorageFormatError> check_data_block_rows(BytesView payload,
                                                                         std::vector<KeyedRow>* rows);
// Only the framing; the start offset of each entry inside the payload.
std::expected<std::vector<std::uint32_t>, StorageFormatError> data_block_entry_offsets(BytesView payload);
// The framing and the key order (the checks of verify_data_block_rows that
// need no row decoded); the start offset of each entry.
std::expected<std::vector<std::uint32_t>, StorageFormatError> ordered_data_block_entry_offsets(BytesView payload);
// Decodes the entry at `offset` into `out`, reusing its buffers, with the
// row checks of verify_data_block_rows.
std::expected<void, StorageFormatError> decode_data_block_entry_into(BytesView payload, std::uint32_t offset,
                                                                     KeyedRow& out);

// One entry seen where its block holds it: the InternalKey and the value
// are views into the payload.
struct DataBlockEntryView {
  BytesView internal_key;
  BytesView value;  // empty for a deletion marker
  std::uint64_t commit_version = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t expiry = 0;
  bool tombstone = false;
};
// The entry at `offset` when decode_data_block_entry_into would accept it,
// seen in place without copying anything; false when it would not (it then
// says why). A job that only re-encodes rows (a compaction) checks each row
// this way instead of decoding it.
bool view_data_block_entry(BytesView payload, std::uint32_t offset, DataBlockEntryView& out);

// A data block's entries seen in place one after another, each checked as the
// walk reaches it: its framing, its key after the one before (the checks of
// ordered_data_block_entry_offsets), and its row as view_data_block_entry
// checks it, with decode_data_block_entry_into's error for a row it refuses;
// past the last entry, that no bytes trail. A walk through once, such as a
// count's, pays for one pass over the block instead of a listing of its entry
// offsets and then a view of each. A block walked this way fails where its
// first fault lies, after the entries before it.
class DataBlockWalk {
 public:
  static std::expected<DataBlockWalk, StorageFormatError> start(BytesView payload);
  // The next entry into `out`; false past the last.
  std::expected<bool, StorageFormatError> next(DataBlockEntryView& out);
  // The entry count the block states.
  std::uint32_t count() const { return count_; }
  // The entries handed out so far.
  std::uint32_t seen() const { return seen_; }
  // Where the entry last handed out starts in the payload.
  std::uint32_t entry_offset() const { return entry_offset_; }
  // Whether the entry last handed out has the physical key of the entry
  // before it in the block (another version of the same key); false for the
  // block's first entry.
  bool repeats_key() const { return repeat_; }

 private:
  BytesView payload_;
  std::size_t position_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t seen_ = 0;
  std::uint32_t entry_offset_ = 0;
  bool compact_ = false;
  bool repeat_ = false;
  BytesView previous_;
  BytesView head_;  // the physical key head the last entry's check passed
  std::unique_ptr<KeyedRow> decoded_;  // an entry the view refused and the decode took
};

struct TableIndexEntry {
  Bytes first_key;
  Bytes last_key;
  std::uint64_t block_offset = 0;
  std::uint32_t block_frame_len = 0;
  std::uint32_t row_count = 0;
  bool operator==(const TableIndexEntry&) const = default;
};

// What a table's rows say of its keys, each key judged by its newest row in
// the table: how many distinct physical keys it holds, how many of them end
// in a live row (not a deletion marker) and how many of those carry an
// expiry. A count of live keys reads these instead of the rows wherever no
// other source shares the table's keys.
struct TableKeyFacts {
  std::uint64_t key_count = 0;
  std::uint64_t live_key_count = 0;
  std::uint64_t expiring_key_count = 0;
  bool operator==(const TableKeyFacts&) const = default;
};

struct TableProperties {
  std::uint64_t row_count = 0;
  std::uint32_t data_block_count = 0;
  std::uint64_t commit_min = 0;
  std::uint64_t commit_max = 0;
  Bytes min_key;
  Bytes max_key;
  // Written by every builder since version 2; tables written before lack them.
  std::optional<TableKeyFacts> key_facts = std::nullopt;
  bool operator==(const TableProperties&) const = default;
};

// The key must be at least 28 bytes and its physical part must decode.
std::expected<void, StorageFormatError> check_internal_key_decodes(BytesView key);

std::expected<TableIndexEntry, StorageFormatError> new_table_index_entry(Bytes first_key, Bytes last_key,
                                                                         std::uint64_t block_offset,
                                                                         std::uint32_t block_frame_len,
                                                                         std::uint32_t row_count);
std::expected<TableProperties, StorageFormatError> new_table_properties(std::uint64_t row_count,
                                                                        std::uint64_t data_block_count,
                                                                        std::uint64_t commit_min,
                                                                        std::uint64_t commit_max, Bytes min_key,
                                                                        Bytes max_key);

// Tallies the facts one key at a time as rows arrive in InternalKey order
// (a key's versions adjacent, newest first).
class TableKeyFactsTally {
 public:
  // `physical_key` must stay valid until the next add.
  void add(BytesView physical_key, bool tombstone, std::uint64_t expiry);
  const TableKeyFacts& facts() const { return facts_; }

 private:
  TableKeyFacts facts_;
  Bytes last_key_;
  bool any_ = false;
};
// The facts of rows sorted by InternalKey.
TableKeyFacts table_key_facts_of(std::span<const KeyedRow> rows);

// InvalidValue "table_key_facts" unless 1 <= key_count <= row_count,
// live_key_count <= key_count and expiring_key_count <= live_key_count.
std::expected<void, StorageFormatError> check_table_key_facts(const TableKeyFacts& facts, std::uint64_t row_count);

std::expected<Bytes, StorageFormatError> encode_table_index(std::span<const TableIndexEntry> entries);
std::expected<void, StorageFormatError> check_table_index_entries(std::span<const TableIndexEntry> entries);
std::expected<std::vector<TableIndexEntry>, StorageFormatError> decode_table_index(BytesView payload,
                                                                                   std::uint64_t expected_count);
std::expected<Bytes, StorageFormatError> encode_table_properties(const TableProperties& properties);
std::expected<TableProperties, StorageFormatError> decode_table_properties(BytesView payload);

// One data block frame located through its index entry: checksum, framing,
// every row, and agreement with the entry.
std::expected<std::vector<KeyedRow>, StorageFormatError> decode_indexed_data_block(const TableIndexEntry& entry,
                                                                                   BytesView frame_bytes);
// The same checks, keeping no row.
std::expected<void, StorageFormatError> check_indexed_data_block(const TableIndexEntry& entry, BytesView frame_bytes);
// The count and both keys of a decoded block against its index entry.
std::expected<void, StorageFormatError> check_data_block_against_index_entry(const TableIndexEntry& entry,
                                                                             std::uint64_t count,
                                                                             std::optional<BytesView> first_key,
                                                                             std::optional<BytesView> last_key);
// Unverified frame, exact length, entry offsets.
std::expected<std::vector<std::uint32_t>, StorageFormatError> decode_point_read_block(BytesView frame_bytes);

// The answer of a point lookup inside one block.
struct DataBlockLookup {
  std::optional<StorageRow> row;
  std::uint64_t entries_examined = 0;
  std::uint64_t entry_count = 0;
  std::uint64_t versions_examined = 0;
  bool continues = false;  // older versions of the key may follow in the next block
};

struct DataBlockProbe {
  BytesView seek;    // InternalKey whose physical part is the target
  BytesView target;  // the seek key without its last 8 bytes
  std::optional<std::uint64_t> max_version;
  std::optional<std::uint64_t> max_timestamp;
};

// Forward scan that checks the whole block on the way. With `offsets_out`,
// the start of every entry is appended to it as a little-endian u32 on the
// way (what a later search by offsets needs), so the block is walked once.
// On failure the contents of `offsets_out` are unspecified.
std::expected<DataBlockLookup, StorageFormatError> find_in_data_block(const TableIndexEntry& entry,
                                                                      BytesView payload, const DataBlockProbe& probe,
                                                                      Bytes* offsets_out = nullptr);
// Binary search through trusted entry offsets, checking only what it reads.
std::expected<DataBlockLookup, StorageFormatError> find_in_data_block_by_offsets(
    BytesView payload, std::span<const std::uint32_t> offsets, const DataBlockProbe& probe);

// The walk of find_in_data_block_by_offsets from entry `start`, which must be
// the first entry not below the probe's seek key.
std::expected<DataBlockLookup, StorageFormatError> find_in_data_block_from(BytesView payload,
                                                                           std::span<const std::uint32_t> offsets,
                                                                           std::size_t start,
                                                                           const DataBlockProbe& probe);
// The InternalKey of the entry at a trusted offset, framing checked.
std::expected<BytesView, StorageFormatError> data_block_entry_key(BytesView payload, std::uint32_t offset);

}  // namespace velmor::storage
