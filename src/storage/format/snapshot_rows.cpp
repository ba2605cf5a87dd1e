/*
 * Encodes and decodes the rows payload of a snapshot, and decodes the timeline payload. Rows are
 * framed here with a length prefix, while their inner bytes are left to the storage row codec.
 * Both decoders walk a running offset, test the remaining bytes before a read, and must end
 * exactly at the payload's end. An error discards everything decoded so far.
 */
#include "storage/format/snapshot_rows.h"

#include <cstring>

#include "storage/base/byte_io.h"
#include "storage/base/outside_heap.h"
#include "storage/format/storage_row_codec.h"
#include "storage/keys/physical_key.h"

namespace velmor::storage {
namespace {

using Err = StorageFormatError;
constexpr std::uint8_t kRowsMagic[4] = {'V', 'M', 'R', 'R'};

}  // namespace

// The length prefix, the fixed row fields, the encoded key and the value. A 20-byte encoded key
// with a 100-byte value gives 4 + 38 + 20 + 100 = 162. It has to agree with what
// append_storage_row writes, or the reservation made from it is no longer exact.
std::uint64_t snapshot_row_payload_bytes(const StorageRow& row) {
  return 4 + kStorageRowFixedBytes + encoded_physical_key_size(row.key) + row.value.size();
}

std::expected<EncodedSnapshotRows, StorageFormatError> encode_snapshot_rows(const std::vector<StorageRow>& rows) {
  if (rows.size() > 0xFFFFFFFFull) return std::unexpected(Err::InvalidLength{"snapshot_row_count"});
  EncodedSnapshotRows out;
  // Sized exactly up front: a payload grown by doubling would hold up to
  // twice its size, and a copy of it beside, while a checkpoint encodes.
  // Outside the heaps: the payload is as large as the rows not yet in table
  // objects, and goes once the snapshot is written.
  std::uint64_t size = kSnapshotRowsHeaderBytes;
  for (const StorageRow& row : rows) size += snapshot_row_payload_bytes(row);
  reserve_outside_heap(out.payload, size);
  put_bytes(out.payload, BytesView(kRowsMagic, 4));
  put_u32_le(out.payload, 1);
  put_u32_le(out.payload, static_cast<std::uint32_t>(rows.size()));
  for (const StorageRow& row : rows) {
    // Kept as an offset, not a pointer, because appending may move the buffer. The zero written
    // next holds the place of the length, which is known only after the row is encoded.
    const std::size_t at = out.payload.size();
    put_u32_le(out.payload, 0);
    if (auto ok = append_storage_row(row, out.payload); !ok) return std::unexpected(ok.error());
    // The prefix does not count itself: a row starting at 12 and ending at 174 has length 174 - 12
    // - 4 = 158.
    const std::size_t length = out.payload.size() - at - 4;
    // The row codec limits key and value to 32 bits separately, so their sum can still be too
    // large for the prefix.
    if (length > 0xFFFFFFFFull) return std::unexpected(Err::InvalidLength{"snapshot_row_len"});
    patch_u32_le(out.payload, at, static_cast<std::uint32_t>(length));
  }
  return out;
}

std::expected<std::vector<StorageRow>, StorageFormatError> decode_snapshot_rows(BytesView payload) {
  const std::uint64_t n = payload.size();
  if (n < 12) return std::unexpected(Err::InsufficientBytes{"snapshot_rows", 12, n});
  if (std::memcmp(payload.data(), kRowsMagic, 4) != 0) return std::unexpected(Err::InvalidMagic{"snapshot_rows"});
  const std::uint32_t version = get_u32_le(payload.data() + 4);
  if (version == 0) return std::unexpected(Err::PreV1Format{"snapshot_rows", 0});
  if (version != 1) return std::unexpected(Err::FutureFormat{"snapshot_rows", version, 1});
  // A row needs at least its 4-byte length, so a 32-byte payload can claim no more than (32 - 12)
  // / 4 = 5 rows.
  const std::uint64_t count = get_u32_le(payload.data() + 8);
  // Bounds the count by the bytes present before anything is allocated.
  if ((n - 12) / 4 < count) return std::unexpected(Err::InsufficientBytes{"snapshot_rows", 12 + 4 * count, n});
  std::vector<StorageRow> rows;
  rows.reserve(count);
  std::uint64_t offset = 12;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (n < offset + 4) return std::unexpected(Err::InsufficientBytes{"snapshot_rows", offset + 4, n});
    const std::uint64_t len = get_u32_le(payload.data() + offset);
    if (n < offset + 4 + len) return std::unexpected(Err::InsufficientBytes{"snapshot_rows", offset + 4 + len, n});
    // The row gets exactly `len` bytes, and decode_storage_row refuses one that ends earlier or
    // later, so a wrong prefix cannot shift the rows after it unnoticed.
    auto row = decode_storage_row(payload.subspan(offset + 4, len));
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
    offset += 4 + len;
  }
  if (offset != n) return std::unexpected(Err::TrailingData{"snapshot_rows", n - offset});
  return rows;
}

std::expected<std::vector<SnapshotTimelineGroup>, StorageFormatError> decode_snapshot_timeline_section(
    BytesView payload, std::uint8_t kind) {
  // The kind selects the entry layout and is not stored in the payload, so the caller has to pass
  // the section's own kind.
  if (kind != 2 && kind != 3) return std::unexpected(Err::InvalidValue{"snapshot_timeline_section_kind"});
  const std::uint64_t n = payload.size();
  if (n < 4) return std::unexpected(Err::InsufficientBytes{"snapshot_timeline_section", 4, n});
  const std::uint64_t entry_size = kind == 3 ? 24 : 16;
  const std::uint64_t groups = get_u32_le(payload.data());
  std::vector<SnapshotTimelineGroup> out;
  std::uint64_t offset = 4;
  std::uint64_t total = 0;
  // `groups` comes unchecked from the input, so nothing is reserved from it; a count that is too
  // high fails at the first group whose 20-byte head is missing.
  for (std::uint64_t g = 0; g < groups; ++g) {
    if (n < offset + 20) return std::unexpected(Err::InsufficientBytes{"snapshot_timeline_section", offset + 20, n});
    BranchId::Bytes branch{};
    std::memcpy(branch.data(), payload.data() + offset, 16);
    const std::uint64_t count = get_u32_le(payload.data() + offset + 16);
    total += count;
    // Counts entries over all groups. Testing it before the multiplication bounds entry_size *
    // count by 24 * 2^28, well inside 64 bits.
    if (total > kMaxSnapshotTimelineEntries) return std::unexpected(Err::InvalidLength{"timeline_entry_count"});
    // For kind 3, a group at offset 4 with 2 entries ends at 4 + 20 + 24 * 2 = 72. The entries are
    // reserved only once these bytes are known to be there.
    const std::uint64_t needed = offset + 20 + entry_size * count;
    if (n < needed) return std::unexpected(Err::InsufficientBytes{"snapshot_timeline_section", needed, n});
    SnapshotTimelineGroup group{BranchId(branch), {}};
    group.entries.reserve(count);
    const std::uint8_t* p = payload.data() + offset + 20;
    for (std::uint64_t i = 0; i < count; ++i, p += entry_size) {
      SnapshotTimelineEntry entry{get_u64_le(p), get_u64_le(p + 8), std::nullopt};
      if (kind == 3) {
        const std::uint64_t committed_at = get_u64_le(p + 16);
        if (committed_at != 0) entry.committed_at = committed_at;
      }
      group.entries.push_back(entry);
    }
    for (std::size_t i = 1; i < group.entries.size(); ++i) {
      // Versions must rise strictly, so a repeated version is refused as well.
      if (group.entries[i].commit_version <= group.entries[i - 1].commit_version) {
        return std::unexpected(Err::InvalidValue{"timeline_entry_order"});
      }
    }
    for (const auto& entry : group.entries) {
      // After the order test only the first entry can be 0. Versions 0, 5 fail here, while 0, 0
      // have already failed as an order error.
      if (entry.commit_version == 0) return std::unexpected(Err::InvalidValue{"timeline_commit_version"});
    }
    out.push_back(std::move(group));
    offset = needed;
  }
  if (offset != n) return std::unexpected(Err::InvalidLength{"timeline_section_trailing_bytes"});
  return out;
}

}  // namespace velmor::storage
