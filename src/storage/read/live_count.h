#pragma once
// Counting the live keys of a scan range without reading every row: a level
// table whose keys between its first and last no other source of the view
// holds, whose rows are all at or below the read target and which knows its
// key facts (how many of its keys end in a live row) is counted from those
// facts, less its two end keys; the ends and the rest of the range are merged
// row by row from every source, as a scan would.

#include <cstdint>
#include <expected>
#include <optional>

#include "storage/errors/branch_runtime_error.h"
#include "storage/read/read_view.h"
#include "storage/table/scan_range.h"

namespace velmor::storage {

struct LiveCount {
  std::uint64_t live = 0;
  // How the answer was found: tables counted from their facts, and tables
  // whose rows were read.
  std::uint64_t tables_from_facts = 0;
  std::uint64_t tables_read = 0;
};

// The live keys of `range` at `target`: the keys whose visible row is not a
// deletion marker and, when `instant` is given, has not expired by it; the
// same number as counting the rows read_view_scan_visit hands over.
std::expected<LiveCount, BranchRuntimeError> read_view_count_live(const ReadView& view, const BranchScanRange& range,
                                                                  ReadTarget target,
                                                                  std::optional<std::uint64_t> instant);

}  // namespace velmor::storage
