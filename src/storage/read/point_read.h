#pragma once
// Point reads through a ReadView: the newest version of one key in the
// active table, the frozen tables, the branch's levels and its readable
// inherited layers, restricted by the read target. Ties on the commit
// version go to the source with precedence (see RowSource).

#include <cstdint>
#include <expected>
#include <optional>

#include "storage/errors/branch_runtime_error.h"
#include "storage/read/read_view.h"

namespace velmor::storage {

struct SourcedRow {
  StorageRow row;
  RowSource source;
};

// The live value: a deletion marker, and for timestamp targets a row expired
// at the target time, come back as no row.
std::expected<std::optional<SourcedRow>, BranchRuntimeError> read_view_get(const ReadView& view,
                                                                           const LogicalKey& key,
                                                                           ReadTarget target);
// The same search, but a deletion marker comes back as a row. For kinds 0 and
// 1 expiry is not checked here (the runtime compares it with the read time).
// Without `with_value` the row's value may come back empty (a presence probe).
std::expected<std::optional<SourcedRow>, BranchRuntimeError> read_view_lookup(const ReadView& view,
                                                                              const LogicalKey& key,
                                                                              ReadTarget target,
                                                                              bool with_value = true);
// The same for a key already in storage's terms (no key check, no copy).
std::expected<std::optional<SourcedRow>, BranchRuntimeError> read_view_lookup(const ReadView& view,
                                                                              const PhysicalKey& key,
                                                                              ReadTarget target,
                                                                              bool with_value = true);

// The layered search itself: the winning version whatever it holds
// (tombstones and expired rows included).
std::expected<std::optional<SourcedRow>, BranchRuntimeError> branch_point_lookup(const ReadView& view,
                                                                                 const PhysicalKey& key,
                                                                                 ReadTarget target,
                                                                                 bool with_value = true);

enum class RowPresence : std::uint8_t { Identical = 0, Divergent = 1, Absent = 2 };
struct RowPresenceOutcome {
  RowPresence presence = RowPresence::Absent;
  std::uint64_t sources_probed = 0;
};
// Whether a row about to be replayed is already in the branch's own sources.
std::expected<RowPresenceOutcome, BranchRuntimeError> read_view_row_presence(const ReadView& view,
                                                                             const StorageRow& row);

// The table of a sorted, non-overlapping level whose physical range holds the key.
std::expected<std::optional<std::size_t>, BranchRuntimeError> find_level_table(
    const std::vector<TableDescriptor>& tables, BytesView physical_key);

LogicalKey logical_key_of(const PhysicalKey& key);
std::expected<PhysicalKey, BranchRuntimeError> physical_key_of(const LogicalKey& key);

}  // namespace velmor::storage
