#pragma once
// The names of every storage object family: builders validate each component
// before joining, parsers refuse every spelling a builder would not produce,
// so a listed name maps to exactly one object.
//
//   manifest/current, manifest/branch-catalog, manifest/pending-releases
//   wal/<segment id>                      meta/wal/<segment id>, meta/wal-watermark
//   tables/<branch>/manifest              tables/<branch>/l<NNNN>/<table>
//   snapshots/<snapshot id>               timeline/<sealing snapshot id>/<ordinal>
//   quarantine/<branch>/manifest          quarantine/<branch>/<object id>
//   locks/writer
//
// Ids are exactly 16 lower-case hexadecimal digits; table levels are "l" and
// four decimal digits (0 to 9999).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/names/object_family.h"
#include "storage/names/object_name.h"
#include "storage/names/object_name_error.h"

namespace velmor::storage {

inline constexpr std::uint32_t kMaxTableLevel = 9999;

// Joins checked components with "/" (role "object-name").
std::expected<ObjectName, ObjectNameError> object_name_from_components(std::span<const std::string_view> components);
// The same for a prefix, which ends with "/" (role "object-prefix").
std::expected<ObjectPrefix, ObjectNameError> object_prefix_from_components(
    std::span<const std::string_view> components);

// None when the first component is not the family's word; otherwise the
// remaining components (empty pieces included), or "missing object role
// components" when there are none.
std::expected<std::optional<std::vector<std::string_view>>, ObjectNameError> split_object_family_name(
    std::string_view name, ObjectFamily family);

// Exactly 16 lower-case hexadecimal digits; else InvalidObjectShape naming the role.
std::expected<std::uint64_t, ObjectNameError> parse_hex_u64_component(ObjectFamily family, StaticText role,
                                                                      std::string_view component);

// The fixed names.
ObjectName database_manifest_object_name();
ObjectName branch_catalog_object_name();
ObjectName pending_releases_object_name();
ObjectName wal_watermark_object_name();
ObjectName writer_lock_object_name();

std::expected<ObjectName, ObjectNameError> wal_segment_object_name(std::uint64_t segment_id);
std::expected<ObjectName, ObjectNameError> meta_wal_segment_object_name(std::uint64_t segment_id);
std::expected<ObjectName, ObjectNameError> table_manifest_object_name(std::string_view branch);
std::expected<ObjectName, ObjectNameError> table_data_object_name(std::string_view branch, std::uint32_t level,
                                                                  std::string_view table);
std::expected<ObjectName, ObjectNameError> snapshot_object_name(std::uint64_t snapshot_id);
std::expected<ObjectName, ObjectNameError> timeline_segment_object_name(std::uint64_t sealing_snapshot_id,
                                                                        std::uint64_t ordinal);
std::expected<ObjectName, ObjectNameError> quarantine_inventory_object_name(std::string_view branch);
std::expected<ObjectName, ObjectNameError> quarantine_object_name(std::string_view branch, std::string_view object_id);
std::expected<ObjectPrefix, ObjectNameError> quarantine_object_prefix(std::string_view branch);
std::expected<ObjectPrefix, ObjectNameError> family_prefix(ObjectFamily family);

// Parsers: none means "not of this family" and is no error.
std::expected<std::optional<std::uint64_t>, ObjectNameError> parse_wal_segment_object_name(std::string_view name);
std::expected<std::optional<std::uint64_t>, ObjectNameError> parse_snapshot_object_name(std::string_view name);

struct TimelineSegmentName {
  std::uint64_t sealing_snapshot_id = 0;
  std::uint64_t ordinal = 0;
  bool operator==(const TimelineSegmentName&) const = default;
};
std::expected<std::optional<TimelineSegmentName>, ObjectNameError> parse_timeline_segment_object_name(
    std::string_view name);

// A parsed "tables/" name: a branch's table manifest or one table data object.
struct TableObjectRef {
  enum class Kind : std::uint8_t { BranchManifest, TableData };
  Kind kind = Kind::BranchManifest;
  std::string branch;
  std::uint32_t level = 0;  // TableData
  std::string table;        // TableData
  bool operator==(const TableObjectRef&) const = default;
};
std::expected<std::optional<TableObjectRef>, ObjectNameError> parse_table_object_name(std::string_view name);

// A classified "quarantine/" name; components are borrowed and not validated.
struct QuarantineObjectRef {
  enum class Kind : std::uint8_t { InventoryManifest, Object, Malformed };
  Kind kind = Kind::Malformed;
  std::optional<std::string_view> branch;
  std::optional<std::string_view> object;
  bool extra = false;  // Malformed: a fourth component follows
  bool operator==(const QuarantineObjectRef&) const = default;
};
std::optional<QuarantineObjectRef> classify_quarantine_object_name(std::string_view name);

}  // namespace velmor::storage
