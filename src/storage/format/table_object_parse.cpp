/*
 * Turns the bytes of an immutable table object into header, footer, index, properties, optional
 * filter and rows, refusing it with a StorageFormatError when the parts disagree. The full path
 * walks the whole object: footer geometry first, then data blocks, filter, index and properties,
 * and last a cross-check of what was decoded. A second path works on separately supplied header,
 * footer, index and properties bytes, so it can compare those parts only with each other, not with
 * the data blocks. State passes through arguments and return values alone, and the first failed
 * check ends the work.
 */
#include "storage/format/table_object_parse.h"

#include "core/saturating.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {
namespace {

using F = StorageFormatError;

}  // namespace

// Walks the frames laid end to end from offset 64, just past the header, up to `data_end`. With
// `data_end` 224 and frames of 100 and 60 bytes, the positions come out as {64, 100} and {164,
// 60}, and the walk stops at 224. A `data_end` of exactly 64 yields empty lists, which
// check_table_object_consistency later refuses. A null `rows` is passed straight on to the row
// check.
std::expected<DecodedDataFrames, StorageFormatError> decode_data_block_frames(BytesView object, std::uint64_t data_end,
                                                                             std::vector<KeyedRow>* rows) {
  if (data_end < 64 || data_end > object.size()) return std::unexpected(F::InvalidLength{"index_block_offset"});
  DecodedDataFrames out;
  std::uint64_t p = 64;
  while (p < data_end) {
    // Checked in place: the rows are copied out of the payload as they are
    // decoded, so a copy of the whole payload first would be thrown away.
    auto frame = decode_block_frame_view(object.subspan(p, data_end - p), BlockKind::Data);
    if (!frame) return std::unexpected(frame.error());
    // Positions keep the frame length in 32 bits, so a longer frame has to be refused before the
    // cast below would cut it short.
    if (frame->frame_len() > 0xFFFFFFFFull) return std::unexpected(F::InvalidLength{"block_frame_len"});
    auto block = check_data_block_rows(frame->payload(), rows);
    if (!block) return std::unexpected(block.error());
    out.blocks.push_back(std::move(*block));
    out.positions.push_back({p, static_cast<std::uint32_t>(frame->frame_len())});
    std::uint64_t next = 0;
    if (add_overflows(p, frame->frame_len(), next)) return std::unexpected(F::InvalidLength{"data_block_range"});
    p = next;
  }
  return out;
}

// Compares what the data blocks really contain with what the header, properties and index claim.
// The blocks are the reference: totals are recomputed from them, and each index entry is matched
// to the block at the same place in the list.
std::expected<void, StorageFormatError> check_table_object_consistency(
    const TableHeader& header, const std::vector<DataBlockSummary>& blocks,
    const std::vector<DataFramePosition>& positions, const std::vector<TableIndexEntry>& index,
    const TableProperties& properties, std::uint64_t data_end) {
  // The size checks come first because the rest relies on them: front() and back() need at least
  // one block, and the last loop uses one subscript for `index`, `positions` and `blocks`.
  if (blocks.size() != header.data_block_count) return std::unexpected(F::InvalidValue{"data_block_count"});
  if (positions.size() != blocks.size() || index.size() != blocks.size()) {
    return std::unexpected(F::InvalidValue{"index_entry_count"});
  }
  if (blocks.empty() || blocks.size() > kMaxDataBlocks) return std::unexpected(F::InvalidLength{"data_block_count"});
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    const BytesView prev_first = blocks[i - 1].first_key;
    const BytesView prev_last = blocks[i - 1].last_key;
    const BytesView first = blocks[i].first_key;
    // Blocks must follow one another in strictly rising key order, and a shared boundary key
    // counts as overlap. After a block spanning d to h, one starting at c fails as order, while
    // one starting at f or h fails as overlap.
    if (compare_bytes(first, prev_first) <= 0) return std::unexpected(F::InvalidValue{"table_block_key_order"});
    if (compare_bytes(first, prev_last) <= 0) return std::unexpected(F::InvalidValue{"table_block_key_overlap"});
  }
  std::uint64_t rows = 0;
  // The seeds are the neutral values for min and max, and the list is known not to be empty, so
  // the blocks replace them. Blocks with commits 5 to 9 and 3 to 7 give 3 to 9.
  std::uint64_t cmin = UINT64_MAX;
  std::uint64_t cmax = 0;
  for (const DataBlockSummary& block : blocks) {
    if (add_overflows(rows, block.row_count, rows)) return std::unexpected(F::InvalidLength{"row_count"});
    cmin = std::min(cmin, block.commit_min);
    cmax = std::max(cmax, block.commit_max);
  }
  // Keys are in order by now, so the table's smallest key is the first block's first key and its
  // largest is the last block's last key.
  auto computed = new_table_properties(rows, blocks.size(), cmin, cmax, blocks.front().first_key,
                                       blocks.back().last_key);
  if (!computed) return std::unexpected(computed.error());
  // The key facts need the rows themselves: parse_table_object checks them.
  computed->key_facts = properties.key_facts;
  // Both stored copies of the facts must match the recomputed ones. As the key facts were just
  // copied over from `properties`, they cannot cause a mismatch here.
  if (computed->row_count != header.row_count || computed->data_block_count != header.data_block_count ||
      computed->commit_min != header.commit_min || computed->commit_max != header.commit_max ||
      !(*computed == properties)) {
    return std::unexpected(F::InvalidValue{"table_properties_facts"});
  }
  for (std::size_t i = 0; i < index.size(); ++i) {
    const TableIndexEntry& e = index[i];
    std::uint64_t end = 0;
    // The sum is tested for overflow before `end` is compared, since a wrapped sum could look as
    // if it lay inside the data region.
    if (add_overflows(e.block_offset, e.block_frame_len, end) || e.block_offset < 64 || end > data_end) {
      return std::unexpected(F::InvalidLength{"index_block_range"});
    }
    if (e.block_offset != positions[i].offset) return std::unexpected(F::InvalidValue{"index_block_offset"});
    if (e.block_frame_len != positions[i].frame_len) return std::unexpected(F::InvalidValue{"index_block_frame_len"});
    if (e.row_count != blocks[i].row_count) return std::unexpected(F::InvalidValue{"index_row_count"});
    if (!bytes_equal(e.first_key, blocks[i].first_key)) {
      return std::unexpected(F::InvalidValue{"index_first_key"});
    }
    if (!bytes_equal(e.last_key, blocks[i].last_key)) {
      return std::unexpected(F::InvalidValue{"index_last_key"});
    }
  }
  return {};
}

namespace {

// parse_table_object's walk; the rows go to `rows` when given.
std::expected<ParsedTableObject, StorageFormatError> parse_object(BytesView object, std::vector<KeyedRow>* rows) {
  // 128 bytes is the least that holds the 64 bytes before the first data frame and the 64-byte
  // footer. It also keeps `len - 64` below from wrapping.
  const std::uint64_t len = object.size();
  if (len < 128) return std::unexpected(F::InsufficientBytes{"immutable_table", 128, len});
  auto header = read_table_header(object);
  if (!header) return std::unexpected(header.error());
  auto footer = read_table_footer(object);
  if (!footer) return std::unexpected(footer.error());
  const TableFooter& f = *footer;
  std::uint64_t index_end = 0;
  std::uint64_t props_end = 0;
  if (f.index_block_frame_len == 0 || add_overflows(f.index_block_offset, f.index_block_frame_len, index_end)) {
    return std::unexpected(F::InvalidLength{"index_block"});
  }
  if (f.properties_block_frame_len == 0 ||
      add_overflows(f.properties_block_offset, f.properties_block_frame_len, props_end)) {
    return std::unexpected(F::InvalidLength{"properties_block"});
  }
  // Index, properties and footer must touch without gaps. In a 1000-byte object the properties
  // must end at 936; if they take 100 bytes they start at 836, which is where the index must end.
  // Together with the overflow checks this keeps both later subspans inside the object.
  if (f.properties_block_offset != index_end || props_end != len - 64) {
    return std::unexpected(F::InvalidLength{"table_footer_layout"});
  }
  // A frame length of zero means the table has no filter, and its offset is then not checked here.
  // Otherwise the filter must end where the index starts, which also keeps the subtraction that
  // sizes `region` from wrapping.
  if (f.filter_block_frame_len != 0) {
    std::uint64_t filter_end = 0;
    if (add_overflows(f.filter_block_offset, f.filter_block_frame_len, filter_end)) {
      return std::unexpected(F::InvalidLength{"filter_block"});
    }
    if (filter_end != f.index_block_offset) return std::unexpected(F::InvalidLength{"table_footer_layout"});
  }
  const std::uint64_t data_end = f.data_end();
  auto frames = decode_data_block_frames(object, data_end, rows);
  if (!frames) return std::unexpected(frames.error());
  ParsedTableObject out;
  if (f.filter_block_frame_len != 0) {
    const BytesView region = object.subspan(f.filter_block_offset, f.index_block_offset - f.filter_block_offset);
    auto filter = decode_filter_block(region);
    if (!filter) return std::unexpected(filter.error());
    // The filter decoder reports how much it used, and any bytes left before the index are refused
    // as trailing data.
    if (filter->frame_len != region.size()) {
      return std::unexpected(F::TrailingData{"immutable_table", region.size() - filter->frame_len});
    }
    out.filter = std::move(filter->filter);
  }
  auto index_frame = decode_exact_block_frame(object.subspan(f.index_block_offset, f.index_block_frame_len),
                                              BlockKind::Index);
  if (!index_frame) return std::unexpected(index_frame.error());
  auto index = decode_table_index(index_frame->payload(), header->data_block_count);
  if (!index) return std::unexpected(index.error());
  auto props_frame = decode_exact_block_frame(
      object.subspan(f.properties_block_offset, f.properties_block_frame_len), BlockKind::Properties);
  if (!props_frame) return std::unexpected(props_frame.error());
  auto props = decode_table_properties(props_frame->payload());
  if (!props) return std::unexpected(props.error());
  // Runs once all parts are decoded, and before header, footer, index and properties are put into
  // the result.
  if (auto ok = check_table_object_consistency(*header, frames->blocks, frames->positions, *index, *props, data_end);
      !ok) {
    return std::unexpected(ok.error());
  }
  out.header = *header;
  out.footer = f;
  out.index = std::move(*index);
  out.properties = std::move(*props);
  return out;
}

}  // namespace

std::expected<ParsedTableObject, StorageFormatError> parse_table_object(BytesView object) {
  std::vector<KeyedRow> rows;
  auto parsed = parse_object(object, &rows);
  if (!parsed) return parsed;
  // Key facts are optional; when stored, they must equal those computed from the rows of all
  // blocks. That is why this waits until the walk has collected every row.
  if (parsed->properties.key_facts && !(*parsed->properties.key_facts == table_key_facts_of(rows))) {
    return std::unexpected(F::InvalidValue{"table_key_facts"});
  }
  parsed->rows = std::move(rows);
  return parsed;
}

// Runs the same walk without collecting rows, so the stored key facts are not compared with the
// rows here.
std::expected<void, StorageFormatError> check_table_object(BytesView object) {
  auto parsed = parse_object(object, nullptr);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return {};
}

// Cross-checks the parts that can be compared without data blocks. The outer keys of the index
// must equal the properties' smallest and largest key, and its row counts must add up to the
// header's: entries of 10, 20 and 5 rows need a header count of 35. An empty index is reported as
// "index_first_key", before front() is called.
std::expected<void, StorageFormatError> check_table_layout_consistency(const TableHeader& header,
                                                                       const TableFooter& footer,
                                                                       const std::vector<TableIndexEntry>& index,
                                                                       const TableProperties& properties) {
  if (header.row_count != properties.row_count || header.data_block_count != properties.data_block_count ||
      header.commit_min != properties.commit_min || header.commit_max != properties.commit_max) {
    return std::unexpected(F::InvalidValue{"table_properties_facts"});
  }
  if (index.empty() || !bytes_equal(properties.min_key, index.front().first_key)) {
    return std::unexpected(F::InvalidValue{"index_first_key"});
  }
  if (!bytes_equal(properties.max_key, index.back().last_key)) return std::unexpected(F::InvalidValue{"index_last_key"});
  std::uint64_t rows = 0;
  for (const TableIndexEntry& e : index) {
    if (add_overflows(rows, e.row_count, rows)) return std::unexpected(F::InvalidLength{"row_count"});
  }
  if (rows != header.row_count) return std::unexpected(F::InvalidValue{"index_row_count"});
  std::uint64_t index_end = 0;
  if (add_overflows(footer.index_block_offset, footer.index_block_frame_len, index_end)) {
    return std::unexpected(F::InvalidLength{"index_block_range"});
  }
  if (index_end != footer.properties_block_offset) return std::unexpected(F::InvalidLength{"properties_block_offset"});
  return {};
}

// Builds a layout from pieces read apart from the object, with `object_len` supplying the size the
// footer is checked against. The length test must come first, as `object_len - 64` would wrap for
// a shorter object.
std::expected<TableLayout, StorageFormatError> read_table_layout(std::uint64_t object_len, BytesView header_bytes,
                                                                 BytesView footer_bytes, BytesView index_frame,
                                                                 BytesView properties_frame) {
  if (object_len < 128) return std::unexpected(F::InsufficientBytes{"immutable_table", 128, object_len});
  auto header = read_table_header(header_bytes);
  if (!header) return std::unexpected(header.error());
  auto footer = parse_table_footer(footer_bytes, object_len - 64);
  if (!footer) return std::unexpected(footer.error());
  auto iframe = decode_block_frame(index_frame, BlockKind::Index);
  if (!iframe) return std::unexpected(iframe.error());
  // The frame must fill the given bytes exactly; five extra bytes are reported as trailing data of
  // length 5.
  if (iframe->frame_len() != index_frame.size()) {
    return std::unexpected(F::TrailingData{"immutable_table", index_frame.size() - iframe->frame_len()});
  }
  auto index = decode_table_index(iframe->payload(), header->data_block_count);
  if (!index) return std::unexpected(index.error());
  auto pframe = decode_exact_block_frame(properties_frame, BlockKind::Properties);
  if (!pframe) return std::unexpected(pframe.error());
  auto props = decode_table_properties(pframe->payload());
  if (!props) return std::unexpected(props.error());
  if (auto ok = check_table_layout_consistency(*header, *footer, *index, *props); !ok) {
    return std::unexpected(ok.error());
  }
  const std::uint64_t data_end = footer->data_end();
  // Without decoded frames there are no real positions to compare, so each entry is only required
  // to lie between the header and `data_end`.
  for (const TableIndexEntry& e : *index) {
    std::uint64_t end = 0;
    if (add_overflows(e.block_offset, e.block_frame_len, end) || e.block_offset < 64 || end > data_end) {
      return std::unexpected(F::InvalidLength{"index_block_range"});
    }
  }
  TableLayout out;
  out.header = *header;
  out.footer = *footer;
  out.index = std::move(*index);
  out.properties = std::move(*props);
  out.object_len = object_len;
  // The filter is not decoded here; only its place is handed on, with a frame length of zero when
  // the table has none.
  out.filter_offset = footer->filter_block_offset;
  out.filter_frame_len = footer->filter_block_frame_len;
  return out;
}

}  // namespace velmor::storage
