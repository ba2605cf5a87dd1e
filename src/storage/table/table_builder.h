#pragma once
// The table builder: a sorted run of rows becomes one complete immutable
// table object, returned as a TableArtifact (the bytes, the facts recorded
// for the table and the memory its reader is charged). Nothing is written to
// storage here; callers publish the bytes.
//
// Rows are encoded as they arrive, into the data block being filled, and
// then let go: a builder holds the object's bytes (the open block's encoded
// rows among them) and each distinct key once (for the filter), never the
// run as rows. A builder given a stream
// (`stream_to`) holds only the bytes not yet handed to it: the artifact it
// finishes then carries no bytes, only the facts of the object the stream
// made durable.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/backend/table_object_facts.h"
#include "storage/base/page_mapped_allocator.h"
#include "storage/errors/table_runtime_error.h"
#include "storage/format/table_blocks.h"
#include "storage/format/table_filter.h"
#include "storage/keys/storage_row.h"
#include "storage/table/row_cursor.h"
#include "storage/table/table_descriptor.h"
#include "storage/table/table_object_stream.h"

namespace velmor::storage {

struct TableBuilderOptions {
  std::uint32_t target_data_block_size = 16384;
  std::uint64_t rows_per_block = 256;
  std::optional<std::uint64_t> filter_bits_per_key = 10;
  bool compress_data_blocks = false;
  // Data blocks in the compact layout (varint lengths, rows that take their
  // key and version from the InternalKey); off writes the plain layout every
  // reader of older tables knows.
  bool compact_data_blocks = true;
};

struct TableRowRunFacts {
  std::optional<std::uint64_t> timestamp_min;
  std::optional<std::uint64_t> timestamp_max;
  Bytes physical_key_min;
  Bytes physical_key_max;
  std::uint64_t live_rows = 0;
  std::uint64_t tombstone_rows = 0;
  bool operator==(const TableRowRunFacts&) const = default;
};

struct TableArtifact {
  Bytes bytes;  // empty when `streamed`
  TableObjectFacts facts;
  TableRowRunFacts row_facts;
  std::uint64_t reader_charge_bytes = 0;
  // Written through a stream as it was built: the object is in storage,
  // whole and durable, and `object_crc32` is the CRC-32 of all its bytes.
  bool streamed = false;
  std::uint32_t object_crc32 = 0;
  // What a lazy reader opened over the object keeps in memory
  // (lazy_reader_resident_bytes of its filter and index), known before the
  // object is stored anywhere.
  std::uint64_t lazy_reader_bytes = 0;
};

// What an open lazy reader keeps in memory beside its data blocks: its filter
// bitmap, its index (keys and positions) and a fixed share for the rest.
std::uint64_t lazy_reader_resident_bytes(std::uint64_t filter_bitmap_bytes, const std::vector<TableIndexEntry>& index);

class TableBuilder {
 public:
  TableBuilder(TableBuilderOptions options, std::string table_identity);
  std::expected<void, TableRuntimeError> add_row(KeyedRow row);
  // The same as add_row of the row `row` sees, read from the views: a
  // compaction hands on the rows its cursors see in place without copying
  // them out first.
  std::expected<void, TableRuntimeError> add_row_view(const CursorRow& row);
  // Cuts the pending rows into one data block; nothing when none is pending.
  std::expected<void, StorageFormatError> flush_data_block();
  std::uint64_t row_count() const { return row_count_; }
  // Rows in the data block not yet cut.
  std::uint64_t pending_block_rows() const { return block_rows_; }
  // Room for about this many object bytes, so the object is not copied each
  // time it outgrows its buffer. Only a hint: nothing is refused.
  void reserve(std::uint64_t object_bytes);
  // From now on the object goes to `stream` whenever at least `chunk_bytes`
  // of it are held; called before the first row.
  void stream_to(std::shared_ptr<TableObjectStream> stream, std::uint64_t chunk_bytes);
  // About what the builder holds in memory now and will need to finish: the
  // bytes not yet streamed, the pending rows, the index, the filter's keys
  // and its bitmap.
  std::uint64_t held_bytes() const;

 private:
  friend std::expected<TableArtifact, TableRuntimeError> finish_table_artifact(TableBuilder builder);
  void append_frame(BytesView frame);
  void note_row_facts(BytesView internal_key, std::uint64_t timestamp, bool tombstone);
  // Appends the row's block entry to the open block (opening one first).
  void encode_entry(const CursorRow& row);
  // The object offset of the next byte appended.
  std::uint64_t position() const { return streamed_bytes_ + output_.size(); }
  // Hands the held bytes to the stream (all of them with `all`, else only
  // once a chunk is held).
  std::expected<void, TableRuntimeError> spill(bool all);

  TableBuilderOptions options_;
  std::string table_identity_;
  Bytes output_;
  // CRC-32 of output_ past the header, kept as frames are appended: the
  // header is written last, and the footer's checksum needs the whole object.
  std::uint32_t body_crc_ = 0;
  std::uint64_t pending_estimate_ = 0;
  std::vector<TableIndexEntry> index_entries_;
  // The open data block: `block_rows_` rows encoded so far. Uncompressed, its
  // frame is written in place in output_ from `block_start_` (room for the
  // frame head, then the payload); compressed, its payload is built in
  // `block_payload_` and compressed when the block is cut. A row the block
  // encoding refuses is reported when the block is cut, as the encoding
  // of the whole block at its cut reported it.
  std::uint64_t block_rows_ = 0;
  std::size_t block_start_ = 0;
  Bytes block_payload_;
  Bytes block_first_key_;
  std::optional<StorageFormatError> block_refusal_;
  Bytes last_key_;  // the internal key of the last row added
  // Each distinct physical key once, back to back: the filter's input. Both
  // grow with the table to MiBs and are freed with the builder, so they are
  // mapped on their own (see PageMappedAllocator).
  std::vector<std::uint8_t, PageMappedAllocator<std::uint8_t>> filter_keys_;
  std::vector<std::size_t, PageMappedAllocator<std::size_t>> filter_key_ends_;
  TableRowRunFacts row_facts_;
  TableKeyFactsTally key_tally_;
  std::uint64_t row_count_ = 0;
  std::optional<std::uint64_t> commit_min_;
  std::optional<std::uint64_t> commit_max_;
  std::uint64_t window_rows_ = 0;
  std::uint64_t window_bytes_ = 4;
  std::uint64_t index_bytes_ = 0;  // held by index_entries_
  std::shared_ptr<TableObjectStream> stream_;
  std::uint64_t stream_chunk_ = 0;
  std::uint64_t streamed_bytes_ = 0;  // the object bytes already handed over
};

// InvalidConfig "must be nonzero" for target_data_block_size, rows_per_block
// and a present filter_bits_per_key, in that order.
std::expected<TableBuilder, TableRuntimeError> new_table_builder(TableBuilderOptions options,
                                                                 std::string table_identity);
std::expected<TableArtifact, TableRuntimeError> finish_table_artifact(TableBuilder builder);
std::expected<TableArtifact, TableRuntimeError> build_table_artifact(TableBuilderOptions options,
                                                                     std::string table_identity,
                                                                     std::vector<KeyedRow> rows);
// An upper bound of the object a builder with `options` makes of the rows
// added so far, whatever their keys, values and the builder's block cuts:
// every entry as encoded, the most blocks the row count and the builder's
// block measure can cut, each block's frame and index entry sized by the
// longest key, the filter, the index and properties frames, header and
// footer. A flush cuts its outputs with it, so that an output of several
// keys never passes the generated-artifact pool it is admitted to.
class TableBytesBound {
 public:
  explicit TableBytesBound(const TableBuilderOptions& options) : options_(options) {}
  void add_row(std::uint64_t key_bytes, std::uint64_t value_bytes);
  std::uint64_t bytes() const;
  std::uint64_t rows() const { return rows_; }

 private:
  TableBuilderOptions options_;
  std::uint64_t rows_ = 0;
  std::uint64_t entries_ = 0;   // encoded entry bytes
  std::uint64_t measure_ = 0;   // what the builder weighs a block's rows by
  std::uint64_t longest_key_ = 0;
};

// The bound of all of `rows`, for TableBuilder::reserve.
std::uint64_t estimated_table_bytes(std::span<const KeyedRow> rows, const TableBuilderOptions& options);
// Rows without their keys: each key is encoded from the row.
std::expected<TableArtifact, TableRuntimeError> build_table_artifact_from_rows(TableBuilderOptions options,
                                                                               std::string table_identity,
                                                                               std::vector<StorageRow> rows);

// The level table a flush installs for `artifact`, read through `source`:
// key range, commit bounds, timestamp range and row count from the artifact.
TableDescriptor level_table_from_artifact(const TableArtifact& artifact, BranchLevel level, Bytes identity,
                                          const BranchId& source_branch, TableSourcePtr source);

// The integrity facts of a whole object.
struct TableVerification {
  std::uint64_t byte_count = 0;
  std::uint32_t footer_crc32 = 0;
  std::uint32_t table_crc32 = 0;  // header, footer, index frame, properties frame
  std::optional<std::array<std::uint8_t, 32>> digest;  // SHA-256 of the whole object
  bool operator==(const TableVerification&) const = default;
};

std::expected<TableVerification, TableRuntimeError> verify_table_object(BytesView object);
std::expected<TableVerification, TableRuntimeError> table_crc32_of_ranges(std::uint64_t byte_count,
                                                                          BytesView header, BytesView footer,
                                                                          BytesView index_frame,
                                                                          BytesView properties_frame);

}  // namespace velmor::storage
