#pragma once
// ImmutableTableReader: the storage layer's handle on one immutable table
// object. Two forms: opened from the object's bytes, it holds every row in
// memory; opened lazily from a few range reads (header, footer, index,
// properties, filter), it holds the layout and reads data blocks on demand
// through the shared TableBlockCache.
//
// A reader is immutable once opened (apart from the lazy form's
// once-initialised full materialization) and is shared between threads.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "storage/errors/table_runtime_error.h"
#include "storage/format/table_object_parse.h"
#include "storage/table/block_cache.h"
#include "storage/table/in_place_key_index.h"
#include "storage/table/mutable_table.h"
#include "storage/table/row_cursor.h"
#include "storage/table/scan_range.h"
#include "storage/table/table_builder.h"
#include "storage/table/table_object_range.h"
#include "storage/table/table_source.h"

namespace velmor::storage {

// Where a lazily opened reader reads its ranges from.
class TableRangeSource {
 public:
  virtual ~TableRangeSource() = default;
  virtual std::expected<Bytes, TableRuntimeError> read_range(std::uint64_t offset, std::uint64_t length) const = 0;
  // read_range into `out`, reusing its memory where the source can (the
  // default reads through read_range).
  virtual std::expected<void, TableRuntimeError> read_range_into(std::uint64_t offset, std::uint64_t length,
                                                                 Bytes& out) const {
    auto bytes = read_range(offset, length);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out = std::move(*bytes);
    return {};
  }
  virtual std::uint64_t byte_count() const = 0;
  // The bytes in place, valid as long as the source lives; nullopt when the
  // source can only copy ranges out. A reader over a source that offers views
  // checks every data block once when it opens and then reads blocks in place
  // without the block cache.
  virtual std::optional<BytesView> view_range(std::uint64_t, std::uint64_t) const { return std::nullopt; }
  // The range mapped into memory where the source's backend maps objects,
  // for a cursor that reads the table through once: none otherwise (and on
  // any failure to map), and the range is read as usual. The bytes are
  // unchecked: a block seen this way is checked as a block read is.
  virtual std::optional<MappedObjectRange> map_range(std::uint64_t, std::uint64_t) const { return std::nullopt; }
};
using SharedRangeSource = std::shared_ptr<const TableRangeSource>;

// Exact-range reads of a stored object through its backend.
SharedRangeSource backend_range_source(TableObjectSource source);
// Ranges of object bytes already in memory.
SharedRangeSource bytes_range_source(std::shared_ptr<const Bytes> bytes);
// Immutable object bytes read in place (see TableRangeSource::view_range).
SharedRangeSource shared_view_range_source(SharedObjectBytes bytes);
// A stored object's bytes in place where its backend offers shared views of
// the whole object, exact range reads through the backend otherwise.
SharedRangeSource object_range_source(TableObjectSource source);

struct TableFilterState {
  TableObjectFacts facts;
  TableBloomFilter filter;
  TableVerification verification;
};
using SharedFilterState = std::shared_ptr<const TableFilterState>;

using SharedRows = std::shared_ptr<const std::vector<KeyedRow>>;

// The point-read index of a table read in place whose data blocks are all
// stored uncompressed, built once when the reader opens. A tag is the bytes
// of a key after a prefix as a big-endian number, zero-padded; a key below
// the prefix tags 0 and one above it the largest tag, so tags never descend
// as keys ascend and only keys with equal tags are compared byte by byte.
// Blocks are tagged after `prefix`, the bytes most of the table's keys share;
// entries after the bytes their block's first and last keys share. A search
// reads the dense tag arrays and touches block bytes only where it lands
// (and at the block's first entry when the tags cannot tell whether the seek
// key shares the block's prefix).
struct InPlaceSearchIndex {
  Bytes prefix;
  BytesView object;                           // the whole object, in place
  std::vector<std::uint64_t> block_payload;   // offset of each block's payload in the object
  std::vector<std::uint32_t> payload_len;     // its length
  std::vector<std::uint64_t> last_tags;       // 8-byte tag of each block's last key
  std::vector<std::uint64_t> first_tags;      // and of its first key
  std::vector<std::uint8_t> block_common;     // capped at 255
  std::vector<std::uint32_t> block_start;     // first entry of each block; one more at the end
  std::vector<std::uint32_t> entry_offsets;   // each entry's offset inside its block's payload
  std::vector<std::uint32_t> entry_tags;      // 4-byte tag of each entry's key
  // Every physical key of the table, by its memory_key_hash: the filter
  // rules an absent key out on one cache line of a bitmap small enough to
  // stay cached (the stored filter's probes each land on a line of their
  // own), and the key index leads a present key to the entry of its newest
  // version without the tag search. Both or neither.
  std::optional<MemoryKeyFilter> key_filter;
  std::optional<InPlaceKeyIndex> key_index;
};

struct LazyTableState {
  SharedFilterState filter_state;
  std::optional<Bytes> table_cache_id;  // without it the cache is neither read nor filled
  SharedBlockCache block_cache;
  SharedRangeSource object_source;
  std::shared_ptr<const TableLayout> layout;
  bool deny_full_materialization = false;
  bool fill_block_cache = true;
  // Set when the source offers views: data blocks are read in place, each
  // checked once at open, and their entry offsets kept here (one per block).
  bool in_place = false;
  std::vector<std::vector<std::uint32_t>> in_place_offsets;  // only without `search_index`
  std::unique_ptr<const InPlaceSearchIndex> search_index;

  // Full materialization, initialised at most once.
  mutable std::once_flag materialize_once;
  mutable SharedRows materialized_rows;
  mutable std::optional<TableRuntimeError> materialized_error;
  bool materialized() const { return materialized_rows || materialized_error; }
};
using SharedLazyState = std::shared_ptr<LazyTableState>;

struct InMemoryTableRows {
  SharedRows rows;
  SharedFilterState filter_state;
};

using ImmutableTableSourceForm = std::variant<InMemoryTableRows, SharedLazyState>;

inline constexpr std::uint8_t kReaderCapBase = 3;
inline constexpr std::uint8_t kReaderCapFilter = 4;
inline constexpr std::uint8_t kReaderCapCache = 8;

struct ImmutableTableReader {
  TableObjectFacts facts;
  TableVerification verification;
  std::uint64_t row_count = 0;
  std::uint32_t data_block_count = 0;
  std::uint8_t capabilities = kReaderCapBase;
  ImmutableTableSourceForm source;  // rows in memory, or read lazily by ranges
  // From the rows when they are in memory, else from the properties block
  // (absent for tables written before it carried them).
  std::optional<TableKeyFacts> key_facts = std::nullopt;
  bool keep_filterless = false;
  bool deny_full_materialization = false;
};

std::expected<ImmutableTableReader, TableRuntimeError> open_table_reader_from_bytes(std::string object_name,
                                                                                    Bytes bytes,
                                                                                    bool keep_filterless,
                                                                                    bool deny_full_materialization);
std::expected<ImmutableTableReader, TableRuntimeError> open_table_reader_from_artifact(
    TableObjectFacts facts, BytesView object_bytes, std::vector<KeyedRow> rows, bool keep_filterless,
    bool deny_full_materialization);
// The filterless opening step: rows checked against the facts, and (unless
// keep_filterless) an in-memory filter of 10 bits per key.
std::expected<InMemoryTableRows, TableRuntimeError> rows_source_for_filterless_table(
    const TableObjectFacts& facts, const TableVerification& verification, std::vector<KeyedRow> rows,
    bool keep_filterless);
std::expected<void, TableRuntimeError> check_table_filter_facts(const TableObjectFacts& facts,
                                                                std::span<const KeyedRow> rows);
std::expected<SharedFilterState, TableRuntimeError> decode_bloom_filter_facts(TableObjectFacts facts,
                                                                              TableVerification verification,
                                                                              TableBloomFilter filter);

// Opens a table by ranges: header, footer, index, properties and filter,
// never a data block. The reader carries `table_identity` as its name.
std::expected<ImmutableTableReader, TableRuntimeError> read_table_source_range(SharedRangeSource source,
                                                                               std::string table_identity,
                                                                               bool deny_full_materialization,
                                                                               bool fill_block_cache);
// A lazy reader's name becomes its cache id; in-memory readers keep no handle.
std::expected<ImmutableTableReader, TableRuntimeError> attach_table_block_cache(ImmutableTableReader reader,
                                                                                SharedBlockCache cache);
// Inserts the artifact's data blocks where a shard has room; blocks inserted.
std::expected<std::uint64_t, TableRuntimeError> warm_block_cache_from_artifact(const ImmutableTableReader& reader,
                                                                               BytesView object_bytes);

struct PreheatProgress {
  enum class State : std::uint8_t { Complete, MorePending, Failed };
  State state = State::Complete;
  std::uint64_t next_block = 0;
  std::optional<TableRuntimeError> error;
  std::uint64_t inserted = 0;
  std::uint64_t already_cached = 0;
  std::uint64_t rejected = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t consecutive_rejections = 0;
};
PreheatProgress preheat_table_blocks(const ImmutableTableReader& reader, std::uint64_t start_block,
                                     std::uint64_t max_bytes);

struct PointReadOutcome {
  enum class Kind : std::uint8_t { Borrowed, Owned, NotFound, Failed };
  Kind kind = Kind::NotFound;
  const KeyedRow* borrowed = nullptr;
  std::optional<StorageRow> owned;
  std::optional<TableRuntimeError> error;
  std::uint64_t rows_examined = 0;
};

PointReadOutcome table_point_read(const ImmutableTableSourceForm& source, const PointLookupRequest& request);
struct OwnedPointRead {
  std::optional<KeyedRow> row;
  std::uint64_t rows_examined = 0;
};
std::expected<OwnedPointRead, TableRuntimeError> table_point_read_owned(const ImmutableTableReader& reader,
                                                                        PointLookupRequest& request);
// Every version of one physical key, newest first.
std::expected<std::vector<KeyedRow>, TableRuntimeError> table_key_versions_in_source(
    const ImmutableTableReader& reader, BytesView physical_key);

struct FrameRead {
  BlockCacheValue owner;  // holds `bytes` unless they are an in-place view
  BytesView bytes;
  bool from_cache = false;  // trusted bytes: cached, or in place and checked at open
  bool in_place = false;
  std::optional<TableBlockCacheKey> pending_insert;  // cache the frame once it is checked
};
std::expected<FrameRead, TableRuntimeError> read_data_block_frame_bytes(const LazyTableState& state,
                                                                        std::uint64_t frame_offset,
                                                                        std::uint32_t frame_len,
                                                                        std::uint64_t block_index,
                                                                        bool fill_block_cache);
std::expected<std::vector<KeyedRow>, TableRuntimeError> read_table_data_block(const LazyTableState& state,
                                                                              std::uint64_t block_index,
                                                                              bool verify, bool fill_block_cache);
// Every row of the table; refused with LazyMaterializationDenied when the
// runtime policy forbids decoding a lazy table whole.
std::expected<SharedRows, TableRuntimeError> materialize_reader_rows(const ImmutableTableReader& reader);

// A cursor over a reader's source. In-memory rows walk as a slice; a lazy
// source holds one block's rows at a time and stops loading blocks at the
// first one that starts beyond `bounds`. A lazy cursor that leaves the cache
// unfilled (one pass through the table) checks each row in place and
// decodes it only when row() asks for it; current() sees it without a copy.
TableRowCursorPtr open_immutable_table_cursor(const ImmutableTableSourceForm& source,
                                              std::optional<ScanRange> bounds, bool fill_block_cache);

// The read path's view of an immutable table.
class ImmutableTableSource final : public TableSource {
 public:
  explicit ImmutableTableSource(std::shared_ptr<const ImmutableTableReader> reader) : reader_(std::move(reader)) {}

  std::expected<std::optional<StorageRow>, TableRuntimeError> point_read(
      const PointLookupRequest& request) const override;
  std::expected<std::vector<KeyedRow>, TableRuntimeError> key_versions(BytesView physical_key) const override;
  TableRowCursorPtr open_cursor(std::optional<ScanRange> range) const override;
  TableRowCursorPtr open_pass_cursor(std::optional<ScanRange> range) const override;
  std::uint64_t row_count() const override { return reader_->facts.row_count; }
  std::optional<TableKeyFacts> key_facts() const override { return reader_->key_facts; }
  // From the index's blocks (their first keys and row counts) when the table
  // is read lazily, from its rows when it holds them.
  std::vector<TableRowMark> row_marks(std::size_t most) const override;

  const ImmutableTableReader& reader() const { return *reader_; }

 private:
  std::shared_ptr<const ImmutableTableReader> reader_;
};

}  // namespace velmor::storage
