/*
 * Builds storage object names from ids, branches and levels, and turns listed names back into
 * those parts. Builders check caller-supplied components first, join them with "/" and then run
 * the full name rules over the joined text. The parsers split off the family word, check the
 * number and form of the remaining components, and return an error, an empty optional for another
 * family, or the parsed value. Table names are also rebuilt with their builder and compared with
 * the input, while the quarantine classifier reports a bad shape as a kind instead of an error.
 */
#include "storage/names/object_layout.h"

#include <algorithm>
#include <array>

#include "storage/base/hex_text.h"

namespace velmor::storage {
namespace {

using Components = std::vector<std::string_view>;

// A caller-supplied component: non-empty, no "/", and a valid name on its own.
std::expected<void, ObjectNameError> check_component(StaticText role, std::string_view component) {
  if (component.empty()) return std::unexpected(ObjectNameError::EmptyComponent{role});
  // This test cannot be left to the validator below, which accepts "/" between components: a
  // branch "a/b" would pass there and silently add a level to the joined name.
  if (component.find('/') != std::string_view::npos) {
    return std::unexpected(ObjectNameError::ComponentContainsSeparator{role});
  }
  // Refuses "." and "..", bytes outside the name alphabet and a component that is too long by
  // itself.
  if (auto violation = validate_object_name_text(component, true, true)) {
    return std::unexpected(ObjectNameError::InvalidComponent{role, *violation});
  }
  return {};
}

// Stops at the first bad component and reports it under `role`. An empty span gives an empty text
// and no error, so the callers' later validation has to refuse it.
std::expected<std::string, ObjectNameError> join_checked(StaticText role, std::span<const std::string_view> components) {
  std::string text;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (auto checked = check_component(role, components[i]); !checked) return std::unexpected(checked.error());
    if (i > 0) text += '/';
    text += components[i];
  }
  return text;
}

// Pads with zeros to four digits: 7 becomes "l0007". The min keeps the unsigned subtraction from
// wrapping when there are more than four digits; such a level would come out unpadded, so callers
// check the range first.
std::string level_component(std::uint32_t level) {
  std::string digits = std::to_string(level);
  return "l" + std::string(4 - std::min<std::size_t>(4, digits.size()), '0') + digits;
}

// Meant for literals only, because a text that breaks the rules panics here instead of returning
// an error.
ObjectName fixed_name(std::string_view text) { return ObjectName::from_trusted(std::string(text)); }

// The views need to live only until this returns, since join_checked copies their bytes into a new
// string.
std::expected<ObjectName, ObjectNameError> join_name(std::initializer_list<std::string_view> components) {
  return object_name_from_components(std::span<const std::string_view>(components.begin(), components.size()));
}

}  // namespace

// The joined text is validated again because valid parts can still make an invalid whole: two
// components of 600 bytes pass one by one but join to 1201 bytes and fail as TooLong. An empty
// span fails here as Empty.
std::expected<ObjectName, ObjectNameError> object_name_from_components(std::span<const std::string_view> components) {
  auto text = join_checked("object-name", components);
  if (!text) return std::unexpected(text.error());
  auto name = ObjectName::from_text(std::move(*text));
  if (!name) return std::unexpected(ObjectNameError::InvalidObjectName{name.error()});
  return *std::move(name);
}

// The final "/" ends the last component, so a prefix for branch "a" does not also match names of
// branch "ab". It counts towards the length limit: a component of 1024 bytes passes its own check
// but fails here at 1025. An empty span becomes "/" and is refused as absolute.
std::expected<ObjectPrefix, ObjectNameError> object_prefix_from_components(
    std::span<const std::string_view> components) {
  auto text = join_checked("object-prefix", components);
  if (!text) return std::unexpected(text.error());
  *text += '/';
  auto prefix = ObjectPrefix::from_text(std::move(*text));
  if (!prefix) return std::unexpected(ObjectNameError::InvalidObjectName{prefix.error()});
  return *std::move(prefix);
}

// The returned views point into `name`, so its text must outlive them. The pieces are not
// validated; callers have to check each one.
std::expected<std::optional<std::vector<std::string_view>>, ObjectNameError> split_object_family_name(
    std::string_view name, ObjectFamily family) {
  const std::size_t slash = name.find('/');
  if (name.substr(0, slash) != family_word(family)) return std::optional<std::vector<std::string_view>>{};
  std::vector<std::string_view> rest;
  // "wal" without a slash leaves `rest` empty and becomes an error below, whereas "wal/" gives one
  // empty piece and "tables/a//b" gives "a", "" and "b".
  if (slash != std::string_view::npos) {
    std::size_t start = slash + 1;
    while (true) {
      const std::size_t next = name.find('/', start);
      rest.push_back(name.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
      if (next == std::string_view::npos) break;
      start = next + 1;
    }
  }
  if (rest.empty()) {
    return std::unexpected(ObjectNameError::InvalidObjectShape{family, "missing object role components"});
  }
  return std::optional{std::move(rest)};
}

std::expected<std::uint64_t, ObjectNameError> parse_hex_u64_component(ObjectFamily family, StaticText role,
                                                                      std::string_view component) {
  // The fixed length rules out shortened spellings of an id and also means the shifts below cannot
  // overflow 64 bits.
  if (component.size() != 16) return std::unexpected(ObjectNameError::InvalidObjectShape{family, role});
  std::uint64_t value = 0;
  for (char c : component) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    // Upper-case digits end up here too, because accepting them would give one id two spellings.
    if (digit < 0) return std::unexpected(ObjectNameError::InvalidObjectShape{family, role});
    // Each digit moves the value up by four bits: a component ending in "1f", with zeros before
    // it, gives 1 and then 1 * 16 + 15 = 31.
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

ObjectName database_manifest_object_name() { return fixed_name("manifest/current"); }
ObjectName branch_catalog_object_name() { return fixed_name("manifest/branch-catalog"); }
ObjectName pending_releases_object_name() { return fixed_name("manifest/pending-releases"); }
ObjectName wal_watermark_object_name() { return fixed_name("meta/wal-watermark"); }
ObjectName writer_lock_object_name() { return fixed_name("locks/writer"); }

// With ids of equal width, the byte order of the names is also the numeric order: 9 ends in "09"
// and sorts before 16, which ends in "10".
std::expected<ObjectName, ObjectNameError> wal_segment_object_name(std::uint64_t segment_id) {
  const std::string id = hex_fixed(segment_id, 16);
  return join_name({"wal", id});
}

// These names belong to the Meta family, so parse_wal_segment_object_name returns none for them.
std::expected<ObjectName, ObjectNameError> meta_wal_segment_object_name(std::uint64_t segment_id) {
  const std::string id = hex_fixed(segment_id, 16);
  return join_name({"meta", "wal", id});
}

// The branch is checked before the join so that an error carries the role "branch"; join_name
// would report it as "object-name".
std::expected<ObjectName, ObjectNameError> table_manifest_object_name(std::string_view branch) {
  if (auto checked = check_component("branch", branch); !checked) return std::unexpected(checked.error());
  return join_name({"tables", branch, "manifest"});
}

std::expected<ObjectName, ObjectNameError> table_data_object_name(std::string_view branch, std::uint32_t level,
                                                                  std::string_view table) {
  if (auto checked = check_component("branch", branch); !checked) return std::unexpected(checked.error());
  if (auto checked = check_component("table", table); !checked) return std::unexpected(checked.error());
  // Must come before level_component: 10000 would give the five-digit "l10000", which
  // parse_table_object_name refuses.
  if (level > kMaxTableLevel) return std::unexpected(ObjectNameError::LevelOutOfRange{level, kMaxTableLevel});
  const std::string level_text = level_component(level);
  return join_name({"tables", branch, level_text, table});
}

std::expected<ObjectName, ObjectNameError> snapshot_object_name(std::uint64_t snapshot_id) {
  const std::string id = hex_fixed(snapshot_id, 16);
  return join_name({"snapshots", id});
}

// The sealing id comes first, so in name order the segments of one sealing snapshot stay together,
// by ascending ordinal.
std::expected<ObjectName, ObjectNameError> timeline_segment_object_name(std::uint64_t sealing_snapshot_id,
                                                                        std::uint64_t ordinal) {
  const std::string sealing = hex_fixed(sealing_snapshot_id, 16);
  const std::string ord = hex_fixed(ordinal, 16);
  return join_name({"timeline", sealing, ord});
}

std::expected<ObjectName, ObjectNameError> quarantine_inventory_object_name(std::string_view branch) {
  if (auto checked = check_component("branch", branch); !checked) return std::unexpected(checked.error());
  return join_name({"quarantine", branch, "manifest"});
}

std::expected<ObjectName, ObjectNameError> quarantine_object_name(std::string_view branch, std::string_view object_id) {
  if (auto checked = check_component("branch", branch); !checked) return std::unexpected(checked.error());
  if (auto checked = check_component("quarantine object", object_id); !checked) return std::unexpected(checked.error());
  // This id would give exactly the name that quarantine_inventory_object_name builds for the
  // branch, so an object could take the place of the inventory.
  if (object_id == "manifest") {
    return std::unexpected(ObjectNameError::InvalidObjectShape{ObjectFamily::Quarantine,
                                                               "quarantine object id is reserved for inventory manifest"});
  }
  return join_name({"quarantine", branch, object_id});
}

// The prefix also covers the branch's inventory manifest, so a listing under it can hold more than
// quarantined objects.
std::expected<ObjectPrefix, ObjectNameError> quarantine_object_prefix(std::string_view branch) {
  if (auto checked = check_component("branch", branch); !checked) return std::unexpected(checked.error());
  const std::array<std::string_view, 2> components = {"quarantine", branch};
  return object_prefix_from_components(components);
}

std::expected<ObjectPrefix, ObjectNameError> family_prefix(ObjectFamily family) {
  const std::array<std::string_view, 1> components = {family_word(family)};
  return object_prefix_from_components(components);
}

// No rebuild and compare is needed as for table names: one component of 16 lower-case digits
// leaves a single spelling for each id.
std::expected<std::optional<std::uint64_t>, ObjectNameError> parse_wal_segment_object_name(std::string_view name) {
  auto split = split_object_family_name(name, ObjectFamily::Wal);
  if (!split) return std::unexpected(split.error());
  if (!*split) return std::optional<std::uint64_t>{};
  const auto& rest = **split;
  // "wal/" passes this count with one empty component and is then refused by the length check of
  // the id parser.
  if (rest.size() != 1) {
    return std::unexpected(
        ObjectNameError::InvalidObjectShape{ObjectFamily::Wal, "WAL segment objects must have one segment id component"});
  }
  auto id = parse_hex_u64_component(ObjectFamily::Wal, "segment id", rest[0]);
  if (!id) return std::unexpected(id.error());
  return std::optional{*id};
}

std::expected<std::optional<std::uint64_t>, ObjectNameError> parse_snapshot_object_name(std::string_view name) {
  auto split = split_object_family_name(name, ObjectFamily::Snapshots);
  if (!split) return std::unexpected(split.error());
  if (!*split) return std::optional<std::uint64_t>{};
  const auto& rest = **split;
  if (rest.size() != 1) {
    return std::unexpected(ObjectNameError::InvalidObjectShape{
        ObjectFamily::Snapshots, "snapshot objects must have one snapshot id component"});
  }
  auto id = parse_hex_u64_component(ObjectFamily::Snapshots, "snapshot id", rest[0]);
  if (!id) return std::unexpected(id.error());
  return std::optional{*id};
}

// Both ids must parse; when both are bad, the error names the sealing snapshot id because it is
// read first.
std::expected<std::optional<TimelineSegmentName>, ObjectNameError> parse_timeline_segment_object_name(
    std::string_view name) {
  auto split = split_object_family_name(name, ObjectFamily::Timeline);
  if (!split) return std::unexpected(split.error());
  if (!*split) return std::optional<TimelineSegmentName>{};
  const auto& rest = **split;
  if (rest.size() != 2) {
    return std::unexpected(ObjectNameError::InvalidObjectShape{
        ObjectFamily::Timeline, "timeline segment objects must have a sealing snapshot id and an ordinal"});
  }
  auto sealing = parse_hex_u64_component(ObjectFamily::Timeline, "sealing snapshot id", rest[0]);
  if (!sealing) return std::unexpected(sealing.error());
  auto ordinal = parse_hex_u64_component(ObjectFamily::Timeline, "ordinal", rest[1]);
  if (!ordinal) return std::unexpected(ordinal.error());
  return std::optional{TimelineSegmentName{*sealing, *ordinal}};
}

// The split does not validate the branch or table text, so both accepted shapes go through the
// matching builder, which applies the component checks. The comparison with `name` then ensures
// that the returned parts build the same name again.
std::expected<std::optional<TableObjectRef>, ObjectNameError> parse_table_object_name(std::string_view name) {
  auto split = split_object_family_name(name, ObjectFamily::Tables);
  if (!split) return std::unexpected(split.error());
  if (!*split) return std::optional<TableObjectRef>{};
  const auto& rest = **split;
  const auto shape = [](StaticText reason) {
    return std::unexpected(ObjectNameError::InvalidObjectShape{ObjectFamily::Tables, reason});
  };
  if (rest.size() == 2 && rest[1] == "manifest") {
    // For "tables/../manifest" the builder refuses ".." as an invalid "branch" component, and that
    // error is passed on.
    auto rebuilt = table_manifest_object_name(rest[0]);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    if (rebuilt->view() != name) return shape("branch table manifest is not canonical");
    return std::optional{TableObjectRef{TableObjectRef::Kind::BranchManifest, std::string(rest[0]), 0, {}}};
  }
  if (rest.size() == 3) {
    const std::string_view level_text = rest[1];
    // The size test comes first, so level_text[0] is not read from an empty component such as the
    // one in "tables/a//t".
    const bool level_ok = level_text.size() == 5 && level_text[0] == 'l' &&
                          std::all_of(level_text.begin() + 1, level_text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!level_ok) return shape("table level must use l0000 encoding");
    std::uint32_t level = 0;
    // "l0012" runs through 0, 0, 1 and 12. Four decimal digits reach 9999 at most, so the value
    // neither overflows nor exceeds kMaxTableLevel.
    for (char c : level_text.substr(1)) level = level * 10 + static_cast<std::uint32_t>(c - '0');
    auto rebuilt = table_data_object_name(rest[0], level, rest[2]);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    if (rebuilt->view() != name) return shape("table data object is not canonical");
    // Branch and table are copied into strings, so the result does not depend on the lifetime of
    // `name`.
    return std::optional{
        TableObjectRef{TableObjectRef::Kind::TableData, std::string(rest[0]), level, std::string(rest[2])}};
  }
  return shape("table objects must be a branch manifest or table data object");
}

// Classifies by component count and the word "manifest" alone, so odd names can still be reported.
// "quarantine/a/" is therefore an Object with an empty object id, not Malformed.
std::optional<QuarantineObjectRef> classify_quarantine_object_name(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t next = name.find('/', start);
    parts.push_back(name.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  // parts[0] exists even for an empty name, because the loop pushes a piece before it can stop.
  if (parts[0] != "quarantine") return std::nullopt;
  QuarantineObjectRef ref;
  if (parts.size() < 3) {
    ref.kind = QuarantineObjectRef::Kind::Malformed;
    // Keeps the branch of "quarantine/a" for the caller; a bare "quarantine" leaves it unset.
    if (parts.size() == 2) ref.branch = parts[1];
    return ref;
  }
  ref.branch = parts[1];
  ref.object = parts[2];
  // Branch and object are already filled in here, so a name that is too long still shows its first
  // two parts.
  if (parts.size() > 3) {
    ref.kind = QuarantineObjectRef::Kind::Malformed;
    ref.extra = true;
    return ref;
  }
  if (parts[2] == "manifest") {
    ref.kind = QuarantineObjectRef::Kind::InventoryManifest;
    // The inventory is identified by its kind, so `object` is set only for Object and for names
    // with extra components.
    ref.object.reset();
    return ref;
  }
  ref.kind = QuarantineObjectRef::Kind::Object;
  return ref;
}

}  // namespace velmor::storage
