/*
 * Turns a snapshot container into one checksummed byte string and back, and does the same for two
 * small payloads kept with it. Encoding appends header, codec id, sections and checksum in a
 * single pass. Decoding goes through the view decoder, which makes the checks and leaves payloads
 * in the input; the owning decoder calls it and then copies them. Both directions enforce the same
 * section count and payload total, so a limit changed on one side has to change on the other.
 */
#include "storage/format/snapshot_container.h"

#include "storage/format/newer_format.h"
#include "core/saturating.h"
#include "core/text/utf8.h"
#include "storage/base/byte_io.h"
#include "storage/base/outside_heap.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {
namespace {

using F = StorageFormatError;

}  // namespace

std::expected<Bytes, StorageFormatError> encode_snapshot_container(const SnapshotContainer& c) {
  if (c.sections.size() > kMaxSnapshotSections) return std::unexpected(F::InvalidLength{"snapshot_section_count"});
  if (c.snapshot_id == 0) return std::unexpected(F::InvalidValue{"snapshot_id"});
  // The length goes into a single header byte and the decoder refuses 0, so 1 to 255 is the whole
  // range.
  if (c.codec_id.empty() || c.codec_id.size() > 255) return std::unexpected(F::InvalidLength{"codec_id"});
  if (c.codec_id.find('\0') != std::string::npos) return std::unexpected(F::InvalidUtf8{"codec_id"});
  Bytes out;
  // Header, codec id and checksum; each section then adds its payload and 9 bytes for kind and
  // length. A 5-byte codec id and one 100-byte payload give 64 + 5 + 4 + 109 = 182.
  std::uint64_t estimate = 64 + c.codec_id.size() + 4;
  for (const auto& s : c.sections) estimate = saturating_add(estimate, 9 + s.payload.size());
  // Outside the heaps: a checkpoint's container is as large as its rows.
  reserve_outside_heap(out, std::min<std::uint64_t>(estimate, kMaxSnapshotPayload + 64 + 255 + 4 + 9 * kMaxSnapshotSections));
  put_bytes(out, view_of("SNAP"));
  put_u32_le(out, 1);
  put_u64_le(out, c.snapshot_id);
  put_u64_le(out, c.snapshot_watermark);
  put_u64_le(out, c.snapshot_header_value);
  put_bytes(out, c.database_id);
  put_u8(out, static_cast<std::uint8_t>(c.codec_id.size()));
  // The fields so far take 49 bytes (4 + 4 + 8 + 8 + 8 + 16 + 1). Zero padding up to 64 puts the
  // codec id at its fixed offset, and the decoder refuses a nonzero byte in this gap.
  out.resize(64, 0);
  put_bytes(out, view_of(c.codec_id));
  std::uint64_t total = 0;
  for (const auto& s : c.sections) {
    // The limit counts payload bytes alone, without the 9-byte section heads. A refusal here drops
    // the partly built `out`, so the caller sees either a whole container or an error.
    if (__builtin_add_overflow(total, s.payload.size(), &total) || total > kMaxSnapshotPayload) {
      return std::unexpected(F::InvalidLength{"snapshot_materialized_payload"});
    }
    if (s.kind == 0) return std::unexpected(F::InvalidValue{"snapshot_section_kind"});
    put_u8(out, s.kind);
    put_u64_le(out, s.payload.size());
    put_bytes(out, s.payload);
  }
  append_crc32(out);
  return out;
}

// Header and codec id are checked before the checksum, so a wrong magic or version is reported as
// such and not as a mismatch. Sections are walked only once the checksum matches.
std::expected<SnapshotContainerView, StorageFormatError> decode_snapshot_container_view(BytesView bytes) {
  const std::uint64_t n = bytes.size();
  // 69 is the header, one codec id byte and the checksum. Past this test the fixed header offsets
  // are readable and n - 4 cannot wrap.
  if (n < kMinSnapshotContainerBytes) {
    return std::unexpected(F::InsufficientBytes{"snapshot_container", kMinSnapshotContainerBytes, n});
  }
  const std::uint8_t* p = bytes.data();
  if (!std::equal(p, p + 4, "SNAP")) return std::unexpected(F::InvalidMagic{"snapshot_header"});
  const std::uint32_t version = get_u32_le(p + 4);
  // Version 2 is reported like 0, as older than version 1, although its number is higher.
  if (version == 0 || version == 2) return std::unexpected(F::PreV1Format{"snapshot_header", version});
  if (version != 1) {
    return std::unexpected(newer_format_or_damage(bytes, "snapshot_header", "snapshot_container", version, 1));
  }
  SnapshotContainerView c;
  c.snapshot_id = get_u64_le(p + 8);
  if (c.snapshot_id == 0) return std::unexpected(F::InvalidValue{"snapshot_id"});
  const std::uint64_t codec_len = p[48];
  if (codec_len == 0) return std::unexpected(F::InvalidLength{"codec_id"});
  for (int i = 49; i < 64; ++i) {
    if (p[i] != 0) return std::unexpected(F::InvalidValue{"snapshot_header_reserved"});
  }
  // The last 4 bytes belong to the checksum and must not be taken for codec id. With a 10-byte id,
  // n has to be at least 64 + 10 + 4 = 78.
  if (n - 4 < 64 + codec_len) return std::unexpected(F::InsufficientBytes{"snapshot_header", 64 + codec_len, n - 4});
  const BytesView codec = bytes.subspan(64, codec_len);
  if (!is_valid_utf8(text_of(codec))) return std::unexpected(F::InvalidUtf8{"codec_id"});
  for (std::uint8_t b : codec) {
    if (b == 0) return std::unexpected(F::InvalidUtf8{"codec_id"});
  }
  const std::uint32_t stored = get_u32_le(p + n - 4);
  const std::uint32_t computed = crc32_of(bytes.first(n - 4));
  if (stored != computed) return std::unexpected(F::ChecksumMismatch{"snapshot_container", stored, computed});
  c.snapshot_watermark = get_u64_le(p + 16);
  c.snapshot_header_value = get_u64_le(p + 24);
  std::copy(p + 32, p + 48, c.database_id.begin());
  c.codec_id.assign(text_of(codec));
  std::uint64_t pos = 64 + codec_len;
  const std::uint64_t end = n - 4;
  std::uint64_t total = 0;
  while (pos < end) {
    const std::uint64_t left = end - pos;
    // Fewer than 9 bytes cannot hold a kind and a length, so they count as leftover data, not as a
    // short section.
    if (left < 9) return std::unexpected(F::TrailingData{"snapshot_section", left});
    // Tested before the push: section 4096 is accepted and the next one refused.
    if (c.sections.size() == kMaxSnapshotSections) return std::unexpected(F::InvalidLength{"snapshot_section_count"});
    const std::uint8_t kind = p[pos];
    if (kind == 0) return std::unexpected(F::InvalidValue{"snapshot_section_kind"});
    const std::uint64_t len = get_u64_le(p + pos + 1);
    // Keeps 9 + len from wrapping. A length near 2^64 would otherwise turn into a small sum and
    // pass the size test below.
    if (len > UINT64_MAX - 10) return std::unexpected(F::InvalidLength{"snapshot_section"});
    if (left < 9 + len) return std::unexpected(F::InsufficientBytes{"snapshot_section", 9 + len, left});
    if (__builtin_add_overflow(total, len, &total) || total > kMaxSnapshotPayload) {
      return std::unexpected(F::InvalidLength{"snapshot_materialized_payload"});
    }
    c.sections.push_back(SnapshotSectionView{kind, bytes.subspan(pos + 9, len)});
    // After a 5-byte codec id the first section starts at 69; with a 100-byte payload the next
    // starts at 69 + 9 + 100 = 178. The size test keeps pos from passing end, so the loop stops
    // exactly there.
    pos += 9 + len;
  }
  return c;
}

std::expected<SnapshotContainer, StorageFormatError> decode_snapshot_container(BytesView bytes) {
  auto view = decode_snapshot_container_view(bytes);
  if (!view) return std::unexpected(view.error());
  SnapshotContainer c;
  c.snapshot_id = view->snapshot_id;
  c.snapshot_watermark = view->snapshot_watermark;
  c.snapshot_header_value = view->snapshot_header_value;
  c.database_id = view->database_id;
  c.codec_id = std::move(view->codec_id);
  c.sections.reserve(view->sections.size());
  for (const SnapshotSectionView& s : view->sections) {
    // Copies the payload out of the input, so the result stays valid after `bytes` is gone.
    c.sections.push_back(SnapshotSection{s.kind, Bytes(s.payload.begin(), s.payload.end())});
  }
  return c;
}

std::expected<SnapshotSection, StorageFormatError> encode_flushed_branches_section(
    const std::vector<BranchId>& ids) {
  for (std::size_t i = 1; i < ids.size(); ++i) {
    // Equal neighbours are refused too, which rules out duplicates. An empty list or a single id
    // passes.
    if (compare_bytes(ids[i - 1].bytes(), ids[i].bytes()) >= 0) {
      return std::unexpected(F::InvalidValue{"flushed_branch_order"});
    }
  }
  if (ids.size() > 1'048'576) return std::unexpected(F::InvalidLength{"flushed_branch_count"});
  SnapshotSection s;
  s.kind = static_cast<std::uint8_t>(SnapshotSectionKind::FlushedBranches);
  put_u32_le(s.payload, static_cast<std::uint32_t>(ids.size()));
  for (const BranchId& id : ids) put_bytes(s.payload, id.bytes());
  return s;
}

std::expected<TableManifestExtension, StorageFormatError> encode_table_row_split_extension(
    const std::vector<TableRowSplit>& records) {
  // 65,536 records of 16 bytes make 1,048,576 bytes, the largest payload the reader below accepts.
  // An empty list is refused on both sides; having no splits is expressed by leaving the extension
  // out.
  if (records.empty() || records.size() > 65'536) return std::unexpected(F::InvalidLength{"table_row_split_count"});
  Bytes payload;
  payload.reserve(records.size() * 16);
  for (const auto& r : records) {
    put_u64_le(payload, r.first);
    put_u64_le(payload, r.second);
  }
  return new_table_manifest_extension("storage.table_row_split", true, std::move(payload));
}

// Three outcomes: an error for a malformed payload, an empty optional when no extension has this
// kind, otherwise the records of the first one that does.
std::expected<std::optional<std::vector<TableRowSplit>>, StorageFormatError> read_table_row_split_extension(
    const std::vector<TableManifestExtension>& extensions) {
  for (const auto& ext : extensions) {
    if (ext.extension_kind != "storage.table_row_split") continue;
    const Bytes& p = ext.extension_payload;
    if (p.empty() || p.size() % 16 != 0) return std::unexpected(F::InvalidLength{"table_row_split_payload"});
    if (p.size() > 1'048'576) return std::unexpected(F::InvalidLength{"table_row_split_count"});
    std::vector<TableRowSplit> out;
    for (std::size_t i = 0; i < p.size(); i += 16) out.push_back({get_u64_le(p.data() + i), get_u64_le(p.data() + i + 8)});
    return std::optional<std::vector<TableRowSplit>>(std::move(out));
  }
  return std::optional<std::vector<TableRowSplit>>();
}

}  // namespace velmor::storage
