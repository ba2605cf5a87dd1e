#pragma once
// The outer structure of an immutable table object: a 64-byte header, block
// frames (data, optional filter, index, properties) back to back, and a
// 64-byte footer whose last four bytes are the CRC-32 of everything before.
//
// A block frame: u8 block_type (kind + 1) | u8 flags (0 plain, 1 zstd)
// | u16 reserved | u32 encoded_len | u32 decoded_len | payload | u32 CRC-32
// of the 12 header bytes and the stored payload.

#include <cstdint>
#include <expected>
#include <optional>

#include "storage/errors/storage_format_error.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

enum class BlockKind : std::uint8_t { Data = 0, Index = 1, Filter = 2, Properties = 3 };

inline constexpr std::uint32_t kMaxBlockPayload = 67'108'864;  // 64 MiB
inline constexpr std::uint32_t kMaxDataBlocks = 1'048'576;     // 2^20
inline constexpr std::uint64_t kMaxTableRows = 1'099'511'627'776ull;  // 2^40
inline constexpr std::size_t kTableHeaderSize = 64;
inline constexpr std::size_t kTableFooterSize = 64;
inline constexpr std::size_t kFrameOverhead = 16;

// A decoded frame. The payload is owned, or (uncompressed, unverified reads)
// a view into the caller's bytes, which must outlive it.
class DecodedFrame {
 public:
  DecodedFrame(Bytes owned, bool compressed, BlockKind kind, std::uint64_t frame_len)
      : owned_(std::move(owned)), compressed_(compressed), kind_(kind), frame_len_(frame_len) {}
  DecodedFrame(BytesView view, BlockKind kind, std::uint64_t frame_len)
      : view_(view), compressed_(false), kind_(kind), frame_len_(frame_len) {}

  BytesView payload() const { return owned_ ? BytesView(*owned_) : view_; }
  Bytes take_payload() && { return owned_ ? std::move(*owned_) : Bytes(view_.begin(), view_.end()); }
  bool compressed() const { return compressed_; }
  BlockKind kind() const { return kind_; }
  std::uint64_t frame_len() const { return frame_len_; }

 private:
  std::optional<Bytes> owned_;
  BytesView view_;
  bool compressed_ = false;
  BlockKind kind_ = BlockKind::Data;
  std::uint64_t frame_len_ = 0;
};

std::expected<Bytes, StorageFormatError> encode_block_frame(BytesView payload, bool compress, BlockKind kind);
// Frames an uncompressed payload written in place, without copying it: from
// `frame_start`, `out` holds kFrameHeadSize bytes kept for the frame head and
// then the payload up to its end. Fills the head and appends the checksum,
// giving the bytes encode_block_frame(payload, false, kind) would. On refusal
// `out` is cut back to `frame_start`.
inline constexpr std::size_t kFrameHeadSize = 12;
std::expected<void, StorageFormatError> seal_block_frame_in_place(Bytes& out, std::size_t frame_start,
                                                                  BlockKind kind);
// Verifies the checksum; the payload is always owned.
std::expected<DecodedFrame, StorageFormatError> decode_block_frame(BytesView bytes, BlockKind kind);
// The same checks, checksum included, with an uncompressed payload viewing
// `bytes` (which must outlive the frame) instead of a copy.
std::expected<DecodedFrame, StorageFormatError> decode_block_frame_view(BytesView bytes, BlockKind kind);
// The same checks without the checksum; an uncompressed payload is a view.
std::expected<DecodedFrame, StorageFormatError> decode_block_frame_unverified(BytesView bytes, BlockKind kind);
// decode_block_frame, and the frame must fill `bytes` (TrailingData "immutable_table").
std::expected<DecodedFrame, StorageFormatError> decode_exact_block_frame(BytesView bytes, BlockKind kind);
// Output bounded by decoded_len before anything is written.
std::expected<Bytes, StorageFormatError> zstd_decompress_block(BytesView payload, std::uint32_t decoded_len);

struct TableHeader {
  std::uint32_t target_data_block_size = 0;
  std::uint32_t data_block_count = 0;
  std::uint64_t row_count = 0;
  std::uint64_t commit_min = 0;
  std::uint64_t commit_max = 0;
  bool operator==(const TableHeader&) const = default;
};

struct TableFooter {
  std::uint64_t index_block_offset = 0;
  std::uint32_t index_block_frame_len = 0;
  std::uint64_t filter_block_offset = 0;
  std::uint32_t filter_block_frame_len = 0;
  std::uint64_t properties_block_offset = 0;
  std::uint32_t properties_block_frame_len = 0;
  bool operator==(const TableFooter&) const = default;
  std::uint64_t index_end() const { return index_block_offset + index_block_frame_len; }
  std::uint64_t data_end() const { return filter_block_frame_len != 0 ? filter_block_offset : index_block_offset; }
};

Bytes write_table_header(const TableHeader& header);
std::expected<TableHeader, StorageFormatError> read_table_header(BytesView bytes);
// 64 footer bytes for an object whose first `object_so_far.size()` bytes are written.
std::expected<Bytes, StorageFormatError> write_table_footer(const TableFooter& footer, BytesView object_so_far);
// The same footer for an object of `footer_offset` bytes so far whose CRC-32
// the writer kept while writing them, so they are not read a second time.
std::expected<Bytes, StorageFormatError> write_table_footer_after(const TableFooter& footer,
                                                                  std::uint64_t footer_offset,
                                                                  std::uint32_t crc_so_far);
// Whole object: verifies the object checksum, then the footer rules.
std::expected<TableFooter, StorageFormatError> read_table_footer(BytesView object);
// Exactly the 64 footer bytes lying at `footer_offset`; no checksum.
std::expected<TableFooter, StorageFormatError> parse_table_footer(BytesView footer_bytes, std::uint64_t footer_offset);
std::expected<void, StorageFormatError> check_footer_block_ranges(const TableFooter& footer,
                                                                  std::uint64_t footer_offset);

}  // namespace velmor::storage
