#pragma once
// Scans through a ReadView: in ascending physical key order, the visible
// version of every key of a range, merged from all the view's sources (one
// cursor per in-memory and level-0 table, one level cursor per deeper level,
// the same for every readable inherited layer with rows rewritten to the
// reading branch). Deletion markers and rows expired at `live_at` are part of
// the answer but are not live; the scan stops once `limit` live rows are in.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/function_ref.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/read/key_history.h"
#include "storage/read/read_view.h"
#include "storage/table/scan_range.h"

namespace velmor::storage {

using ScanRow = HistoryEntry;

// One row of a visiting scan, seen where its source holds it: nothing of it
// is decoded or copied. `physical_key` is the row's physical key in the
// reading branch's key space (an inherited row's key rewritten to it);
// `row.internal_key` is the key as the source holds it. An inherited deletion
// marker comes without value or expiry.
struct ScanRowView {
  BytesView physical_key;
  CursorRow row;
};
// The row a copying scan returns for a view: the key decoded, the value copied.
std::expected<StorageRow, BranchRuntimeError> storage_row_of_view(const ScanRowView& view);

// The visible row of each key, in key order, handed over where its source
// holds it: the row lasts until the visitor returns. The visitor answers
// whether the scan goes on. A live row that expired by the target's timestamp
// hides its key (no older version is consulted); otherwise deletion markers
// and expired rows are handed over like any row. `read_through` is for a
// scan that reads its tables once from end to end (a count): their blocks
// are not added to the block cache and their rows are seen in place.
using ScanRowVisitor = FunctionRef<bool(const ScanRowView&, RowSource)>;
std::expected<void, BranchRuntimeError> branch_scan_visit(const ReadView& view, const ScanRange& range,
                                                         ReadTarget target,
                                                         std::optional<std::uint64_t> after_version,
                                                         ScanRowVisitor visit, bool read_through = false);

// The keys whose visible row branch_scan_visit would hand over with the
// tables read through once, less deletion markers and, when `instant` is
// given, rows expired by it: the count of a scan of `range` at `target`
// without the rows handed over. A block of a table whose rows are each the
// one live row of their key, none of whose keys another source holds, is
// counted from the table's index without being read; `blocks_from_index`,
// when given, is raised by one for each.
std::expected<std::uint64_t, BranchRuntimeError> branch_scan_count_live(const ReadView& view, const ScanRange& range,
                                                                        ReadTarget target,
                                                                        std::optional<std::uint64_t> instant,
                                                                        std::uint64_t* blocks_from_index = nullptr);

std::expected<std::vector<ScanRow>, BranchRuntimeError> branch_scan(const ReadView& view, const ScanRange& range,
                                                                    ReadTarget target,
                                                                    std::optional<std::uint64_t> after_version,
                                                                    std::optional<std::uint64_t> limit,
                                                                    std::optional<std::uint64_t> live_at);

// Plain scans (the runtime passes the branch's visible version).
std::expected<std::vector<ScanRow>, BranchRuntimeError> read_view_scan(const ReadView& view,
                                                                       const BranchScanRange& range,
                                                                       ReadTarget target,
                                                                       std::optional<std::uint64_t> limit);
// As-of scans: the runtime passes no lower bound and, as expiry time, the
// timestamp the as-of point resolved to.
std::expected<std::vector<ScanRow>, BranchRuntimeError> read_view_scan_as_of(
    const ReadView& view, const BranchScanRange& range, ReadTarget target, std::optional<std::uint64_t> lower,
    std::optional<std::uint64_t> limit, std::optional<std::uint64_t> expiry_time);
// The checks of the scans above, then branch_scan_visit.
std::expected<void, BranchRuntimeError> read_view_scan_visit(const ReadView& view, const BranchScanRange& range,
                                                             ReadTarget target, std::optional<std::uint64_t> lower,
                                                             ScanRowVisitor visit);
// No limit, no lower bound; for a timestamp target the expiry time is the target.
std::expected<std::vector<ScanRow>, BranchRuntimeError> read_view_scan_all(const ReadView& view,
                                                                           const BranchScanRange& range,
                                                                           ReadTarget target);

// Whether a scan row counts as live at `live_at`.
bool scan_row_live(const StorageRow& row, std::optional<std::uint64_t> live_at);

// Scan range builders for the runtime's entry points. A prefix scan of user
// keys (escaping keeps the prefix relation); a range scan between user-key
// bounds (each bound encoded as the physical key of the bound key).
std::expected<BranchScanRange, BranchRuntimeError> prefix_scan_range(const BranchId& branch, std::string_view space,
                                                                     std::uint8_t storage_space,
                                                                     BytesView user_prefix);
struct UserKeyBound {
  ScanBound::Kind kind = ScanBound::Kind::Unbounded;
  Bytes user_key;
};
std::expected<BranchScanRange, BranchRuntimeError> user_key_scan_range(const BranchId& branch, std::string_view space,
                                                                       std::uint8_t storage_space,
                                                                       const UserKeyBound& lower,
                                                                       const UserKeyBound& upper);
// (kind, physical key) of one scan bound; InvalidReadBound "scan physical key
// bound is invalid" for a bad part.
std::expected<ScanBound, BranchRuntimeError> scan_bound_physical_key(const BranchId& branch, std::string_view space,
                                                                     std::uint8_t storage_space,
                                                                     const UserKeyBound& bound);

// Tests deciding which tables of a sorted level a scan opens.
std::expected<bool, BranchRuntimeError> table_starts_after_scan(const TableDescriptor& table,
                                                                const ScanRange& range);
std::expected<bool, BranchRuntimeError> table_ends_before_scan(const TableDescriptor& table,
                                                               const ScanRange& range);

}  // namespace velmor::storage
