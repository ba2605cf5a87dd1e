#pragma once
// The snapshot container "SNAP": a 64-byte header, the codec id, typed
// sections (u8 kind, u64 length, payload) and a CRC-32 trailer. The container
// knows nothing of what a section holds. Also the two small payloads that
// belong with it: the flushed-branches section and the table-row-split
// extension of a table manifest.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/branch_id.h"
#include "storage/errors/storage_format_error.h"
#include "storage/format/table_manifest.h"
#include "storage/ids/database_id.h"

namespace velmor::storage {

inline constexpr std::size_t kMinSnapshotContainerBytes = 69;
inline constexpr std::size_t kMaxSnapshotSections = 4096;
inline constexpr std::uint64_t kMaxSnapshotPayload = 67'108'864;

enum class SnapshotSectionKind : std::uint8_t {
  Rows = 1,
  Timeline16 = 2,
  Timeline24 = 3,
  FlushedBranches = 4,
  TimelineSegments = 5,
};

struct SnapshotSection {
  std::uint8_t kind = 0;  // 1..=255
  Bytes payload;
  bool operator==(const SnapshotSection&) const = default;
};

// A section whose payload stays where the encoded container holds it.
struct SnapshotSectionView {
  std::uint8_t kind = 0;
  BytesView payload;
};

template <class Section>
struct BasicSnapshotContainer {
  std::uint64_t snapshot_id = 0;  // nonzero
  std::uint64_t snapshot_watermark = 0;
  std::uint64_t snapshot_header_value = 0;
  DatabaseId database_id{};
  std::string codec_id;  // 1..=255 bytes, no NUL
  std::vector<Section> sections;
  bool operator==(const BasicSnapshotContainer&) const = default;
};
using SnapshotContainer = BasicSnapshotContainer<SnapshotSection>;
// A decoded container whose sections stay in the encoded bytes: a caller
// that only checks a snapshot, or reads one small section of it, does not
// copy the row payloads beside the bytes. The bytes must outlive it.
using SnapshotContainerView = BasicSnapshotContainer<SnapshotSectionView>;

std::expected<Bytes, StorageFormatError> encode_snapshot_container(const SnapshotContainer& container);
std::expected<SnapshotContainer, StorageFormatError> decode_snapshot_container(BytesView bytes);
// The same checks and errors as decode_snapshot_container.
std::expected<SnapshotContainerView, StorageFormatError> decode_snapshot_container_view(BytesView bytes);

// Ids strictly ascending; u32 count then the ids.
std::expected<SnapshotSection, StorageFormatError> encode_flushed_branches_section(
    const std::vector<BranchId>& branch_ids);

struct TableRowSplit {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool operator==(const TableRowSplit&) const = default;
};
std::expected<TableManifestExtension, StorageFormatError> encode_table_row_split_extension(
    const std::vector<TableRowSplit>& records);
std::expected<std::optional<std::vector<TableRowSplit>>, StorageFormatError> read_table_row_split_extension(
    const std::vector<TableManifestExtension>& extensions);

}  // namespace velmor::storage
