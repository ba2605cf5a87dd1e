#pragma once
// ReadView: the consistent, immutable set of sources that hold one branch's
// rows at the moment the view was taken: the active table (through a handle
// bounded to the rows present at capture), the frozen tables awaiting flush
// (newest first), the branch's own level tables and the layers it inherits
// from the branch it was forked from (nearest first).
//
// A view never changes after construction; its shared handles keep the tables
// alive, and it may be read from several threads at once.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/branch_id.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/read/timeline_index.h"
#include "storage/table/mutable_table.h"
#include "storage/table/table_descriptor.h"

namespace velmor::storage {

// The facts a view is checked against; recomputed by the branch state on
// every capture.
struct BranchFacts {
  std::optional<std::uint64_t> max_commit_version;
  std::optional<std::uint64_t> timestamp_min;
  std::optional<std::uint64_t> timestamp_max;
  BranchId branch_id;
  std::uint64_t active_row_count = 0;
  std::uint64_t frozen_table_count = 0;
  std::uint64_t owned_table_count = 0;
  std::uint64_t inherited_layer_count = 0;

  friend bool operator==(const BranchFacts&, const BranchFacts&) = default;
};

// How much timestamp history a branch retains. Flag 2 (Pruned) means row
// history before `timestamp` is gone; the other flags carry no floor.
struct TimestampFloor {
  std::uint32_t flag = 0;  // 0 unknown, 1 complete, 2 pruned
  std::uint64_t timestamp = 0;
};

enum class ReadTargetKind : std::uint8_t { Latest = 0, Version = 1, Timestamp = 2 };

// The as-of point of one read; `value` is the commit version or timestamp.
struct ReadTarget {
  ReadTargetKind kind = ReadTargetKind::Latest;
  std::uint64_t value = 0;

  static ReadTarget latest() { return {}; }
  static ReadTarget at_version(std::uint64_t v) { return {ReadTargetKind::Version, v}; }
  static ReadTarget at_timestamp(std::uint64_t t) { return {ReadTargetKind::Timestamp, t}; }
};

// What a point or history read addresses.
struct LogicalKey {
  BranchId branch;
  std::string space;  // the runtime uses "api"
  std::uint8_t storage_space = 0;
  Bytes user_key;
};

// Where a read found a row version. Between two versions with the same commit
// version the one whose source comes first wins: Active; Frozen by lower
// index; Level by lower level, then lower table index; Inherited by lower
// layer index, then lower source branch.
struct RowSource {
  enum class Kind : std::uint8_t { Active = 0, Frozen = 1, Level = 2, Inherited = 3 };
  Kind kind = Kind::Active;
  std::uint64_t index = 0;  // frozen index, table index in its level, or layer index
  BranchLevel level = 0;    // Level only
  BranchId source_branch;   // Inherited only

  static RowSource active() { return {}; }
  static RowSource frozen(std::uint64_t i) { return {Kind::Frozen, i, 0, {}}; }
  static RowSource level_table(BranchLevel level, std::uint64_t i) { return {Kind::Level, i, level, {}}; }
  static RowSource inherited(std::uint64_t layer, const BranchId& source) { return {Kind::Inherited, layer, 0, source}; }

  friend bool operator==(const RowSource&, const RowSource&) = default;
};
// True when `a` takes precedence over `b` at equal commit versions.
bool row_source_precedes(const RowSource& a, const RowSource& b);

// The row filter handed to every source.
struct VersionBound {
  std::optional<std::uint64_t> upper_version;    // inclusive
  std::optional<std::uint64_t> upper_timestamp;  // inclusive
  std::optional<std::uint64_t> lower_version;    // exclusive

  bool passes(const StorageRow& row) const { return passes(row.commit_version, row.timestamp); }
  bool passes(std::uint64_t commit_version, std::uint64_t timestamp) const {
    if (upper_version && commit_version > *upper_version) return false;
    if (upper_timestamp && timestamp > *upper_timestamp) return false;
    if (lower_version && commit_version <= *lower_version) return false;
    return true;
  }
};
VersionBound version_bound_for(ReadTarget target);

// A view's level tables. Views of one branch taken between two changes of
// its levels share one immutable list, so publishing the view of every
// commit copies no table descriptor. Reads see a const TableLevels; the rare
// owner that changes its own view's levels edits a private copy.
class ViewLevels {
 public:
  ViewLevels() = default;
  ViewLevels(TableLevels levels);
  // Remembers the branch list's revision, so a later view of the branch can
  // tell cheaply whether it may share this one's list.
  explicit ViewLevels(const BranchLevels& levels);

  const TableLevels& get() const { return shared_ ? shared_->levels : empty_levels(); }
  operator const TableLevels&() const { return get(); }
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const std::vector<TableDescriptor>& operator[](std::size_t i) const { return get()[i]; }
  const std::vector<TableDescriptor>& back() const { return get().back(); }
  TableLevels::const_iterator begin() const { return get().begin(); }
  TableLevels::const_iterator end() const { return get().end(); }

  // The newest commit version a row of levels `first_level` and deeper can
  // hold, bounded by `version`; none when no table can hold such a row.
  // Point reads ask this between levels, so it is kept per level rather than
  // found by walking every table on each read.
  std::optional<std::uint64_t> version_ceiling(std::size_t first_level, std::optional<std::uint64_t> version) const;

  // Copy on write: the list is this view's alone afterwards.
  TableLevels& edit();

  // Whether this list was taken from `levels` at its current revision.
  bool taken_from(const BranchLevels& levels) const {
    return taken_at_ != 0 && taken_at_ == levels.revision();
  }

 private:
  struct Shared {
    TableLevels levels;
    // newest_from[n]: the largest commit_max of levels n and deeper; valid
    // only while `newest_known` (an edit may change the tables after).
    std::vector<std::optional<std::uint64_t>> newest_from;
    bool newest_known = false;
  };
  static const TableLevels& empty_levels();
  // Never changed while shared: edit() copies first.
  std::shared_ptr<Shared> shared_;
  // The revision of the branch list this one was taken from; 0 when unknown
  // or edited since.
  std::uint64_t taken_at_ = 0;
};

// The newest commit version a row of `levels` from `first_level` on can hold,
// bounded by `version`, found by walking the tables.
std::optional<std::uint64_t> level_version_ceiling(const TableLevels& levels, std::size_t first_level,
                                                   std::optional<std::uint64_t> version);

// Whether two level lists describe the same tables in the same places,
// field by field, without copying anything.
bool same_table_levels(const TableLevels& a, const TableLevels& b);

struct ReadView {
  BranchId branch;
  BranchFacts facts;
  MutableTable active;
  std::vector<FrozenTable> frozen;  // newest first
  ViewLevels levels;
  std::vector<InheritedLayer> inherited;  // nearest first
  std::optional<std::uint64_t> retained_version_floor;
  TimestampFloor timestamp_floor;
  std::shared_ptr<TimelineIndex> timeline;
  // Bounded views consult only index entries up to the view's latest version.
  bool timeline_bounded = true;
};

using ReadViewPtr = std::shared_ptr<const ReadView>;

// Builds a view checked against the facts (branch, active row count, frozen,
// owned and inherited counts). No retained floor, flag 0 timestamp floor and
// no timeline handle: the capturing branch state fills those.
std::expected<ReadView, BranchRuntimeError> validate_read_view_facts(const BranchId& branch, MutableTable active,
                                                                     std::vector<FrozenTable> frozen,
                                                                     ViewLevels levels,
                                                                     std::vector<InheritedLayer> inherited,
                                                                     BranchFacts facts);
// The fact checks alone, for a view being filled where it lives.
std::expected<void, BranchRuntimeError> check_read_view_facts(const BranchId& branch, const MutableTable& active,
                                                              std::size_t frozen_count, const ViewLevels& levels,
                                                              std::size_t inherited_count, const BranchFacts& facts);
// The same, plus the level layout, every inherited layer, the rows of the
// in-memory tables and the facts recomputed from all sources.
std::expected<ReadView, BranchRuntimeError> validate_read_view_sources(const BranchId& branch, MutableTable active,
                                                                       std::vector<FrozenTable> frozen,
                                                                       ViewLevels levels,
                                                                       std::vector<InheritedLayer> inherited,
                                                                       BranchFacts facts);
std::expected<void, BranchRuntimeError> validate_branch_level_layout(const TableLevels& levels);
// An inherited layer's tables against its descriptor, in this order: the
// table count ("inherited layer table count must match descriptor"), the
// level layout, unique identities ("inherited layer tables must not contain
// duplicate table identities"), then table by table its branch ("inherited
// table branch id must match source branch"), the branch of its two end keys
// ("inherited table rows must match source branch") and a first version at
// or below the fork version ("inherited table has no rows at or before the
// fork version").
std::expected<void, BranchRuntimeError> validate_inherited_layer_tables(const InheritedLayer& layer);
// The newest version and the timestamp range of the rows the layer shows its
// child (those at or below the fork version). None when no table runs past
// the fork version: the tables' own facts then say it. Only the tables that
// run past it are read, row by row.
std::expected<std::optional<InheritedLayerSummary>, BranchRuntimeError> inherited_layer_visible_facts(
    const InheritedLayer& layer);
// The visible facts, or, when none are needed, those the tables state.
std::expected<InheritedLayerSummary, BranchRuntimeError> inherited_layer_summary(const InheritedLayer& layer);
bool key_ranges_overlap(const TableDescriptor& a, const TableDescriptor& b);
struct PhysicalRange {
  Bytes first;
  Bytes last;
};
std::expected<PhysicalRange, BranchRuntimeError> table_physical_range(const TableDescriptor& table);
// The same checks, answering views into the descriptor's own keys: what a
// point read's search of a level needs, on every probe, without copying.
struct PhysicalRangeView {
  BytesView first;
  BytesView last;
};
std::expected<PhysicalRangeView, BranchRuntimeError> table_physical_range_view(const TableDescriptor& table);
// Commit version -> timestamp of every row of the view's own sources (active
// first, then frozen, then levels; the first timestamp seen for a version
// stays). Inherited layers are not read.
std::expected<std::map<std::uint64_t, std::uint64_t>, BranchRuntimeError> read_view_timeline_rows(
    const ReadView& view);

// The checks every read makes before touching a source.
std::expected<void, BranchRuntimeError> check_read_target(const ReadView& view, const BranchId& branch);
std::expected<void, BranchRuntimeError> check_timestamp_floor(const ReadView& view, ReadTarget target);

}  // namespace velmor::storage
