#pragma once
// Whole-object checks of a table object: the parse of an object held in
// memory (every frame, every row, every summary cross-checked), and the
// layout read from a few ranges (header, footer, index, properties) that
// leaves the data blocks in storage.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "storage/errors/storage_format_error.h"
#include "storage/format/table_blocks.h"
#include "storage/format/table_filter.h"
#include "storage/format/table_frame.h"

namespace velmor::storage {

struct DataFramePosition {
  std::uint64_t offset = 0;
  std::uint32_t frame_len = 0;
};

struct ParsedTableObject {
  TableHeader header;
  TableFooter footer;
  std::optional<TableBloomFilter> filter;
  std::vector<TableIndexEntry> index;
  TableProperties properties;
  std::vector<KeyedRow> rows;  // every row of every block, in key order
};

struct TableLayout {
  TableHeader header;
  TableFooter footer;
  std::vector<TableIndexEntry> index;
  TableProperties properties;
  std::uint64_t object_len = 0;
  std::uint64_t filter_offset = 0;
  std::uint32_t filter_frame_len = 0;
};

std::expected<ParsedTableObject, StorageFormatError> parse_table_object(BytesView object);
// Every check of parse_table_object, with the same error first, keeping no
// row: what a writer runs on an object it is about to publish.
std::expected<void, StorageFormatError> check_table_object(BytesView object);

struct DecodedDataFrames {
  std::vector<DataBlockSummary> blocks;
  std::vector<DataFramePosition> positions;
};
// Each data block checked in place; its rows are appended to `rows` when given.
std::expected<DecodedDataFrames, StorageFormatError> decode_data_block_frames(BytesView object, std::uint64_t data_end,
                                                                             std::vector<KeyedRow>* rows);
std::expected<void, StorageFormatError> check_table_object_consistency(
    const TableHeader& header, const std::vector<DataBlockSummary>& blocks,
    const std::vector<DataFramePosition>& positions, const std::vector<TableIndexEntry>& index,
    const TableProperties& properties, std::uint64_t data_end);

std::expected<TableLayout, StorageFormatError> read_table_layout(std::uint64_t object_len, BytesView header_bytes,
                                                                 BytesView footer_bytes, BytesView index_frame,
                                                                 BytesView properties_frame);
std::expected<void, StorageFormatError> check_table_layout_consistency(const TableHeader& header,
                                                                       const TableFooter& footer,
                                                                       const std::vector<TableIndexEntry>& index,
                                                                       const TableProperties& properties);

}  // namespace velmor::storage
