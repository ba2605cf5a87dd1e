/*
 * Encodes sorted rows into one table object: header, data blocks, an optional filter, index,
 * properties and footer. Each row passes through add_row_view, which checks it, gathers facts and
 * encodes it into the open block; flush_data_block closes the block and records its index entry.
 * With a stream set, whole frames leave through spill, and later offsets count from
 * streamed_bytes_. finish_table_artifact writes the rest, with body_crc_ carrying the checksum so
 * that streamed bytes need not be read back. The last functions compute checksums of finished
 * objects and describe them to a level.
 */
#include "storage/table/table_builder.h"

#include <openssl/sha.h>

#include <cstring>

#include "core/saturating.h"
#include "storage/base/byte_io.h"
#include "storage/base/outside_heap.h"
#include "storage/format/storage_row_codec.h"
#include "storage/format/table_frame.h"
#include "storage/keys/byte_order.h"
#include "storage/keys/key_range.h"

namespace velmor::storage {
namespace {

using F = StorageFormatError;

std::unexpected<TableRuntimeError> build_format(StorageFormatError e) {
  return std::unexpected(TableRuntimeError{TableRuntimeError::BuildFormat{std::move(e)}});
}

constexpr std::uint64_t kMaxDecodedBlock = 67'108'864;

}  // namespace

// entries_ counts encoded bytes and measure_ the size estimate that add_row_view cuts plain blocks
// by, so the two differ by 8 a row: a 20-byte key and a 100-byte value add 178 and 186.
void TableBytesBound::add_row(std::uint64_t key_bytes, std::uint64_t value_bytes) {
  rows_ = saturating_add(rows_, 1);
  // u32 key length, the key, u32 row length, the row's fixed fields and its
  // physical key (the key less its 8 version bytes), then the value.
  entries_ = saturating_add(entries_, saturating_add(saturating_mul(key_bytes, 2), saturating_add(value_bytes, 38)));
  measure_ = saturating_add(measure_, saturating_add(saturating_mul(key_bytes, 2), saturating_add(value_bytes, 46)));
  longest_key_ = std::max(longest_key_, key_bytes);
}

std::uint64_t TableBytesBound::bytes() const {
  if (rows_ == 0) return kTableHeaderSize + kTableFooterSize;
  // A block is cut when it holds rows_per_block rows or its measure reaches
  // the target, and once more at the end.
  const std::uint64_t target = std::max<std::uint64_t>(options_.target_data_block_size, 1);
  // With 1000 rows, 100 a block, a measure of 50000 and a target of 4096 this gives 10 + 12 + 1 =
  // 23 blocks. Both causes of a cut are added because either may come first, and the maximum with
  // 1 keeps a zero option from dividing by zero.
  const std::uint64_t blocks =
      saturating_add(saturating_add(rows_ / std::max<std::uint64_t>(options_.rows_per_block, 1), measure_ / target), 1);
  // Each block: its frame, its u32 entry count, and its index entry (two
  // keys with their u32 lengths, offset, frame length and row count).
  std::uint64_t per_block = kFrameOverhead + 4 + saturating_add(saturating_mul(longest_key_, 2), 24);
  std::uint64_t data = entries_;
  if (options_.compress_data_blocks) {
    // What zstd may add to a block that does not compress.
    per_block = saturating_add(per_block, 64 + 1);
    data = saturating_add(data, data / 256 + 1);
  }
  std::uint64_t total = saturating_add(data, saturating_mul(blocks, per_block));
  // The division rounds down and the added 1 makes up for it: 101 rows at 10 bits are 1010 bits,
  // counted as 126 + 1 bytes.
  if (options_.filter_bits_per_key) {
    // The filter holds filter_bits_per_key bits for every row, after its
    // 21 bytes of probes, key count and bit count.
    total = saturating_add(total, saturating_add(saturating_mul(rows_, *options_.filter_bits_per_key) / 8,
                                                 kFrameOverhead + 21 + 1));
  }
  // The index frame and its 8-byte head; the properties frame (40 bytes,
  // the first and last keys and the 24 bytes of key facts); header and footer.
  const std::uint64_t fixed = 2 * kFrameOverhead + 8 + 40 + 24 + kTableHeaderSize + kTableFooterSize;
  return saturating_add(total, saturating_add(fixed, saturating_mul(longest_key_, 2)));
}

std::uint64_t estimated_table_bytes(std::span<const KeyedRow> rows, const TableBuilderOptions& options) {
  TableBytesBound bound(options);
  for (const KeyedRow& r : rows) bound.add_row(r.internal_key.size(), r.row.value.size());
  return bound.bytes();
}

// output_ opens with room for the header, whose counts and version range are known only at the
// end. Until something is streamed, a position in output_ is therefore also the offset in the
// object.
TableBuilder::TableBuilder(TableBuilderOptions options, std::string table_identity)
    : options_(options), table_identity_(std::move(table_identity)), output_(kTableHeaderSize, 0) {}

// Block cuts count rows and bytes up to these options, so zero limits are refused before a builder
// exists. A table without a filter leaves filter_bits_per_key unset; zero bits is an error.
std::expected<TableBuilder, TableRuntimeError> new_table_builder(TableBuilderOptions options,
                                                                 std::string table_identity) {
  if (options.target_data_block_size == 0) {
    return std::unexpected(TableRuntimeError::InvalidConfig{"target_data_block_size", "must be nonzero"});
  }
  if (options.rows_per_block == 0) {
    return std::unexpected(TableRuntimeError::InvalidConfig{"rows_per_block", "must be nonzero"});
  }
  if (options.filter_bits_per_key && *options.filter_bits_per_key == 0) {
    return std::unexpected(TableRuntimeError::InvalidConfig{"filter_bits_per_key", "must be nonzero"});
  }
  return TableBuilder(options, std::move(table_identity));
}

std::expected<void, TableRuntimeError> TableBuilder::add_row(KeyedRow row) {
  const StorageRow& r = row.row;
  return add_row_view(CursorRow{row.internal_key, r.value, r.commit_version, r.timestamp, r.expiry, r.is_tombstone});
}

// Length and order are checked before anything is changed, so a row refused there leaves the
// builder as it was. Later refusals come after the window or the counts have moved.
std::expected<void, TableRuntimeError> TableBuilder::add_row_view(const CursorRow& row) {
  const BytesView key = row.internal_key;
  const std::uint64_t k = key.size();
  if (k < 8 || k > kMaxInternalKeyLen) return std::unexpected(TableRuntimeError::InvalidRange{"internal_key_len"});
  // 30 is the 38 fixed bytes of a stored row less the 8-byte version suffix that its physical key
  // drops: 20 + 100 + 30 = 150. The first test below catches a sum that wrapped.
  const std::uint64_t row_len = k + row.value.size() + 30;
  if (row_len < k || row_len > kMaxDecodedBlock) return std::unexpected(TableRuntimeError::InvalidRange{"row_len"});
  if (row_count_ > 0) {
    // last_key_ survives block cuts, so the order holds across the whole table and not just inside
    // a block.
    const int c = compare_bytes(last_key_, key);
    if (c == 0) return std::unexpected(TableRuntimeError::DuplicateInternalKey{to_bytes(key)});
    if (c > 0) return std::unexpected(TableRuntimeError::InvalidRowOrder{last_key_, to_bytes(key)});
  }
  // The 8 are the two u32 lengths. The window uses the plain layout's size for compact blocks too,
  // and includes this row before the limit is tested.
  const std::uint64_t entry = k + row_len + 8;
  window_bytes_ = saturating_add(window_bytes_, entry);
  window_rows_ = saturating_add(window_rows_, 1);
  if (window_rows_ > kMaxBlockEntries || window_bytes_ > kMaxDecodedBlock) {
    return std::unexpected(TableRuntimeError::InvalidRange{"data_block_decoded_len"});
  }
  if (window_rows_ == options_.rows_per_block) {
    window_rows_ = 0;
    window_bytes_ = 4;
  }
  if (row_count_ >= kMaxTableRows) return build_format(F::InvalidLength{"row_count"});
  ++row_count_;
  const std::uint64_t v = row.commit_version;
  commit_min_ = commit_min_ ? std::min(*commit_min_, v) : v;
  commit_max_ = commit_max_ ? std::max(*commit_max_, v) : v;
  // A plain entry holds the key twice (once inside its row); a compact one once.
  const std::uint64_t estimate = options_.compact_data_blocks ? saturating_add(k, row.value.size() + 28)
                                                              : saturating_add(2 * k, row.value.size() + 46);
  // This estimate, not the encoded size, decides the cut: a 20-byte key with a 100-byte value
  // counts 186 plain or 148 compact.
  pending_estimate_ = saturating_add(pending_estimate_, estimate);
  // Set before the cut below, which records last_key_ as the block's last key.
  last_key_.assign(key.begin(), key.end());
  // row_count_ is already raised, as a count of 1 tells this call that it sees the first row.
  note_row_facts(key, row.timestamp, row.tombstone);
  key_tally_.add(internal_key_physical_part(key), row.tombstone, row.expiry);
  encode_entry(row);
  ++block_rows_;
  // The test follows the row, so a block holds at least one row and may pass the target: with
  // estimates of 1000 a row and a target of 4096 the cut comes after the fifth row.
  if (block_rows_ >= options_.rows_per_block || pending_estimate_ >= options_.target_data_block_size) {
    if (auto ok = flush_data_block(); !ok) return build_format(ok.error());
    // Spilling right after a cut means no open block is in output_, which spill clears; an open
    // block's block_start_ would no longer fit the buffer.
    if (stream_) return spill(false);
  }
  return {};
}

// Rows of an uncompressed block go straight into output_ behind room for the frame head; those of
// a compressed one gather in block_payload_, since their frame is made only at the cut.
void TableBuilder::encode_entry(const CursorRow& row) {
  const BytesView key = row.internal_key;
  Bytes& out = options_.compress_data_blocks ? block_payload_ : output_;
  if (block_rows_ == 0) {
    block_first_key_.assign(key.begin(), key.end());
    block_refusal_.reset();
    if (options_.compress_data_blocks) {
      block_payload_.clear();
    } else {
      block_start_ = output_.size();
      output_.resize(block_start_ + kFrameHeadSize);
    }
    // The tag comes before the count, which is why flush_data_block patches the count 4 bytes
    // later in compact blocks.
    if (options_.compact_data_blocks) put_u32_le(out, kCompactDataBlockTag);
    put_u32_le(out, 0);  // the entry count, set when the block is cut
  }
  if (block_refusal_) return;  // the block is refused at its cut whatever follows
  // What the encoding of the block refuses (the order and the lengths were
  // checked as the row was added).
  const std::size_t k = key.size();
  if (k < kMinInternalKeyLen) {
    // Kept instead of returned: the row still counts, and the error comes out of flush_data_block,
    // in the add_row call that cuts the block or in finish_table_artifact.
    block_refusal_ = F::InsufficientBytes{"internal_key", kMinInternalKeyLen, k};
    return;
  }
  // The compact layout stores the version only in the key, so a row whose field disagrees with its
  // suffix could not be read back as given.
  if (internal_key_commit_version(key) != row.commit_version) {
    block_refusal_ = F::InvalidValue{"commit_version"};
    return;
  }
  if (options_.compact_data_blocks) {
    // varint key_len | InternalKey | varint row_len | the compact row.
    const bool has_expiry = !row.tombstone && row.expiry != 0;
    const std::size_t row_len = kCompactRowFixedBytes + (has_expiry ? 8 : 0) + (row.tombstone ? 0 : row.value.size());
    std::uint8_t len[5];
    out.insert(out.end(), len, len + put_block_varint(len, k));
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), len, len + put_block_varint(len, row_len));
    append_compact_row(row.timestamp, row.expiry, row.tombstone, row.value, out);
    return;
  }
  // u32 key_len | InternalKey | u32 row_len | the stored row, whose key
  // bytes are the InternalKey's physical part. Appended piece by piece:
  // sizing the buffer first would zero the bytes the copies then write.
  const std::size_t physical = k - 8;
  const std::size_t v = row.value.size();
  // For a 20-byte key and a 100-byte value, 12 physical bytes and 38 fixed ones make 150, the same
  // row_len that add_row_view checked against the limit.
  const std::size_t row_len = kStorageRowFixedBytes + physical + v;
  std::uint8_t head[13];
  store_le(head, k, 4);
  out.insert(out.end(), head, head + 4);
  out.insert(out.end(), key.begin(), key.end());
  store_le(head, row_len, 4);
  head[4] = 1;
  store_le(head + 5, physical, 4);
  out.insert(out.end(), head, head + 9);
  out.insert(out.end(), key.begin(), key.begin() + static_cast<std::ptrdiff_t>(physical));
  std::uint8_t tail[33];
  store_le(tail, row.commit_version, 8);
  store_le(tail + 8, row.timestamp, 8);
  store_le(tail + 16, row.expiry, 8);
  store_le(tail + 24, 0, 4);
  tail[28] = row.tombstone ? 1 : 0;
  store_le(tail + 29, v, 4);
  out.insert(out.end(), tail, tail + 33);
  out.insert(out.end(), row.value.begin(), row.value.end());
}

// Sets the stream that spill writes to. output_ may still hold the header's zero bytes, which go
// out with the first chunk; the real header follows through finish().
void TableBuilder::stream_to(std::shared_ptr<TableObjectStream> stream, std::uint64_t chunk_bytes) {
  stream_ = std::move(stream);
  stream_chunk_ = std::max<std::uint64_t>(chunk_bytes, 1);
  // One buffer takes every chunk in turn (a chunk and the block that passes
  // it); it goes with the builder, so it is kept outside the heaps.
  reserve_outside_heap(output_, static_cast<std::size_t>(std::min<std::uint64_t>(stream_chunk_, kMallocThresholdCeiling)));
}

// Without `all` the bytes wait until output_ reaches stream_chunk_, so a chunk may run over by up
// to a block. No stream, or nothing held, is success.
std::expected<void, TableRuntimeError> TableBuilder::spill(bool all) {
  if (!stream_ || output_.empty() || (!all && output_.size() < stream_chunk_)) return {};
  if (!stream_->write(streamed_bytes_, output_)) return std::unexpected(TableRuntimeError::OutputSinkFailed{});
  // Moved only after a successful write; from here on a frame at position 0 of output_ has the
  // object offset streamed_bytes_.
  streamed_bytes_ += output_.size();
  output_.clear();  // the buffer is kept for the next chunk
  return {};
}

std::uint64_t TableBuilder::held_bytes() const {
  // The open block's encoded rows count as pending, by their estimate.
  const std::uint64_t cut = block_rows_ > 0 && !options_.compress_data_blocks ? block_start_ : output_.size();
  std::uint64_t held = saturating_add(cut, pending_estimate_);
  held = saturating_add(held, index_bytes_);
  held = saturating_add(held, filter_keys_.size() + filter_key_ends_.size() * sizeof(std::size_t));
  // Room for the bitmap still to be built, rounded up for each row: 10 bits count as 2 bytes.
  if (options_.filter_bits_per_key) held = saturating_add(held, row_count_ * (*options_.filter_bits_per_key / 8 + 1));
  return held;
}

// The run's facts and the filter's keys, kept as rows arrive since the rows
// themselves are let go block by block. Rows come in internal-key order, so a
// key's versions are adjacent and a key repeats only right after itself.
void TableBuilder::note_row_facts(BytesView internal_key, std::uint64_t timestamp, bool tombstone) {
  const BytesView physical = internal_key_physical_part(internal_key);
  TableRowRunFacts& f = row_facts_;
  if (row_count_ == 1) {
    f.physical_key_min.assign(physical.begin(), physical.end());
    f.physical_key_max = f.physical_key_min;
    f.timestamp_min = timestamp;
    f.timestamp_max = timestamp;
  } else {
    if (compare_bytes(physical, f.physical_key_min) < 0) f.physical_key_min.assign(physical.begin(), physical.end());
    if (compare_bytes(physical, f.physical_key_max) > 0) f.physical_key_max.assign(physical.begin(), physical.end());
    f.timestamp_min = std::min(*f.timestamp_min, timestamp);
    f.timestamp_max = std::max(*f.timestamp_max, timestamp);
  }
  if (tombstone) {
    f.tombstone_rows = saturating_add(f.tombstone_rows, 1);
  } else {
    f.live_rows = saturating_add(f.live_rows, 1);
  }
  if (!options_.filter_bits_per_key) return;
  // Each end offset closes one key in filter_keys_: "ab" and "cde" are stored as "abcde" with ends
  // 2 and 5, so the last key runs from the end before it to its own. Comparing with that one alone
  // is enough to drop repeats.
  if (!filter_key_ends_.empty()) {
    const std::size_t end = filter_key_ends_.back();
    const std::size_t start = filter_key_ends_.size() < 2 ? 0 : filter_key_ends_[filter_key_ends_.size() - 2];
    if (bytes_equal(BytesView(filter_keys_.data() + start, end - start), physical)) return;
  }
  filter_keys_.insert(filter_keys_.end(), physical.begin(), physical.end());
  filter_key_ends_.push_back(filter_keys_.size());
}

void TableBuilder::reserve(std::uint64_t object_bytes) {
  // A wild hint must not become an allocation failure; past this the buffer
  // just grows as it would have.
  constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;
  output_.reserve(static_cast<std::size_t>(std::min(object_bytes, kMaxReserve)));
}

// Frames after the data blocks must go through here, or body_crc_ would miss them and the object's
// checksum would be wrong.
void TableBuilder::append_frame(BytesView frame) {
  put_bytes(output_, frame);
  body_crc_ = crc32_update(body_crc_, frame);
}

// Closes the open block: sets its count, frames it, and records offset, length and keys in the
// index. Having no open rows is success, as finish_table_artifact calls this even when the last
// row has just cut a block.
std::expected<void, StorageFormatError> TableBuilder::flush_data_block() {
  if (block_rows_ == 0) return {};
  if (index_entries_.size() >= kMaxDataBlocks) return std::unexpected(F::InvalidLength{"data_block_count"});
  pending_estimate_ = 0;
  // The decoded-size window bounds one data block, so it restarts at every
  // cut: restarting only every rows_per_block rows would refuse a table of
  // large rows (a few hundred 512 KiB values) whose blocks are all small.
  window_rows_ = 0;
  window_bytes_ = 4;
  const bool compress = options_.compress_data_blocks;
  const std::size_t frame_start = compress ? output_.size() : block_start_;
  // Trims output_ back to where this block began, so that what stays is whole frames.
  auto refuse = [&](StorageFormatError e) {
    output_.resize(frame_start);
    return std::unexpected(std::move(e));
  };
  if (block_refusal_) return refuse(*block_refusal_);
  const std::uint64_t count = block_rows_;
  if (count > kMaxBlockEntries) return refuse(F::InvalidLength{"entry_count"});
  Bytes& payload = compress ? block_payload_ : output_;
  // The count was written as 0 with the first row. In an uncompressed compact block it lies at
  // frame_start + kFrameHeadSize + 4, in a compressed plain one at 0.
  const std::size_t count_at = (compress ? 0 : frame_start + kFrameHeadSize) + (options_.compact_data_blocks ? 4 : 0);
  patch_u32_le(payload, count_at, static_cast<std::uint32_t>(count));
  const std::uint64_t payload_len = compress ? payload.size() : output_.size() - frame_start - kFrameHeadSize;
  if (payload_len == 0 || payload_len > kMaxDecodedBlock) return refuse(F::InvalidLength{"decoded_len"});
  if (compress) {
    auto frame = encode_block_frame(block_payload_, true, BlockKind::Data);
    if (!frame) return std::unexpected(frame.error());
    put_bytes(output_, *frame);
  } else {
    // The rows were encoded straight into the object after room for the
    // frame head: no block or frame buffer, no copies of the values.
    if (auto ok = seal_block_frame_in_place(output_, frame_start, BlockKind::Data); !ok) return ok;
  }
  const std::uint64_t frame_len = output_.size() - frame_start;
  // Tested before the cast to u32 below, which would silently cut a longer length.
  if (frame_len > 0xFFFFFFFFull) return refuse(F::InvalidLength{"block_frame_len"});
  // The first key is moved, as the next block sets its own; last_key_ is copied, since the next
  // row is compared with it.
  auto entry = new_table_index_entry(std::move(block_first_key_), last_key_, streamed_bytes_ + frame_start,
                                     static_cast<std::uint32_t>(frame_len), static_cast<std::uint32_t>(count));
  if (!entry) return refuse(entry.error());
  index_bytes_ += sizeof(TableIndexEntry) + entry->first_key.size() + entry->last_key.size();
  index_entries_.push_back(std::move(*entry));
  // Still in cache from being written.
  body_crc_ = crc32_update(body_crc_, BytesView(output_).subspan(frame_start));
  block_rows_ = 0;
  block_first_key_.clear();
  return {};
}

// Counts the filter bitmap, each index entry with its two keys and a flat 1024 bytes. Data blocks
// are left out.
std::uint64_t lazy_reader_resident_bytes(std::uint64_t filter_bitmap_bytes, const std::vector<TableIndexEntry>& index) {
  std::uint64_t bytes = 1024 + filter_bitmap_bytes;
  for (const TableIndexEntry& e : index) bytes += sizeof(TableIndexEntry) + e.first_key.size() + e.last_key.size();
  return bytes;
}

// Order matters here: the last block must be cut before the index and the block count are read,
// and each frame's offset is taken from position() before the frame is appended.
std::expected<TableArtifact, TableRuntimeError> finish_table_artifact(TableBuilder b) {
  // A table needs a row: front() and back() of the index are read below.
  if (b.row_count_ == 0) return std::unexpected(TableRuntimeError::InvalidRange{"row_count"});
  std::optional<TableBloomFilter> filter;
  if (b.options_.filter_bits_per_key) {
    // Views into filter_keys_, which no longer grows, so they stay valid.
    std::vector<BytesView, PageMappedAllocator<BytesView>> keys;
    keys.reserve(b.filter_key_ends_.size());
    std::size_t start = 0;
    for (const std::size_t end : b.filter_key_ends_) {
      keys.emplace_back(b.filter_keys_.data() + start, end - start);
      start = end;
    }
    // The filter gets the row count beside the keys, which hold each physical key once: three
    // versions of one key are one key and three rows.
    auto built = build_bloom_filter(keys, *b.options_.filter_bits_per_key, b.row_count_);
    if (!built) return std::unexpected(built.error());
    filter = std::move(*built);
  }
  const std::uint64_t filter_bitmap_bytes = filter ? filter->bitmap.size() : 0;
  if (auto ok = b.flush_data_block(); !ok) return build_format(ok.error());
  const std::uint64_t blocks = b.index_entries_.size();
  if (b.options_.target_data_block_size == 0) return build_format(F::InvalidLength{"target_data_block_size"});
  if (b.row_count_ < 1 || b.row_count_ > kMaxTableRows) return build_format(F::InvalidLength{"row_count"});
  if (blocks < 1 || blocks > kMaxDataBlocks) return build_format(F::InvalidLength{"data_block_count"});
  if (!b.commit_min_ || !b.commit_max_) return build_format(F::InvalidLength{"row_count"});
  // Rows ascend over the whole table, so its smallest key opens the first block and its largest
  // closes the last.
  auto props = new_table_properties(b.row_count_, blocks, *b.commit_min_, *b.commit_max_,
                                    b.index_entries_.front().first_key, b.index_entries_.back().last_key);
  if (!props) return build_format(props.error());
  props->key_facts = b.key_tally_.facts();
  TableHeader header{b.options_.target_data_block_size, static_cast<std::uint32_t>(blocks), b.row_count_,
                     *b.commit_min_, *b.commit_max_};
  const Bytes header_bytes = write_table_header(header);
  // Still held unless streamed already; a stream gets the header at the end.
  if (b.streamed_bytes_ == 0) std::copy(header_bytes.begin(), header_bytes.end(), b.output_.begin());
  TableFooter footer;
  if (filter) {
    auto frame = encode_filter_block(*filter);
    if (!frame) return build_format(frame.error());
    if (frame->size() > 0xFFFFFFFFull) return build_format(F::InvalidLength{"filter_block_frame_len"});
    footer.filter_block_offset = b.position();
    footer.filter_block_frame_len = static_cast<std::uint32_t>(frame->size());
    b.append_frame(*frame);
  }
  if (auto ok = check_table_index_entries(b.index_entries_); !ok) return build_format(ok.error());
  auto index_payload = encode_table_index(b.index_entries_);
  if (!index_payload) return build_format(index_payload.error());
  if (index_payload->empty() || index_payload->size() > kMaxDecodedBlock) {
    return build_format(F::InvalidLength{"decoded_len"});
  }
  auto index_frame = encode_block_frame(*index_payload, false, BlockKind::Index);
  if (!index_frame) return build_format(index_frame.error());
  if (index_frame->size() > 0xFFFFFFFFull) return build_format(F::InvalidLength{"index_block_frame_len"});
  footer.index_block_offset = b.position();
  footer.index_block_frame_len = static_cast<std::uint32_t>(index_frame->size());
  b.append_frame(*index_frame);
  auto props_payload = encode_table_properties(*props);
  if (!props_payload) return build_format(props_payload.error());
  auto props_frame = encode_block_frame(*props_payload, false, BlockKind::Properties);
  if (!props_frame) return build_format(props_frame.error());
  if (props_frame->size() > 0xFFFFFFFFull) return build_format(F::InvalidLength{"properties_block_frame_len"});
  footer.properties_block_offset = b.position();
  footer.properties_block_frame_len = static_cast<std::uint32_t>(props_frame->size());
  b.append_frame(*props_frame);
  // The header is made after the body, so their two checksums are joined by crc32_concat, which
  // needs the body's length: everything so far less the header.
  const std::uint32_t object_crc =
      crc32_concat(crc32_of(header_bytes), b.body_crc_, b.position() - kTableHeaderSize);
  auto footer_bytes = write_table_footer_after(footer, b.position(), object_crc);
  if (!footer_bytes) return build_format(footer_bytes.error());
  put_bytes(b.output_, *footer_bytes);
  const std::uint64_t byte_count = b.position();

  // Grows with the index: a 1000-byte filter frame and two blocks with 20-byte keys give 1000 +
  // 240 + 2 * (224 + 40) = 1768.
  std::uint64_t charge = footer.filter_block_frame_len + 240;
  for (const TableIndexEntry& e : b.index_entries_) {
    charge = saturating_add(charge, 224 + e.first_key.size() + e.last_key.size());
  }
  auto range = new_key_range(props->min_key, props->max_key);
  if (!range) return std::unexpected(range.error());
  auto facts = new_table_object_facts(ObjectName::from_trusted(b.table_identity_), b.row_count_,
                                      static_cast<std::uint32_t>(blocks), std::move(*range), *b.commit_min_,
                                      *b.commit_max_, byte_count);
  if (!facts) return build_format(facts.error());
  // Runs object_crc on over the footer, so whole_crc covers the entire object.
  const std::uint32_t whole_crc = crc32_update(object_crc, *footer_bytes);
  const std::uint64_t lazy_bytes = lazy_reader_resident_bytes(filter_bitmap_bytes, b.index_entries_);
  if (b.stream_) {
    // The rest, footer included, goes out before finish() hands over the header; the artifact then
    // carries no bytes and says so with `true`.
    if (auto ok = b.spill(true); !ok) return std::unexpected(ok.error());
    if (!b.stream_->finish(header_bytes, byte_count)) return std::unexpected(TableRuntimeError::OutputSinkFailed{});
    b.stream_.reset();
    return TableArtifact{Bytes{}, std::move(*facts), std::move(b.row_facts_), charge, true, whole_crc, lazy_bytes};
  }
  return TableArtifact{std::move(b.output_), std::move(*facts), std::move(b.row_facts_), charge, false, whole_crc,
                       lazy_bytes};
}

std::expected<TableArtifact, TableRuntimeError> build_table_artifact(TableBuilderOptions options,
                                                                     std::string table_identity,
                                                                     std::vector<KeyedRow> rows) {
  auto builder = new_table_builder(options, std::move(table_identity));
  if (!builder) return std::unexpected(builder.error());
  // Measured before the loop moves the rows away.
  builder->reserve(estimated_table_bytes(rows, options));
  for (KeyedRow& row : rows) {
    if (auto ok = builder->add_row(std::move(row)); !ok) return std::unexpected(ok.error());
  }
  return finish_table_artifact(std::move(*builder));
}

std::expected<TableArtifact, TableRuntimeError> build_table_artifact_from_rows(TableBuilderOptions options,
                                                                               std::string table_identity,
                                                                               std::vector<StorageRow> rows) {
  std::vector<KeyedRow> keyed;
  keyed.reserve(rows.size());
  // Each row gets its InternalKey here but nothing is sorted: rows out of order are refused by
  // add_row.
  for (StorageRow& row : rows) keyed.push_back(keyed_row(std::move(row)));
  return build_table_artifact(options, std::move(table_identity), std::move(keyed));
}

// table_crc32 covers header, footer, index and properties in that order and leaves out data and
// filter blocks; it is not the artifact's whole_crc. The digest covers the whole object.
std::expected<TableVerification, TableRuntimeError> verify_table_object(BytesView object) {
  const std::uint64_t len = object.size();
  // Also keeps len - 64 from wrapping.
  if (len < 64) return std::unexpected(TableRuntimeError::InvalidRange{"table_header"});
  auto footer = parse_table_footer(object.subspan(len - 64), len - 64);
  if (!footer) return std::unexpected(TableRuntimeError::DecodeFormat{footer.error()});
  std::uint64_t index_end = 0;
  std::uint64_t props_end = 0;
  // A sum that wrapped would look small and pass the length test: offset 2^64 - 1 with length 2
  // would end at 1.
  if (__builtin_add_overflow(footer->index_block_offset, footer->index_block_frame_len, &index_end) ||
      index_end > len) {
    return std::unexpected(TableRuntimeError::InvalidRange{"index_block"});
  }
  if (__builtin_add_overflow(footer->properties_block_offset, footer->properties_block_frame_len, &props_end) ||
      props_end > len) {
    return std::unexpected(TableRuntimeError::InvalidRange{"properties_block"});
  }
  TableVerification v;
  v.byte_count = len;
  v.footer_crc32 = get_u32_le(object.data() + len - 4);
  std::uint32_t crc = crc32_of(object.first(64));
  crc = crc32_update(crc, object.subspan(len - 64));
  crc = crc32_update(crc, object.subspan(footer->index_block_offset, footer->index_block_frame_len));
  crc = crc32_update(crc, object.subspan(footer->properties_block_offset, footer->properties_block_frame_len));
  v.table_crc32 = crc;
  std::array<std::uint8_t, 32> digest{};
  SHA256(object.data(), object.size(), digest.data());
  v.digest = digest;
  return v;
}

// Gives verify_table_object's checksum to a caller that holds only these ranges, provided they are
// the same ones; the parts must be added in the same order. byte_count is taken as given, and no
// digest is computed.
std::expected<TableVerification, TableRuntimeError> table_crc32_of_ranges(std::uint64_t byte_count,
                                                                          BytesView header, BytesView footer,
                                                                          BytesView index_frame,
                                                                          BytesView properties_frame) {
  if (footer.size() < 64) return std::unexpected(TableRuntimeError::InvalidRange{"table_crc32"});
  TableVerification v;
  v.byte_count = byte_count;
  v.footer_crc32 = get_u32_le(footer.data() + footer.size() - 4);
  std::uint32_t crc = crc32_of(header);
  crc = crc32_update(crc, footer);
  crc = crc32_update(crc, index_frame);
  crc = crc32_update(crc, properties_frame);
  v.table_crc32 = crc;
  return v;
}

}  // namespace velmor::storage

namespace velmor::storage {

TableDescriptor level_table_from_artifact(const TableArtifact& artifact, BranchLevel level, Bytes identity,
                                          const BranchId& source_branch, TableSourcePtr source) {
  TableDescriptor d;
  d.level = level;
  d.identity = std::move(identity);
  d.first_key = artifact.facts.key_range.first_key;
  d.last_key = artifact.facts.key_range.last_key;
  d.commit_min = artifact.facts.commit_min;
  d.commit_max = artifact.facts.commit_max;
  // The range stays unset unless both ends are known.
  if (artifact.row_facts.timestamp_min && artifact.row_facts.timestamp_max) {
    d.timestamp_range = std::make_pair(*artifact.row_facts.timestamp_min, *artifact.row_facts.timestamp_max);
  }
  d.source_branch = source_branch;
  d.row_count = artifact.facts.row_count;
  d.source = std::move(source);
  return d;
}

}  // namespace velmor::storage
