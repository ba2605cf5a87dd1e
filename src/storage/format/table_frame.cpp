/*
 * Writes and reads the pieces of a table object: the fixed header, the checksummed block frames
 * and the fixed footer. Writers use encode_block_frame, or seal_block_frame_in_place when the
 * payload already sits in the output, and finish with a footer whose checksum runs over the whole
 * object. Frame readers share read_frame_head and finish_frame, and differ in whether the checksum
 * is tested between the two and whether a plain payload is copied. Writing and reading a footer
 * both go through check_footer_block_ranges, so they hold to one layout. The state kept between
 * calls is one pair of zstd contexts per thread.
 */
#include "storage/format/table_frame.h"

#include <zstd.h>

#include "core/saturating.h"
#include "storage/base/byte_io.h"

namespace velmor::storage {
namespace {

using F = StorageFormatError;

// One compression and one decompression context per thread, kept: a
// context made for every block costs an allocation and its setup, a large
// share of the work on a 16 KiB block.
struct ZstdContexts {
  // Creation can fail and leave null here, so the users of either context test it before the call.
  // The zstd free functions accept null, which lets the destructor run without a test.
  ZSTD_CCtx* compress = ZSTD_createCCtx();
  ZSTD_DCtx* decompress = ZSTD_createDCtx();
  ~ZstdContexts() {
    ZSTD_freeCCtx(compress);
    ZSTD_freeDCtx(decompress);
  }
};

// The reference belongs to the calling thread and its contexts are freed when that thread ends, so
// it must not be kept or passed to another thread.
ZstdContexts& zstd_contexts() {
  thread_local ZstdContexts contexts;
  return contexts;
}

// The checked fields of a frame head. Once read_frame_head returns one, both lengths lie in
// 1..kMaxBlockPayload and the input holds the full frame, which the later steps rely on when they
// slice without testing again.
struct FrameHead {
  bool compressed = false;
  std::uint32_t encoded_len = 0;
  std::uint32_t decoded_len = 0;
};

// Steps shared by both frame readers before the checksum.
std::expected<FrameHead, StorageFormatError> read_frame_head(BytesView bytes, BlockKind kind) {
  const std::uint64_t n = bytes.size();
  if (n < 12) return std::unexpected(F::InsufficientBytes{"table_block_frame", 12, n});
  const std::uint8_t type = bytes[0];
  // The stored type is the kind plus one, so an index block (kind 1) is stored as 2 and a zero
  // byte is never a valid type. A valid type of another kind is refused as well, so a caller
  // cannot take a filter block for an index block.
  if (type < 1 || type > 4 || type - 1 != static_cast<std::uint8_t>(kind)) {
    return std::unexpected(F::InvalidValue{"block_type"});
  }
  const std::uint8_t flags = bytes[1];
  if (flags > 1) return std::unexpected(F::UnsupportedCompression{"table_block_frame", flags});
  const std::uint16_t reserved = get_u16_le(bytes.data() + 2);
  if (reserved != 0) return std::unexpected(F::UnsupportedFlags{"table_block_frame", reserved});
  FrameHead h;
  h.compressed = flags == 1;
  h.encoded_len = get_u32_le(bytes.data() + 4);
  h.decoded_len = get_u32_le(bytes.data() + 8);
  if (h.encoded_len < 1 || h.encoded_len > kMaxBlockPayload) return std::unexpected(F::InvalidLength{"encoded_len"});
  if (h.decoded_len < 1 || h.decoded_len > kMaxBlockPayload) return std::unexpected(F::InvalidLength{"decoded_len"});
  // 12 head bytes and 4 checksum bytes surround the payload: an encoded_len of 100 needs 116
  // bytes. More input than that is allowed, because frames lie back to back.
  const std::uint64_t need = std::uint64_t{h.encoded_len} + kFrameOverhead;
  if (n < need) return std::unexpected(F::InsufficientBytes{"table_block_frame", need, n});
  return h;
}

// Turns a checked head into a frame. A compressed payload is owned whatever `owned` says, since
// decompression makes new bytes; for a plain one `owned` chooses between a copy and a view of
// `bytes`. The frame_len given back covers head, payload and checksum, so a caller can step to the
// next frame with it.
std::expected<DecodedFrame, StorageFormatError> finish_frame(BytesView bytes, BlockKind kind, const FrameHead& h,
                                                             bool owned) {
  const BytesView stored = bytes.subspan(12, h.encoded_len);
  const std::uint64_t frame_len = std::uint64_t{h.encoded_len} + kFrameOverhead;
  if (h.compressed) {
    auto out = zstd_decompress_block(stored, h.decoded_len);
    if (!out) return std::unexpected(out.error());
    return DecodedFrame(std::move(*out), true, kind, frame_len);
  }
  // A plain payload is stored as it is, so its two lengths must agree; 100 encoded against 120
  // decoded is refused.
  if (h.encoded_len != h.decoded_len) return std::unexpected(F::InvalidLength{"table_block_lengths"});
  if (owned) return DecodedFrame(Bytes(stored.begin(), stored.end()), false, kind, frame_len);
  return DecodedFrame(stored, kind, frame_len);
}

}  // namespace

std::expected<Bytes, StorageFormatError> encode_block_frame(BytesView payload, bool compress, BlockKind kind) {
  Bytes stored;
  BytesView body = payload;
  if (compress) {
    // Compressing more than the limit would be refused anyway.
    if (payload.size() > kMaxBlockPayload) return std::unexpected(F::InvalidLength{"decoded_len"});
    // ZSTD_compressBound gives the worst-case size, so the compressor cannot run out of room; the
    // buffer is cut to the bytes really written afterwards.
    stored.resize(ZSTD_compressBound(payload.size()));
    ZSTD_CCtx* cctx = zstd_contexts().compress;
    if (cctx == nullptr) return std::unexpected(F::CompressionFailed{"table_block_frame"});
    // Level 0 selects the default level of zstd.
    const std::size_t written = ZSTD_compressCCtx(cctx, stored.data(), stored.size(), payload.data(), payload.size(), 0);
    if (ZSTD_isError(written)) return std::unexpected(F::CompressionFailed{"table_block_frame"});
    stored.resize(written);
    body = stored;
  } else if (payload.empty()) {
    return std::unexpected(F::InvalidLength{"encoded_len"});
  }
  // A compressed body can be larger than its payload, so a payload just within the limit may still
  // be refused here.
  if (body.empty() || body.size() > kMaxBlockPayload) return std::unexpected(F::InvalidLength{"encoded_len"});
  // An empty payload compresses to a non-empty zstd frame and passes the test above, so the
  // payload needs its own test.
  if (payload.empty() || payload.size() > kMaxBlockPayload) return std::unexpected(F::InvalidLength{"decoded_len"});
  Bytes out;
  out.reserve(body.size() + kFrameOverhead);
  put_u8(out, static_cast<std::uint8_t>(kind) + 1);
  // The flag follows the caller's choice and not the gain: a payload that grew under compression
  // is still stored compressed.
  put_u8(out, compress ? 1 : 0);
  put_u16_le(out, 0);
  put_u32_le(out, static_cast<std::uint32_t>(body.size()));
  put_u32_le(out, static_cast<std::uint32_t>(payload.size()));
  put_bytes(out, body);
  // The checksum must come last, after the head and body it covers are complete.
  append_crc32(out);
  return out;
}

std::expected<void, StorageFormatError> seal_block_frame_in_place(Bytes& out, std::size_t frame_start,
                                                                  BlockKind kind) {
  const std::size_t body_start = frame_start + kFrameHeadSize;
  // With frame_start 100 and 612 bytes in `out`, the body starts at 112 and the payload is 500
  // bytes. An output that ends inside the reserved head counts as an empty payload, which keeps
  // the subtraction from wrapping.
  const std::size_t payload_len = out.size() < body_start ? 0 : out.size() - body_start;
  // The same refusals, in the same order, as encode_block_frame's uncompressed path.
  if (payload_len == 0 || payload_len > kMaxBlockPayload) {
    out.resize(frame_start);
    return std::unexpected(F::InvalidLength{"encoded_len"});
  }
  // This pointer goes stale once `out` grows, so it is used before the checksum is appended.
  std::uint8_t* head = out.data() + frame_start;
  head[0] = static_cast<std::uint8_t>(kind) + 1;
  head[1] = 0;
  head[2] = 0;
  head[3] = 0;
  patch_u32_le(out, frame_start + 4, static_cast<std::uint32_t>(payload_len));
  patch_u32_le(out, frame_start + 8, static_cast<std::uint32_t>(payload_len));
  // The checksum starts at frame_start and not at the start of `out`, so earlier frames in the
  // same buffer do not affect it.
  put_u32_le(out, crc32_of(BytesView(out).subspan(frame_start)));
  return {};
}

std::expected<Bytes, StorageFormatError> zstd_decompress_block(BytesView payload, std::uint32_t decoded_len) {
  // The whole output is allocated up front from decoded_len. Frame reading limits that value in
  // read_frame_head; any other caller has to bound it before calling.
  Bytes out(decoded_len);
  ZSTD_DCtx* dctx = zstd_contexts().decompress;
  if (dctx == nullptr) return std::unexpected(F::DecompressionFailed{"table_block_frame"});
  const std::size_t got = ZSTD_decompressDCtx(dctx, out.data(), out.size(), payload.data(), payload.size());
  if (ZSTD_isError(got)) return std::unexpected(F::DecompressionFailed{"table_block_frame"});
  // zstd reports an error when the data would not fit the buffer, so this catches the other case:
  // a stream that ends short of the promised length.
  if (got != decoded_len) return std::unexpected(F::InvalidLength{"decoded_len"});
  return out;
}

namespace {

// The checked path behind the owned and the view decoders. The checksum is compared before
// finish_frame, so damaged stored bytes are reported as a mismatch and do not reach the
// decompressor.
std::expected<DecodedFrame, StorageFormatError> decode_checked_frame(BytesView bytes, BlockKind kind, bool owned) {
  auto h = read_frame_head(bytes, kind);
  if (!h) return std::unexpected(h.error());
  const std::size_t body_end = 12 + std::size_t{h->encoded_len};
  // read_frame_head has proved that these four bytes exist, as its needed size includes them.
  const std::uint32_t stored = get_u32_le(bytes.data() + body_end);
  const std::uint32_t computed = crc32_of(bytes.first(body_end));
  if (stored != computed) return std::unexpected(F::ChecksumMismatch{"table_block_frame", stored, computed});
  return finish_frame(bytes, kind, *h, owned);
}

}  // namespace

std::expected<DecodedFrame, StorageFormatError> decode_block_frame(BytesView bytes, BlockKind kind) {
  return decode_checked_frame(bytes, kind, true);
}

std::expected<DecodedFrame, StorageFormatError> decode_block_frame_view(BytesView bytes, BlockKind kind) {
  return decode_checked_frame(bytes, kind, false);
}

// Skips the checksum comparison but keeps the head and length rules. Damage inside a plain payload
// therefore goes unnoticed here, and the caller must have another reason to rely on the bytes.
std::expected<DecodedFrame, StorageFormatError> decode_block_frame_unverified(BytesView bytes, BlockKind kind) {
  auto h = read_frame_head(bytes, kind);
  if (!h) return std::unexpected(h.error());
  return finish_frame(bytes, kind, *h, false);
}

std::expected<DecodedFrame, StorageFormatError> decode_exact_block_frame(BytesView bytes, BlockKind kind) {
  auto frame = decode_block_frame(bytes, kind);
  if (!frame) return frame;
  if (frame->frame_len() != bytes.size()) {
    // The frame is never longer than `bytes`, so the difference cannot wrap.
    return std::unexpected(F::TrailingData{"immutable_table", bytes.size() - frame->frame_len()});
  }
  return frame;
}

// Six 4-byte and three 8-byte fields fill 48 bytes, and zeros pad the rest to 64. The values are
// written as given; their ranges are tested in read_table_header.
Bytes write_table_header(const TableHeader& header) {
  Bytes out;
  out.reserve(kTableHeaderSize);
  put_bytes(out, view_of("VMTB"));
  put_u32_le(out, 1);
  put_u32_le(out, kTableHeaderSize);
  put_u32_le(out, 0);
  put_u32_le(out, header.target_data_block_size);
  put_u32_le(out, header.data_block_count);
  put_u64_le(out, header.row_count);
  put_u64_le(out, header.commit_min);
  put_u64_le(out, header.commit_max);
  out.resize(kTableHeaderSize, 0);
  return out;
}

std::expected<TableHeader, StorageFormatError> read_table_header(BytesView bytes) {
  if (bytes.size() < kTableHeaderSize) {
    return std::unexpected(F::InsufficientBytes{"table_header", kTableHeaderSize, bytes.size()});
  }
  const std::uint8_t* p = bytes.data();
  if (!std::equal(p, p + 4, "VMTB")) return std::unexpected(F::InvalidMagic{"table_header"});
  // The version is judged before the other fields, since their meaning depends on it.
  const std::uint32_t version = get_u32_le(p + 4);
  if (version == 0) return std::unexpected(F::PreV1Format{"table_header", 0});
  if (version > 1) return std::unexpected(F::FutureFormat{"table_header", version, 1});
  if (get_u32_le(p + 8) != kTableHeaderSize) return std::unexpected(F::InvalidLength{"table_header_size"});
  const std::uint32_t flags = get_u32_le(p + 12);
  if (flags != 0) return std::unexpected(F::UnsupportedFlags{"table_header", flags});
  // The padding must be zero.
  for (int i = 48; i < 64; ++i) {
    if (p[i] != 0) return std::unexpected(F::InvalidValue{"reserved"});
  }
  TableHeader h;
  h.target_data_block_size = get_u32_le(p + 16);
  h.data_block_count = get_u32_le(p + 20);
  h.row_count = get_u64_le(p + 24);
  h.commit_min = get_u64_le(p + 32);
  h.commit_max = get_u64_le(p + 40);
  if (h.target_data_block_size == 0) return std::unexpected(F::InvalidLength{"target_data_block_size"});
  if (h.data_block_count < 1 || h.data_block_count > kMaxDataBlocks) {
    return std::unexpected(F::InvalidLength{"data_block_count"});
  }
  if (h.row_count < 1 || h.row_count > kMaxTableRows) return std::unexpected(F::InvalidLength{"row_count"});
  if (h.commit_min > h.commit_max) return std::unexpected(F::InvalidValue{"commit_range"});
  return h;
}

// Proves that the blocks leave no gap between the filter (or the index, without a filter) and the
// footer. For example, filter 900 + 100, index 1000 + 200 and properties 1200 + 50 fit a footer at
// 1250, and no other footer offset. Sums are tested for overflow before they are compared, so a
// huge offset cannot wrap into range.
std::expected<void, StorageFormatError> check_footer_block_ranges(const TableFooter& f, std::uint64_t footer_offset) {
  std::uint64_t end = 0;
  if (footer_offset < 64) return std::unexpected(F::InvalidLength{"table_footer_layout"});
  if (f.index_block_frame_len == 0 || add_overflows(f.index_block_offset, f.index_block_frame_len, end)) {
    return std::unexpected(F::InvalidLength{"index_block"});
  }
  // Kept apart because `end` is overwritten by the filter and properties sums below.
  const std::uint64_t index_end = end;
  if (f.index_block_offset < 64) return std::unexpected(F::InvalidLength{"index_block_offset"});
  if (index_end > footer_offset) return std::unexpected(F::InvalidLength{"index_block_range"});
  // A zero length means the table has no filter, and the offset must then be zero too, so absence
  // has a single form.
  if (f.filter_block_frame_len == 0) {
    if (f.filter_block_offset != 0) return std::unexpected(F::InvalidLength{"filter_block_offset"});
  } else {
    if (add_overflows(f.filter_block_offset, f.filter_block_frame_len, end)) {
      return std::unexpected(F::InvalidLength{"filter_block"});
    }
    if (f.filter_block_offset < 64) return std::unexpected(F::InvalidLength{"filter_block_offset"});
    if (end != f.index_block_offset) return std::unexpected(F::InvalidLength{"filter_block_range"});
  }
  if (f.properties_block_frame_len == 0 ||
      add_overflows(f.properties_block_offset, f.properties_block_frame_len, end)) {
    return std::unexpected(F::InvalidLength{"properties_block"});
  }
  if (f.properties_block_offset != index_end) return std::unexpected(F::InvalidLength{"properties_block_offset"});
  if (end != footer_offset) return std::unexpected(F::InvalidLength{"properties_block_range"});
  return {};
}

namespace {

// Reads the fields at fixed places: 36 bytes of offsets and lengths, the magic at 36, zeros from
// 40 to 59. The checksum at 60 is left to the caller.
std::expected<TableFooter, StorageFormatError> footer_fields(const std::uint8_t* p, std::uint64_t footer_offset) {
  if (!std::equal(p + 36, p + 40, "VMTF")) return std::unexpected(F::InvalidMagic{"table_footer"});
  for (int i = 40; i < 60; ++i) {
    if (p[i] != 0) return std::unexpected(F::InvalidValue{"reserved"});
  }
  TableFooter f;
  f.index_block_offset = get_u64_le(p);
  f.index_block_frame_len = get_u32_le(p + 8);
  f.filter_block_offset = get_u64_le(p + 12);
  f.filter_block_frame_len = get_u32_le(p + 20);
  f.properties_block_offset = get_u64_le(p + 24);
  f.properties_block_frame_len = get_u32_le(p + 32);
  if (f.index_block_frame_len == 0) return std::unexpected(F::InvalidLength{"index_block_frame_len"});
  if (f.properties_block_frame_len == 0) return std::unexpected(F::InvalidLength{"properties_block_frame_len"});
  if (auto ok = check_footer_block_ranges(f, footer_offset); !ok) return std::unexpected(ok.error());
  return f;
}

}  // namespace

std::expected<Bytes, StorageFormatError> write_table_footer(const TableFooter& footer, BytesView object_so_far) {
  return write_table_footer_after(footer, object_so_far.size(), crc32_of(object_so_far));
}

std::expected<Bytes, StorageFormatError> write_table_footer_after(const TableFooter& footer,
                                                                  std::uint64_t footer_offset,
                                                                  std::uint32_t crc_so_far) {
  if (auto ok = check_footer_block_ranges(footer, footer_offset); !ok) return std::unexpected(ok.error());
  Bytes out;
  out.reserve(kTableFooterSize);
  put_u64_le(out, footer.index_block_offset);
  put_u32_le(out, footer.index_block_frame_len);
  put_u64_le(out, footer.filter_block_offset);
  put_u32_le(out, footer.filter_block_frame_len);
  // Equal to the properties offset that the range check has just accepted.
  put_u64_le(out, footer.index_end());
  put_u32_le(out, footer.properties_block_frame_len);
  put_bytes(out, view_of("VMTF"));
  out.resize(60, 0);
  // Continues the running checksum over the 60 footer bytes, so crc_so_far has to cover exactly
  // the first footer_offset bytes of the object. Otherwise read_table_footer will report a
  // mismatch.
  const std::uint32_t crc = crc32_update(crc_so_far, out);
  put_u32_le(out, crc);
  return out;
}

std::expected<TableFooter, StorageFormatError> read_table_footer(BytesView object) {
  const std::uint64_t n = object.size();
  if (n < kTableFooterSize) return std::unexpected(F::InsufficientBytes{"table_footer", kTableFooterSize, n});
  const std::uint32_t stored = get_u32_le(object.data() + n - 4);
  const std::uint32_t computed = crc32_of(object.first(n - 4));
  if (stored != computed) return std::unexpected(F::ChecksumMismatch{"table_footer", stored, computed});
  return footer_fields(object.data() + n - kTableFooterSize, n - kTableFooterSize);
}

// For a reader that holds the footer without the rest of the object. The stored checksum covers
// the whole object, so it cannot be tested from these bytes.
std::expected<TableFooter, StorageFormatError> parse_table_footer(BytesView footer_bytes, std::uint64_t footer_offset) {
  if (footer_bytes.size() != kTableFooterSize) {
    return std::unexpected(F::InsufficientBytes{"table_footer", kTableFooterSize, footer_bytes.size()});
  }
  return footer_fields(footer_bytes.data(), footer_offset);
}

}  // namespace velmor::storage
