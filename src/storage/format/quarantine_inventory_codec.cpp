/*
 * Writes and reads the binary form of a quarantine inventory. The layout is magic, version,
 * database id and branch id in the first 40 bytes, then the codec id, an entry count, the entries
 * and a CRC-32 trailer; integers are little-endian and texts carry a u32 length. Encoding checks
 * the record before writing, and decoding checks the checksum before parsing the fields, then
 * passes the result through new_quarantine_inventory, so both directions obey the same invariants.
 */
#include "storage/format/quarantine_inventory_codec.h"

#include "storage/format/newer_format.h"
#include "core/text/utf8.h"
#include "storage/base/byte_io.h"

namespace velmor::storage {
namespace {

using F = StorageFormatError;
constexpr StaticText kFormat = "quarantine_inventory";

// Reads a u32 length and that many UTF-8 bytes, at most `max`.
std::expected<std::string, StorageFormatError> read_inventory_string_field(ByteCursor& c, StaticText field,
                                                                           std::size_t max) {
  if (!c.has(4)) return std::unexpected(F::InsufficientBytes{kFormat, c.end_after(4), c.size()});
  const std::uint32_t len = c.u32();
  // The limit is tested before the available bytes, so an oversized length is reported as
  // InvalidLength even when the input is also too short.
  if (len > max) return std::unexpected(F::InvalidLength{field});
  if (!c.has(len)) return std::unexpected(F::InsufficientBytes{kFormat, c.end_after(len), c.size()});
  const BytesView text = c.take(len);
  if (!is_valid_utf8(text_of(text))) return std::unexpected(F::InvalidUtf8{field});
  return std::string(text_of(text));
}

}  // namespace

// The field order here must stay in step with the fixed offsets and the read sequence of
// decode_quarantine_inventory.
std::expected<Bytes, StorageFormatError> encode_quarantine_inventory(const QuarantineInventory& inv) {
  if (inv.codec_id.empty() || inv.codec_id.size() > 256) return std::unexpected(F::InvalidLength{"codec_id"});
  if (inv.codec_id.find('\0') != std::string::npos) return std::unexpected(F::InvalidUtf8{"codec_id"});
  // The constructor's rules, so nothing is written the reader would refuse.
  if (auto ok = new_quarantine_inventory(inv.database_id, inv.branch_id, inv.codec_id, inv.entries); !ok) {
    return std::unexpected(ok.error());
  }
  // The count is stored as a u32, so a larger one would be cut off by the cast below.
  if (inv.entries.size() > 0xFFFFFFFFull) return std::unexpected(F::InvalidLength{"entry_count"});
  Bytes out;
  put_bytes(out, view_of("VMQI"));
  put_u32_le(out, 1);
  put_bytes(out, inv.database_id);
  put_bytes(out, inv.branch_id.bytes());
  put_u32_le(out, static_cast<std::uint32_t>(inv.codec_id.size()));
  put_bytes(out, view_of(inv.codec_id));
  put_u32_le(out, static_cast<std::uint32_t>(inv.entries.size()));
  for (const auto& e : inv.entries) {
    if (e.object_id.size() > 0xFFFFFFFFull) return std::unexpected(F::InvalidLength{"object_id"});
    if (e.source_object.text().size() > 0xFFFFFFFFull) return std::unexpected(F::InvalidLength{"source_object"});
    put_u32_le(out, static_cast<std::uint32_t>(e.object_id.size()));
    put_bytes(out, view_of(e.object_id));
    put_u32_le(out, static_cast<std::uint32_t>(e.source_object.text().size()));
    put_bytes(out, view_of(e.source_object.text()));
    put_u64_le(out, e.byte_count);
    put_u64_le(out, e.quarantined_at);
  }
  // Must come last, because the reader computes the checksum over every byte before the trailer.
  append_crc32(out);
  return out;
}

std::expected<QuarantineInventory, StorageFormatError> decode_quarantine_inventory(BytesView bytes) {
  const std::uint64_t n = bytes.size();
  // The reads at fixed offsets below, and n - 4, rely on this minimum having been met.
  if (n < kMinQuarantineInventoryBytes) {
    return std::unexpected(F::InsufficientBytes{kFormat, kMinQuarantineInventoryBytes, n});
  }
  const std::uint8_t* p = bytes.data();
  if (!std::equal(p, p + 4, "VMQI")) return std::unexpected(F::InvalidMagic{kFormat});
  const std::uint32_t version = get_u32_le(p + 4);
  if (version == 0) return std::unexpected(F::PreV1Format{kFormat, 0});
  // Tested ahead of the checksum comparison below because the helper verifies the trailer itself
  // and chooses the error from it.
  if (version != 1) return std::unexpected(newer_format_or_damage(bytes, kFormat, kFormat, version, 1));
  const std::uint32_t stored = get_u32_le(p + n - 4);
  const std::uint32_t computed = crc32_of(bytes.first(n - 4));
  if (stored != computed) return std::unexpected(F::ChecksumMismatch{kFormat, stored, computed});
  DatabaseId database{};
  std::copy(p + 8, p + 24, database.begin());
  std::array<std::uint8_t, 16> branch{};
  std::copy(p + 24, p + 40, branch.begin());
  // The cursor starts after the 40-byte fixed part and stops before the trailer, so no field
  // length can reach into the checksum bytes.
  ByteCursor c(bytes.first(n - 4), 40);
  auto codec = read_inventory_string_field(c, "codec_id", 256);
  if (!codec) return std::unexpected(codec.error());
  if (codec->empty() || codec->size() > 256) return std::unexpected(F::InvalidLength{"codec_id"});
  if (codec->find('\0') != std::string::npos) return std::unexpected(F::InvalidUtf8{"codec_id"});
  if (!c.has(4)) return std::unexpected(F::InsufficientBytes{kFormat, c.end_after(4), c.size()});
  const std::uint32_t count = c.u32();
  // The smallest entry takes 26 bytes: two 4-byte lengths, at least one byte for each text, and
  // two 8-byte integers. With 52 bytes left a count of 2 passes and 3 is refused, which bounds the
  // reserve below by the real input size.
  if (count > c.remaining() / 26) return std::unexpected(F::InvalidLength{"entry_count"});
  std::vector<QuarantineInventoryEntry> entries;
  entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto object_id = read_inventory_string_field(c, "object_id", 1024);
    if (!object_id) return std::unexpected(object_id.error());
    auto source = read_inventory_string_field(c, "source_object", 1024);
    if (!source) return std::unexpected(source.error());
    auto name = ObjectName::from_text(std::move(*source));
    if (!name) return std::unexpected(F::InvalidValue{"source_object"});
    if (!c.has(16)) return std::unexpected(F::InsufficientBytes{kFormat, c.end_after(16), c.size()});
    const std::uint64_t byte_count = c.u64();
    const std::uint64_t at = c.u64();
    entries.push_back(QuarantineInventoryEntry{std::move(*object_id), std::move(*name), byte_count, at});
  }
  // Bytes left between the last entry and the trailer are refused, even though the checksum covers
  // them.
  if (c.remaining() != 0) return std::unexpected(F::TrailingData{kFormat, c.remaining()});
  // The loop checks object ids only for length and UTF-8; their name rules, uniqueness and the
  // entry order are enforced here, and an unsorted list is refused, not sorted.
  return new_quarantine_inventory(database, BranchId(branch), std::move(*codec), std::move(entries));
}

}  // namespace velmor::storage
