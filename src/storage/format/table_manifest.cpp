/*
 * Turns a table manifest into its byte form and back, and holds the rules that make one valid.
 * Decoding tests the magic, version and checksum, reads the fields in order through a
 * ManifestReader, and hands the result to new_table_manifest_checked; encoding runs the same
 * check_structure before it writes a byte. The format carries no field tags, so the order of
 * writes in the encoder must match the order of reads in the decoder exactly. Counts and lengths
 * taken from the input are bounded before memory is reserved for them.
 */
#include "storage/format/table_manifest.h"

#include <set>
#include <string_view>
#include <unordered_set>

#include "storage/format/newer_format.h"
#include "core/text/utf8.h"
#include "storage/names/object_layout.h"
#include "storage/base/byte_io.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {
namespace {

using F = StorageFormatError;

// Limits of the format, shared by the structure check, the encoder and the decoder. Changing one
// changes which manifests are accepted and the largest possible size, and the assertions below
// then stop the build until the size constants agree.
constexpr std::size_t kMaxLevels = 256;
constexpr std::size_t kMaxLayers = 4096;
constexpr std::size_t kMaxExtensions = 64;
constexpr std::size_t kMaxTablesPerLevel = 16384;
constexpr std::size_t kMaxTotalTables = 65536;
constexpr std::size_t kMaxExtensionPayload = 1'048'576;
constexpr std::size_t kMaxKeyBound = 4096;
// The largest record: identity and object name with their 4-byte lengths, 57 bytes of fixed
// fields, four key bounds with lengths, and 25 bytes of provenance (1 kind, 16 branch, 8 fork
// version).
static_assert(kLargestTableManifestRecordBytes == (4 + 256) + (4 + 1024) + 57 + 4 * (4 + kMaxKeyBound) + 25);
// A level costs 5 bytes (number and table count). A layer costs 42 before its levels: order 4,
// branch 16, optional generation 9, fork version 8, status 1, level count 4.
static_assert(kLargestTableManifestBytes == kEmptyTableManifestBytes + kMaxLevels * 5 +
                                               kMaxLayers * (42 + kMaxLevels * 5) +
                                               kMaxTotalTables * kLargestTableManifestRecordBytes +
                                               kMaxExtensions * (4 + 64 + 1 + 4 + kMaxExtensionPayload));
// A record with its variable parts empty: 4 + 4 for the two names, 57 fixed, 4 * 4 for the key
// bounds and 1 for the provenance kind. Real records are longer, so it serves as a lower bound
// that read_levels multiplies by the claimed count.
constexpr std::size_t kMinTableRecord = 82;

bool valid_identity(const std::string& id) {
  return !id.empty() && id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

// Accepts 1 to 64 characters from a-z, 0-9, dot, underscore and hyphen. Used when an extension is
// made and again in check_structure, because the struct can also be filled in directly.
std::expected<void, StorageFormatError> check_extension_kind(const std::string& kind) {
  if (kind.empty() || kind.size() > 64) return std::unexpected(F::InvalidLength{"extension_kind"});
  for (char ch : kind) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
    if (!ok) return std::unexpected(F::InvalidValue{"extension_kind"});
  }
  for (const char* word : {"graph", "vector", "json", "velmorhub", "merge", "cherry", "revert"}) {
    // The match is on any part of the name, so "x.merged" is refused for containing "merge".
    if (kind.find(word) != std::string::npos) return std::unexpected(F::InvalidValue{"extension_kind"});
  }
  return {};
}

// Checks one list of levels, either the branch's own or those of one inherited layer. `relaxed`
// drops the demands on ascending level numbers and first keys; the limits, unique level numbers,
// table_order and the overlap test stay in force.
std::expected<void, StorageFormatError> check_levels(const std::vector<TableManifestLevel>& levels, bool relaxed) {
  if (levels.size() > kMaxLevels) return std::unexpected(F::InvalidLength{"level_count"});
  std::set<std::uint8_t> seen;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const TableManifestLevel& level = levels[i];
    // Tested before the order, so a repeated level number is reported as "level" and not as
    // "level_order". In relaxed mode this is the one test that catches a repeat, wherever it
    // stands in the list.
    if (!seen.insert(level.level).second) return std::unexpected(F::InvalidValue{"level"});
    if (!relaxed && i > 0 && level.level <= levels[i - 1].level) return std::unexpected(F::InvalidValue{"level_order"});
    if (level.tables.size() > kMaxTablesPerLevel) return std::unexpected(F::InvalidLength{"table_count"});
    for (std::size_t t = 0; t < level.tables.size(); ++t) {
      const TableManifestEntry& e = level.tables[t];
      // table_order repeats the position in the list: the entries must read 0, 1, 2 and so on.
      // Anyone who inserts or removes a table has to renumber those after it.
      if (e.table_order != t) return std::unexpected(F::InvalidValue{"table_order"});
      // Level 0 tables may overlap and stand in any key order. From level 1 up, each table must
      // begin strictly after the previous one ends.
      if (level.level > 0 && t > 0) {
        const TableManifestEntry& prev = level.tables[t - 1];
        if (!relaxed && compare_bytes(e.physical_first, prev.physical_first) <= 0) {
          return std::unexpected(F::InvalidValue{"physical_range_order"});
        }
        // Bounds are inclusive, so sharing one key is an overlap: after a table ending at "m", the
        // next may not start at "m".
        if (compare_bytes(e.physical_first, prev.physical_last) <= 0) {
          return std::unexpected(F::InvalidValue{"physical_range_overlap"});
        }
      }
    }
  }
  return {};
}

// Each object name must parse as table data and carry the given branch. The caller passes the
// manifest's own branch for its own levels and the source branch for an inherited layer, so a
// table cannot be listed under a branch its name does not belong to.
std::expected<void, StorageFormatError> check_table_objects(const std::vector<TableManifestLevel>& levels,
                                                            const BranchId& branch) {
  const std::string branch_text = branch.to_string();
  for (const auto& level : levels) {
    for (const auto& e : level.tables) {
      auto parsed = parse_table_object_name(e.table_object);
      if (!parsed || !*parsed || (*parsed)->kind != TableObjectRef::Kind::TableData) {
        return std::unexpected(F::InvalidValue{"table_object"});
      }
      if ((*parsed)->branch != branch_text) return std::unexpected(F::InvalidValue{"table_object_branch"});
    }
  }
  return {};
}

// Validation steps 3 to 8.
std::expected<void, StorageFormatError> check_structure(const TableManifest& m, bool relaxed) {
  // The order of the tests decides which error a manifest with several faults gives. The tests of
  // single lists come first and the manifest-wide uniqueness of tables comes last.
  if (auto ok = check_levels(m.levels, relaxed); !ok) return ok;
  if (m.inherited_layers.size() > kMaxLayers) return std::unexpected(F::InvalidLength{"inherited_layer_count"});
  // The pair must be unique, not the branch alone: the same source at fork versions 5 and 9 gives
  // two valid layers, while 5 twice is refused.
  std::set<std::pair<BranchId, std::uint64_t>> sources;
  for (std::size_t i = 0; i < m.inherited_layers.size(); ++i) {
    const auto& layer = m.inherited_layers[i];
    // Like table_order, a layer's order must equal its position, counted from 0.
    if (layer.order != i) return std::unexpected(F::InvalidValue{"inherited_layer_order"});
    if (!sources.insert({layer.source_branch_id, layer.inherited_fork_version}).second) {
      return std::unexpected(F::InvalidValue{"inherited_layer_source"});
    }
    if (layer.levels.size() > kMaxLevels) return std::unexpected(F::InvalidLength{"inherited_level_count"});
    if (auto ok = check_levels(layer.levels, relaxed); !ok) return ok;
  }
  if (m.extensions.size() > kMaxExtensions) return std::unexpected(F::InvalidLength{"extension_count"});
  std::set<std::string> kinds;
  for (std::size_t i = 0; i < m.extensions.size(); ++i) {
    const auto& ext = m.extensions[i];
    if (auto ok = check_extension_kind(ext.extension_kind); !ok) return ok;
    // Runs before the order test, so duplicates are refused in relaxed mode too.
    if (!kinds.insert(ext.extension_kind).second) return std::unexpected(F::InvalidValue{"extension_kind"});
    if (!relaxed && i > 0 && compare_bytes(view_of(ext.extension_kind), view_of(m.extensions[i - 1].extension_kind)) <= 0) {
      return std::unexpected(F::InvalidValue{"extension_order"});
    }
  }
  if (auto ok = check_table_objects(m.levels, m.branch_id); !ok) return ok;
  for (const auto& layer : m.inherited_layers) {
    if (auto ok = check_table_objects(layer.levels, layer.source_branch_id); !ok) return ok;
  }
  std::size_t total = 0;
  // Views of the manifest's own strings: a manifest lists every table of the
  // branch and is checked each time one is staged, so copying each name
  // into an ordered set made the check grow faster than the store.
  std::size_t listed = 0;
  for (const auto& level : m.levels) listed += level.tables.size();
  for (const auto& layer : m.inherited_layers) {
    for (const auto& level : layer.levels) listed += level.tables.size();
  }
  // visit stops at the first table past the limit, so the sets never need more room than this,
  // however long the lists are.
  listed = std::min(listed, kMaxTotalTables + 1);
  // Both sets point into the strings of `m`, so the manifest must not change while they live. They
  // end with this function, before a caller can move or return the manifest.
  std::unordered_set<std::string_view> identities;
  std::unordered_set<std::string_view> objects;
  identities.reserve(listed);
  objects.reserve(listed);
  // Called for the own levels and then for each layer with the same counter and sets. The total
  // limit therefore covers all tables together, and a table listed in the branch and again in a
  // layer is refused.
  auto visit = [&](const std::vector<TableManifestLevel>& levels) -> std::expected<void, StorageFormatError> {
    for (const auto& level : levels) {
      for (const auto& e : level.tables) {
        if (++total > kMaxTotalTables) return std::unexpected(F::InvalidLength{"total_table_count"});
        if (!identities.insert(e.table_identity).second) return std::unexpected(F::InvalidValue{"table_identity"});
        if (!objects.insert(e.table_object).second) return std::unexpected(F::InvalidValue{"table_object"});
      }
    }
    return {};
  };
  if (auto ok = visit(m.levels); !ok) return ok;
  for (const auto& layer : m.inherited_layers) {
    if (auto ok = visit(layer.levels); !ok) return ok;
  }
  return {};
}

// Writes a 32-bit length and then the bytes, which ManifestReader::text reads back. The length is
// narrowed without a test, so callers bound the size first.
void put_text(Bytes& out, std::string_view text) {
  put_u32_le(out, static_cast<std::uint32_t>(text.size()));
  put_bytes(out, view_of(text));
}
void put_blob(Bytes& out, BytesView bytes) {
  put_u32_le(out, static_cast<std::uint32_t>(bytes.size()));
  put_bytes(out, bytes);
}
// Takes 9 bytes whether or not a value is present. Absent is a 0 flag with eight zero bytes; 7 is
// flag 1, then 07 and seven zeros. A present zero must be refused by the caller, because opt_u64
// does not accept it.
void put_opt_u64(Bytes& out, const std::optional<std::uint64_t>& v) {
  put_u8(out, v ? 1 : 0);
  put_u64_le(out, v.value_or(0));
}

// Writes a list of levels in the layout read_levels expects. On an error `out` may already hold
// part of the list; the encoder then drops the whole buffer.
std::expected<void, StorageFormatError> encode_levels(Bytes& out, const std::vector<TableManifestLevel>& levels) {
  for (const auto& level : levels) {
    put_u8(out, level.level);
    if (level.tables.size() > 0xFFFFFFFFull) return std::unexpected(F::InvalidLength{"table_count"});
    put_u32_le(out, static_cast<std::uint32_t>(level.tables.size()));
    for (const auto& e : level.tables) {
      // These lengths are not measured by check_structure itself, so they are tested here, before
      // the record is written. The limits match those of read_table_record.
      if (e.table_identity.empty() || e.table_identity.size() > 256) {
        return std::unexpected(F::InvalidLength{"table_identity"});
      }
      if (e.table_object.empty() || e.table_object.size() > 1024) return std::unexpected(F::InvalidLength{"table_object"});
      if (e.physical_first.size() > kMaxKeyBound) return std::unexpected(F::InvalidLength{"physical_first"});
      if (e.physical_last.size() > kMaxKeyBound) return std::unexpected(F::InvalidLength{"physical_last"});
      if (e.internal_first.size() > kMaxKeyBound) return std::unexpected(F::InvalidLength{"internal_first"});
      if (e.internal_last.size() > kMaxKeyBound) return std::unexpected(F::InvalidLength{"internal_last"});
      put_text(out, e.table_identity);
      put_text(out, e.table_object);
      put_u32_le(out, e.table_order);
      put_u64_le(out, e.byte_count);
      put_u64_le(out, e.row_count);
      put_u32_le(out, e.data_block_count);
      put_u64_le(out, e.commit_first);
      put_u64_le(out, e.commit_last);
      put_u8(out, e.timestamp_range ? 1 : 0);
      // The two timestamps are written as zeros when there is no range, which keeps the fixed part
      // at 57 bytes. The reader insists on those zeros.
      put_u64_le(out, e.timestamp_range ? e.timestamp_range->first : 0);
      put_u64_le(out, e.timestamp_range ? e.timestamp_range->second : 0);
      put_blob(out, e.physical_first);
      put_blob(out, e.physical_last);
      put_blob(out, e.internal_first);
      put_blob(out, e.internal_last);
      put_u8(out, static_cast<std::uint8_t>(e.provenance.kind));
      // The branch and fork version follow for this kind alone, so a reader must look at the kind
      // byte to know where the next record starts.
      if (e.provenance.kind == TableProvenanceKind::Materialization) {
        put_bytes(out, e.provenance.source_branch_id.bytes());
        put_u64_le(out, e.provenance.materialization_fork_version);
      }
    }
  }
  return {};
}

// Reads the body (everything before the CRC) with exact "needed" reporting.
class ManifestReader {
 public:
  explicit ManifestReader(BytesView body) : c_(body) {}
  // Called before the cursor moves, so a short input turns into an error and not into a read past
  // the end. The size reported is that of the body, without the 4 checksum bytes.
  std::expected<void, StorageFormatError> need(std::uint64_t n) {
    if (!c_.has(n)) return std::unexpected(F::InsufficientBytes{"table_manifest", c_.end_after(n), c_.size()});
    return {};
  }
  // Gives the bare cursor, without the length test of the other methods; the caller must know the
  // bytes are there.
  ByteCursor& cursor() { return c_; }
  std::size_t remaining() const { return c_.remaining(); }

  std::expected<std::uint8_t, StorageFormatError> u8() {
    if (auto ok = need(1); !ok) return std::unexpected(ok.error());
    return c_.u8();
  }
  std::expected<std::uint32_t, StorageFormatError> u32() {
    if (auto ok = need(4); !ok) return std::unexpected(ok.error());
    return c_.u32();
  }
  std::expected<std::uint64_t, StorageFormatError> u64() {
    if (auto ok = need(8); !ok) return std::unexpected(ok.error());
    return c_.u64();
  }
  // Gives a view into the input, valid as long as the input is. text, blob and branch copy from
  // it, so what they return can outlive the input.
  std::expected<BytesView, StorageFormatError> take(std::uint64_t n) {
    if (auto ok = need(n); !ok) return std::unexpected(ok.error());
    return c_.take(n);
  }
  std::expected<BranchId, StorageFormatError> branch() {
    auto b = take(16);
    if (!b) return std::unexpected(b.error());
    std::array<std::uint8_t, 16> raw{};
    std::copy(b->begin(), b->end(), raw.begin());
    return BranchId(raw);
  }
  // Reads flag and value before judging either, so a cut-off field is reported as missing bytes
  // and not as a bad flag.
  std::expected<std::optional<std::uint64_t>, StorageFormatError> opt_u64(StaticText field) {
    auto flag = u8();
    if (!flag) return std::unexpected(flag.error());
    auto v = u64();
    if (!v) return std::unexpected(v.error());
    if (*flag > 1) return std::unexpected(F::InvalidBool{field, *flag});
    // Zero stands for absence, so flag 1 with 0 and flag 0 with a non-zero value are both refused.
    // Each accepted value has one encoding.
    if ((*flag == 1 && *v == 0) || (*flag == 0 && *v != 0)) return std::unexpected(F::InvalidValue{field});
    if (*flag == 0) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(*v);
  }
  // A u32-length text of at most `max` bytes.
  std::expected<std::string, StorageFormatError> text(StaticText field, std::size_t max) {
    auto len = u32();
    if (!len) return std::unexpected(len.error());
    // The claimed length is held against the limit before any bytes are taken or copied, so an
    // absurd length gives InvalidLength even when the input is also too short.
    if (*len > max) return std::unexpected(F::InvalidLength{field});
    auto b = take(*len);
    if (!b) return std::unexpected(b.error());
    std::string s(text_of(*b));
    // The limit counts bytes, not characters, and the text must be valid UTF-8 as a whole.
    if (!is_valid_utf8(s)) return std::unexpected(F::InvalidUtf8{field});
    return s;
  }
  // Like text, but without the UTF-8 rule, as keys and payloads are plain bytes. An empty blob is
  // accepted here; new_table_key_bounds refuses it for keys.
  std::expected<Bytes, StorageFormatError> blob(StaticText field, std::size_t max) {
    auto len = u32();
    if (!len) return std::unexpected(len.error());
    if (*len > max) return std::unexpected(F::InvalidLength{field});
    auto b = take(*len);
    if (!b) return std::unexpected(b.error());
    return to_bytes(*b);
  }

 private:
  ByteCursor c_;
};

// Reads one record in the exact field order of encode_levels and applies the rules that need
// nothing but the record itself. Rules that compare tables with each other wait for check_levels
// and check_structure.
std::expected<TableManifestEntry, StorageFormatError> read_table_record(ManifestReader& r) {
  TableManifestEntry e;
  auto identity = r.text("table_identity", 256);
  if (!identity) return std::unexpected(identity.error());
  // An identity may not be empty or contain a slash or a zero byte.
  if (!valid_identity(*identity)) return std::unexpected(F::InvalidValue{"table_identity"});
  e.table_identity = std::move(*identity);
  auto object = r.text("table_object", 1024);
  if (!object) return std::unexpected(object.error());
  if (object->empty()) return std::unexpected(F::InvalidLength{"table_object"});
  e.table_object = std::move(*object);
  auto order = r.u32();
  if (!order) return std::unexpected(order.error());
  e.table_order = *order;
  auto bytes = r.u64();
  if (!bytes) return std::unexpected(bytes.error());
  auto rows = r.u64();
  if (!rows) return std::unexpected(rows.error());
  auto blocks = r.u32();
  if (!blocks) return std::unexpected(blocks.error());
  auto first = r.u64();
  if (!first) return std::unexpected(first.error());
  auto last = r.u64();
  if (!last) return std::unexpected(last.error());
  e.byte_count = *bytes;
  e.row_count = *rows;
  e.data_block_count = *blocks;
  e.commit_first = *first;
  e.commit_last = *last;
  if (e.byte_count == 0) return std::unexpected(F::InvalidValue{"byte_count"});
  if (e.row_count == 0) return std::unexpected(F::InvalidValue{"row_count"});
  // A data block holds at least one row, so 3 blocks with 2 rows cannot be right.
  if (e.data_block_count == 0 || e.data_block_count > e.row_count) {
    return std::unexpected(F::InvalidValue{"data_block_count"});
  }
  if (e.commit_first > e.commit_last) return std::unexpected(F::InvalidValue{"commit_range"});
  auto present = r.u8();
  if (!present) return std::unexpected(present.error());
  auto ts_first = r.u64();
  if (!ts_first) return std::unexpected(ts_first.error());
  auto ts_last = r.u64();
  if (!ts_last) return std::unexpected(ts_last.error());
  if (*present > 1) return std::unexpected(F::InvalidBool{"timestamp_range_present", *present});
  if (*present == 0) {
    // Without a range both values must be zero, so the unused bytes cannot vary between two
    // encodings of the same record.
    if (*ts_first != 0 || *ts_last != 0) return std::unexpected(F::InvalidValue{"timestamp_range"});
  } else {
    // The range is inclusive, and a single timestamp gives two equal ends.
    if (*ts_first > *ts_last) return std::unexpected(F::InvalidValue{"timestamp_range"});
    e.timestamp_range = std::make_pair(*ts_first, *ts_last);
  }
  auto pf = r.blob("physical_first", kMaxKeyBound);
  if (!pf) return std::unexpected(pf.error());
  auto pl = r.blob("physical_last", kMaxKeyBound);
  if (!pl) return std::unexpected(pl.error());
  auto inf = r.blob("internal_first", kMaxKeyBound);
  if (!inf) return std::unexpected(inf.error());
  auto inl = r.blob("internal_last", kMaxKeyBound);
  if (!inl) return std::unexpected(inl.error());
  // The bounds are checked as a group, since each first key has to be compared with its last. The
  // four buffers are moved in and moved back out on success, so no key is copied again.
  auto bounds = new_table_key_bounds(std::move(*pf), std::move(*pl), std::move(*inf), std::move(*inl));
  if (!bounds) return std::unexpected(bounds.error());
  e.physical_first = std::move(bounds->physical_first);
  e.physical_last = std::move(bounds->physical_last);
  e.internal_first = std::move(bounds->internal_first);
  e.internal_last = std::move(bounds->internal_last);
  auto kind = r.u8();
  if (!kind) return std::unexpected(kind.error());
  // Tested before the cast, so a byte past the last listed kind does not become an enum value.
  if (*kind > static_cast<std::uint8_t>(TableProvenanceKind::Reserved4)) {
    return std::unexpected(F::InvalidValue{"table_provenance"});
  }
  e.provenance.kind = static_cast<TableProvenanceKind>(*kind);
  if (e.provenance.kind == TableProvenanceKind::Materialization) {
    auto source = r.branch();
    if (!source) return std::unexpected(source.error());
    auto fork = r.u64();
    if (!fork) return std::unexpected(fork.error());
    // A materialized table needs a real fork version; zero is refused.
    if (*fork == 0) return std::unexpected(F::InvalidValue{"materialization_fork_version"});
    e.provenance.source_branch_id = *source;
    e.provenance.materialization_fork_version = *fork;
  }
  return e;
}

// Reads `count` levels. It reserves room for them at once, so the caller has to hold count against
// kMaxLevels first, as both calls in the decoder do.
std::expected<std::vector<TableManifestLevel>, StorageFormatError> read_levels(ManifestReader& r,
                                                                               std::uint32_t count) {
  std::vector<TableManifestLevel> levels;
  levels.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    TableManifestLevel level;
    auto n = r.u8();
    if (!n) return std::unexpected(n.error());
    level.level = *n;
    auto tables = r.u32();
    if (!tables) return std::unexpected(tables.error());
    if (*tables > kMaxTablesPerLevel) return std::unexpected(F::InvalidLength{"table_count"});
    // Refuses a count the remaining bytes cannot hold before reserving room for the tables. A
    // claim of 1000 tables needs at least 82,000 bytes to be left. Passing does not prove the
    // records are whole; each one is still length-checked as it is read.
    const std::uint64_t min_bytes = std::uint64_t{*tables} * kMinTableRecord;
    if (min_bytes > r.remaining()) {
      return std::unexpected(F::InsufficientBytes{"table_manifest", min_bytes, r.remaining()});
    }
    level.tables.reserve(*tables);
    for (std::uint32_t t = 0; t < *tables; ++t) {
      auto e = read_table_record(r);
      if (!e) return std::unexpected(e.error());
      level.tables.push_back(std::move(*e));
    }
    levels.push_back(std::move(level));
  }
  return levels;
}

}  // namespace

// Takes the four keys by value and gives them back once they hold together: none longer than
// kMaxKeyBound, none empty, and first not after last in each pair. Equal ends are fine, as for a
// table with one key. The physical and internal pairs are not compared with each other.
std::expected<TableKeyBounds, StorageFormatError> new_table_key_bounds(Bytes physical_first, Bytes physical_last,
                                                                       Bytes internal_first, Bytes internal_last) {
  if (physical_first.size() > kMaxKeyBound) return std::unexpected(F::InvalidLength{"physical_first"});
  if (physical_last.size() > kMaxKeyBound) return std::unexpected(F::InvalidLength{"physical_last"});
  if (internal_first.size() > kMaxKeyBound) return std::unexpected(F::InvalidLength{"internal_first"});
  if (internal_last.size() > kMaxKeyBound) return std::unexpected(F::InvalidLength{"internal_last"});
  if (physical_first.empty() || physical_last.empty()) return std::unexpected(F::InvalidLength{"physical_bounds"});
  if (compare_bytes(physical_first, physical_last) > 0) return std::unexpected(F::InvalidValue{"physical_bounds"});
  if (internal_first.empty() || internal_last.empty()) return std::unexpected(F::InvalidLength{"internal_bounds"});
  if (compare_bytes(internal_first, internal_last) > 0) return std::unexpected(F::InvalidValue{"internal_bounds"});
  return TableKeyBounds{std::move(physical_first), std::move(physical_last), std::move(internal_first),
                        std::move(internal_last)};
}

// Checks the kind and the payload size, but not what the payload means. Whether the kind is unique
// and in order can be judged only with the other extensions present, in check_structure.
std::expected<TableManifestExtension, StorageFormatError> new_table_manifest_extension(std::string kind,
                                                                                       bool extension_flag,
                                                                                       Bytes payload) {
  if (auto ok = check_extension_kind(kind); !ok) return std::unexpected(ok.error());
  if (payload.size() > kMaxExtensionPayload) return std::unexpected(F::InvalidLength{"extension_payload"});
  return TableManifestExtension{std::move(kind), extension_flag, std::move(payload)};
}

// Builds a payload of 24 bytes: the floor at 0, the flag at 8, the timestamp at 9 and zeros from
// 17 on. For floor 5 and no timestamp that is 05 followed by 23 zeros.
std::expected<TableManifestExtension, StorageFormatError> retained_history_extension(
    std::uint64_t floor, std::optional<std::uint64_t> timestamp) {
  Bytes payload;
  put_u64_le(payload, floor);
  put_u8(payload, timestamp ? 1 : 0);
  put_u64_le(payload, timestamp.value_or(0));
  payload.resize(24, 0);
  return new_table_manifest_extension("storage.retained_history", true, std::move(payload));
}

std::expected<RetainedHistory, StorageFormatError> read_retained_history_payload(BytesView payload) {
  // The exact size is required first, which makes the fixed offsets below valid.
  if (payload.size() != 24) return std::unexpected(F::InvalidLength{"retained_history_extension_payload"});
  const std::uint8_t flag = payload[8];
  if (flag > 1) return std::unexpected(F::InvalidValue{"retained_history_timestamp_flag"});
  // 8 bytes of floor, 1 of flag and 8 of timestamp end at 17; the seven bytes after them must be
  // zero.
  for (std::size_t i = 17; i < 24; ++i) {
    if (payload[i] != 0) return std::unexpected(F::InvalidValue{"retained_history_reserved_bytes"});
  }
  RetainedHistory out{get_u64_le(payload.data()), std::nullopt};
  if (flag == 1) out.timestamp = get_u64_le(payload.data() + 9);
  return out;
}

// The common gate for manifests made by a caller and those read by the decoder. It takes over the
// lists and returns them inside the manifest if the structure holds; on an error they are gone, so
// a caller who wants to retry must keep a copy.
std::expected<TableManifest, StorageFormatError> new_table_manifest_checked(
    const BranchId& branch_id, std::optional<std::uint64_t> branch_generation, std::uint64_t manifest_sequence,
    std::vector<TableManifestLevel> levels, std::vector<TableManifestInheritedLayer> inherited_layers,
    std::vector<TableManifestExtension> extensions, bool relaxed) {
  if (manifest_sequence == 0) return std::unexpected(F::InvalidValue{"manifest_sequence"});
  // An unknown generation is given as an empty optional, never as zero, because zero marks absence
  // in the encoded form.
  if (branch_generation && *branch_generation == 0) return std::unexpected(F::InvalidValue{"branch_generation"});
  TableManifest m{branch_id, branch_generation, manifest_sequence, std::move(levels), std::move(inherited_layers),
                  std::move(extensions)};
  if (auto ok = check_structure(m, relaxed); !ok) return std::unexpected(ok.error());
  return m;
}

std::expected<Bytes, StorageFormatError> encode_table_manifest(const TableManifest& m) {
  // Always the strict rules: a manifest accepted with `relaxed` set but with levels or extensions
  // out of order is refused here, so it must be sorted before it is encoded.
  if (auto ok = check_structure(m, false); !ok) return std::unexpected(ok.error());
  if (m.branch_generation && *m.branch_generation == 0) return std::unexpected(F::InvalidValue{"branch_generation"});
  Bytes out;
  put_bytes(out, view_of("VMTM"));
  put_u32_le(out, 1);
  put_bytes(out, m.branch_id.bytes());
  put_opt_u64(out, m.branch_generation);
  put_u64_le(out, m.manifest_sequence);
  // The three counts stand together ahead of the lists, so the decoder can refuse an oversized one
  // before it reads any list. check_structure has bounded them, so the casts lose nothing.
  put_u32_le(out, static_cast<std::uint32_t>(m.levels.size()));
  put_u32_le(out, static_cast<std::uint32_t>(m.inherited_layers.size()));
  put_u32_le(out, static_cast<std::uint32_t>(m.extensions.size()));
  if (auto ok = encode_levels(out, m.levels); !ok) return std::unexpected(ok.error());
  for (const auto& layer : m.inherited_layers) {
    put_u32_le(out, layer.order);
    put_bytes(out, layer.source_branch_id.bytes());
    // put_opt_u64 would write flag 1 with a zero value, which opt_u64 refuses on reading, so it is
    // stopped here.
    if (layer.source_branch_generation && *layer.source_branch_generation == 0) {
      return std::unexpected(F::InvalidValue{"source_branch_generation"});
    }
    put_opt_u64(out, layer.source_branch_generation);
    put_u64_le(out, layer.inherited_fork_version);
    put_u8(out, static_cast<std::uint8_t>(layer.inherited_layer_status));
    put_u32_le(out, static_cast<std::uint32_t>(layer.levels.size()));
    if (auto ok = encode_levels(out, layer.levels); !ok) return std::unexpected(ok.error());
  }
  for (const auto& ext : m.extensions) {
    if (ext.extension_kind.empty() || ext.extension_kind.size() > 64) {
      return std::unexpected(F::InvalidLength{"extension_kind"});
    }
    if (ext.extension_payload.size() > kMaxExtensionPayload) {
      return std::unexpected(F::InvalidLength{"extension_payload"});
    }
    put_text(out, ext.extension_kind);
    // The flag is stored as bit 0x02; the decoder refuses any other bit.
    put_u8(out, ext.extension_flag ? 0x02 : 0x00);
    put_blob(out, ext.extension_payload);
  }
  // Appended last, over everything from the magic on. Bytes added after this would break both the
  // checksum and the decoder's idea of where it lies.
  append_crc32(out);
  return out;
}

std::expected<TableManifest, StorageFormatError> decode_table_manifest(BytesView bytes) {
  const std::uint64_t n = bytes.size();
  // Must come before the reads at fixed offsets below, including the checksum taken from the last
  // four bytes.
  if (n < kEmptyTableManifestBytes) {
    return std::unexpected(F::InsufficientBytes{"table_manifest", kEmptyTableManifestBytes, n});
  }
  const BytesView body = bytes.first(n - 4);
  const std::uint32_t stored = get_u32_le(bytes.data() + n - 4);
  if (!std::equal(bytes.begin(), bytes.begin() + 4, "VMTM")) return std::unexpected(F::InvalidMagic{"table_manifest"});
  // Magic and version are judged before the checksum, so bytes of another type or version are not
  // reported as a plain checksum mismatch.
  const std::uint32_t version = get_u32_le(bytes.data() + 4);
  if (version == 0) return std::unexpected(F::PreV1Format{"table_manifest", 0});
  if (version != 1) return std::unexpected(newer_format_or_damage(bytes, "table_manifest", "table_manifest", version, 1));
  const std::uint32_t computed = crc32_of(body);
  if (computed != stored) return std::unexpected(F::ChecksumMismatch{"table_manifest", stored, computed});
  ManifestReader r(body);
  // Steps over the magic and version, which were already read directly from `bytes`.
  r.cursor().take(8);
  auto branch = r.branch();
  if (!branch) return std::unexpected(branch.error());
  auto generation = r.opt_u64("branch_generation");
  if (!generation) return std::unexpected(generation.error());
  auto sequence = r.u64();
  if (!sequence) return std::unexpected(sequence.error());
  auto level_count = r.u32();
  if (!level_count) return std::unexpected(level_count.error());
  auto layer_count = r.u32();
  if (!layer_count) return std::unexpected(layer_count.error());
  auto ext_count = r.u32();
  if (!ext_count) return std::unexpected(ext_count.error());
  // Tested after all three counts are read and before any list is, as read_levels reserves memory
  // from the count it is given.
  if (*level_count > kMaxLevels) return std::unexpected(F::InvalidLength{"level_count"});
  if (*layer_count > kMaxLayers) return std::unexpected(F::InvalidLength{"inherited_layer_count"});
  if (*ext_count > kMaxExtensions) return std::unexpected(F::InvalidLength{"extension_count"});
  auto levels = read_levels(r, *level_count);
  if (!levels) return std::unexpected(levels.error());
  std::vector<TableManifestInheritedLayer> layers;
  for (std::uint32_t i = 0; i < *layer_count; ++i) {
    TableManifestInheritedLayer layer;
    auto order = r.u32();
    if (!order) return std::unexpected(order.error());
    auto source = r.branch();
    if (!source) return std::unexpected(source.error());
    auto gen = r.opt_u64("source_branch_generation");
    if (!gen) return std::unexpected(gen.error());
    auto fork = r.u64();
    if (!fork) return std::unexpected(fork.error());
    auto status = r.u8();
    if (!status) return std::unexpected(status.error());
    // Guards the cast to InheritedLayerStatus further down.
    if (*status > static_cast<std::uint8_t>(InheritedLayerStatus::Unavailable)) {
      return std::unexpected(F::InvalidValue{"inherited_layer_status"});
    }
    auto count = r.u32();
    if (!count) return std::unexpected(count.error());
    if (*count > kMaxLevels) return std::unexpected(F::InvalidLength{"inherited_level_count"});
    auto layer_levels = read_levels(r, *count);
    if (!layer_levels) return std::unexpected(layer_levels.error());
    // Fork version zero is judged after the layer's levels have been read, so a layer that is cut
    // off reports missing bytes first.
    if (*fork == 0) return std::unexpected(F::InvalidValue{"inherited_fork_version"});
    // Checks the layer at once, so its own error is given before the bytes of later layers are
    // read. check_structure repeats the test at the end, along with the rules across layers.
    if (auto ok = check_levels(*layer_levels, false); !ok) return std::unexpected(ok.error());
    layer.order = *order;
    layer.source_branch_id = *source;
    layer.source_branch_generation = *gen;
    layer.inherited_fork_version = *fork;
    layer.inherited_layer_status = static_cast<InheritedLayerStatus>(*status);
    layer.levels = std::move(*layer_levels);
    layers.push_back(std::move(layer));
  }
  std::vector<TableManifestExtension> extensions;
  for (std::uint32_t i = 0; i < *ext_count; ++i) {
    auto kind = r.text("extension_kind", 64);
    if (!kind) return std::unexpected(kind.error());
    auto flags = r.u8();
    if (!flags) return std::unexpected(flags.error());
    // Clears the known bit and refuses what is left: 0x02 gives 0 and passes, 0x03 leaves 1 and
    // fails.
    if ((*flags & ~0x02u) != 0) return std::unexpected(F::UnsupportedFlags{"table_manifest", *flags});
    auto payload = r.blob("extension_payload", kMaxExtensionPayload);
    if (!payload) return std::unexpected(payload.error());
    auto ext = new_table_manifest_extension(std::move(*kind), *flags == 0x02, std::move(*payload));
    if (!ext) return std::unexpected(ext.error());
    extensions.push_back(std::move(*ext));
  }
  // The counts must account for the whole body. Leftover bytes are refused even though the
  // checksum covers them and matches.
  if (r.remaining() != 0) return std::unexpected(F::TrailingData{"table_manifest", r.remaining()});
  // Decoded manifests face the strict rules, including the order of levels, table ranges and
  // extensions, and the non-zero manifest sequence, which has not been tested up to this point.
  return new_table_manifest_checked(*branch, *generation, *sequence, std::move(*levels), std::move(layers),
                                    std::move(extensions), false);
}

}  // namespace velmor::storage
