#pragma once
// The table manifest "VMTM": the durable, self-checking list of the table
// objects of one branch's levels and inherited layers, with named extensions.
// Little-endian; texts and byte strings are a u32 length and the bytes; an
// optional u64 is a flag byte and a u64 (0 when absent); the last four bytes
// are the CRC-32 of everything before them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/branch_id.h"
#include "storage/errors/storage_format_error.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

inline constexpr std::size_t kEmptyTableManifestBytes = 57;
// The largest manifest the format allows: the empty manifest, 256 level
// headers of its own, 4096 inherited layers each with 256 level headers,
// 65,536 table records of at most 17,770 bytes (a 256-byte identity, a
// 1024-byte object name, four 4096-byte key bounds, the facts and the
// provenance) and 64 extensions of at most 1 MiB.
inline constexpr std::uint64_t kLargestTableManifestRecordBytes =
    (4 + 256) + (4 + 1024) + 57 + 4ull * (4 + 4096) + 25;
inline constexpr std::uint64_t kLargestTableManifestBytes =
    57 + 256ull * 5 + 4096ull * (42 + 256ull * 5) + 65'536ull * kLargestTableManifestRecordBytes +
    64ull * (4 + 64 + 1 + 4 + 1'048'576);

// Which write produced a table, stored as one byte. No producer here writes
// 2 or 4, but a manifest carrying them reads and writes back unchanged; a
// byte above 4 is refused when read.
enum class TableProvenanceKind : std::uint8_t {
  Flush = 0,
  Compaction = 1,
  Reserved2 = 2,
  Materialization = 3,  // rows of an inherited layer; names its source and fork version
  Reserved4 = 4,
};

struct TableProvenance {
  TableProvenanceKind kind = TableProvenanceKind::Flush;
  BranchId source_branch_id;
  std::uint64_t materialization_fork_version = 0;
  bool operator==(const TableProvenance&) const = default;
};

struct TableManifestEntry {
  std::string table_identity;
  std::string table_object;
  std::uint32_t table_order = 0;
  std::uint64_t byte_count = 0;
  std::uint64_t row_count = 0;
  std::uint32_t data_block_count = 0;
  std::uint64_t commit_first = 0;
  std::uint64_t commit_last = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> timestamp_range;
  Bytes physical_first;
  Bytes physical_last;
  Bytes internal_first;
  Bytes internal_last;
  TableProvenance provenance;
  bool operator==(const TableManifestEntry&) const = default;
};

struct TableManifestLevel {
  std::uint8_t level = 0;
  std::vector<TableManifestEntry> tables;
  bool operator==(const TableManifestLevel&) const = default;
};

// The state of an inherited layer, stored as one byte; a byte above 3 is
// refused when read. Active and Materializing layers are read.
enum class InheritedLayerStatus : std::uint8_t { Active = 0, Materializing = 1, Inactive = 2, Unavailable = 3 };

struct TableManifestInheritedLayer {
  std::uint32_t order = 0;
  BranchId source_branch_id;
  std::optional<std::uint64_t> source_branch_generation;
  std::uint64_t inherited_fork_version = 0;
  InheritedLayerStatus inherited_layer_status = InheritedLayerStatus::Active;
  std::vector<TableManifestLevel> levels;
  bool operator==(const TableManifestInheritedLayer&) const = default;
};

struct TableManifestExtension {
  std::string extension_kind;
  bool extension_flag = false;
  Bytes extension_payload;
  bool operator==(const TableManifestExtension&) const = default;
};

struct TableManifest {
  BranchId branch_id;
  std::optional<std::uint64_t> branch_generation;
  std::uint64_t manifest_sequence = 0;
  std::vector<TableManifestLevel> levels;
  std::vector<TableManifestInheritedLayer> inherited_layers;
  std::vector<TableManifestExtension> extensions;
  bool operator==(const TableManifest&) const = default;
};

// `relaxed` skips "level_order", "physical_range_order" and "extension_order".
std::expected<TableManifest, StorageFormatError> new_table_manifest_checked(
    const BranchId& branch_id, std::optional<std::uint64_t> branch_generation, std::uint64_t manifest_sequence,
    std::vector<TableManifestLevel> levels, std::vector<TableManifestInheritedLayer> inherited_layers,
    std::vector<TableManifestExtension> extensions, bool relaxed);
std::expected<Bytes, StorageFormatError> encode_table_manifest(const TableManifest& manifest);
std::expected<TableManifest, StorageFormatError> decode_table_manifest(BytesView bytes);

struct TableKeyBounds {
  Bytes physical_first;
  Bytes physical_last;
  Bytes internal_first;
  Bytes internal_last;
};
std::expected<TableKeyBounds, StorageFormatError> new_table_key_bounds(Bytes physical_first, Bytes physical_last,
                                                                       Bytes internal_first, Bytes internal_last);
std::expected<TableManifestExtension, StorageFormatError> new_table_manifest_extension(std::string kind,
                                                                                       bool extension_flag,
                                                                                       Bytes payload);
// "storage.retained_history": u64 floor, u8 presence, u64 timestamp, 7 zeros.
std::expected<TableManifestExtension, StorageFormatError> retained_history_extension(
    std::uint64_t floor, std::optional<std::uint64_t> timestamp);
struct RetainedHistory {
  std::uint64_t floor = 0;
  std::optional<std::uint64_t> timestamp;
};
std::expected<RetainedHistory, StorageFormatError> read_retained_history_payload(BytesView payload);

}  // namespace velmor::storage
