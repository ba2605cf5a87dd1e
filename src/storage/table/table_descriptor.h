#pragma once
// Level tables and inherited layers: the immutable sources of a branch below
// its in-memory tables.
//
// A branch owns tables in levels (level 0 may overlap; every deeper level is
// sorted and non-overlapping by physical key range). A forked branch may read
// its parent's tables through an InheritedLayer capped at the fork version;
// rows found there are rewritten to the reading branch before they leave the
// read path.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/branch_id.h"
#include "storage/format/table_manifest.h"
#include "storage/table/table_source.h"

namespace velmor::storage {

using BranchLevel = std::uint8_t;
inline constexpr std::size_t kMaxBranchLevels = 256;

// A table a branch built from one of its inherited layers: the layer's
// source branch and fork version.
struct MaterializedProvenance {
  BranchId source_branch;
  std::uint64_t fork_version = 0;
  friend bool operator==(const MaterializedProvenance&, const MaterializedProvenance&) = default;
};

struct TableDescriptor {
  BranchLevel level = 0;
  Bytes identity;
  std::optional<Bytes> first_key;  // smallest InternalKey
  std::optional<Bytes> last_key;   // largest InternalKey
  std::uint64_t commit_min = 0;
  std::uint64_t commit_max = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> timestamp_range;  // smallest, largest
  BranchId source_branch;  // the branch whose rows the table holds
  std::uint64_t row_count = 0;
  TableSourcePtr source;
  std::optional<MaterializedProvenance> materialized;  // set on materialization outputs
};

using TableLevels = std::vector<std::vector<TableDescriptor>>;

// A branch's level tables with a revision. Every change of the list goes
// through edit() or an assignment, which takes a revision never handed out
// before, so two lists with one nonzero revision hold the same tables. A
// commit learns in O(1) that the level list its last read view shares is
// still the branch's, instead of comparing every table.
//
// The reference edit() returns must not be kept past the change it is taken
// for: a change made through it after a view was built would not be seen.
class BranchLevels {
 public:
  BranchLevels() = default;
  BranchLevels(TableLevels levels) : levels_(std::move(levels)), revision_(next_revision()) {}
  BranchLevels(const BranchLevels&) = default;
  BranchLevels& operator=(const BranchLevels&) = default;
  // A moved-from list is empty; revision 0 says just that.
  BranchLevels(BranchLevels&& other) noexcept
      : levels_(std::move(other.levels_)), revision_(std::exchange(other.revision_, 0)) {
    other.levels_.clear();
  }
  BranchLevels& operator=(BranchLevels&& other) noexcept {
    levels_ = std::move(other.levels_);
    revision_ = std::exchange(other.revision_, 0);
    other.levels_.clear();
    return *this;
  }
  BranchLevels& operator=(TableLevels levels) {
    levels_ = std::move(levels);
    revision_ = next_revision();
    return *this;
  }

  const TableLevels& get() const { return levels_; }
  operator const TableLevels&() const { return levels_; }
  std::size_t size() const { return levels_.size(); }
  bool empty() const { return levels_.empty(); }
  const std::vector<TableDescriptor>& operator[](std::size_t i) const { return levels_[i]; }
  const std::vector<TableDescriptor>& back() const { return levels_.back(); }
  TableLevels::const_iterator begin() const { return levels_.begin(); }
  TableLevels::const_iterator end() const { return levels_.end(); }

  TableLevels& edit() {
    revision_ = next_revision();
    return levels_;
  }
  // 0 only for an empty list that was never edited.
  std::uint64_t revision() const { return revision_; }

 private:
  static std::uint64_t next_revision();
  TableLevels levels_;
  std::uint64_t revision_ = 0;
};

// Builds an in-memory level table from rows sorted strictly by InternalKey.
// The rows must be non-empty.
TableDescriptor memory_table_descriptor(BranchLevel level, Bytes identity, const BranchId& source_branch,
                                        std::vector<KeyedRow> rows);

inline bool inherited_layer_readable(InheritedLayerStatus status) {
  return status == InheritedLayerStatus::Active || status == InheritedLayerStatus::Materializing;
}

struct InheritedLayerSummary {
  std::uint64_t max_commit_version = 0;
  std::optional<std::uint64_t> timestamp_min;
  std::optional<std::uint64_t> timestamp_max;
};
struct SeeTables {};

struct InheritedLayer {
  BranchId source_branch;
  std::uint64_t fork_version = 0;
  std::uint64_t descriptor_table_count = 0;
  InheritedLayerStatus status = InheritedLayerStatus::Active;
  TableLevels levels;
  std::variant<std::monostate, InheritedLayerSummary, SeeTables> summary;
};

// Total number of tables over all levels.
std::uint64_t level_table_count(const TableLevels& levels);

}  // namespace velmor::storage
